#!/usr/bin/env bash
# Runs the test suite against one installed wheel (scripts/test_wheels.sh runs it once per wheel, on the
# host, or inside the wheel's Debian root):
#   bash scripts/test_one_wheel.sh PYTHON VENV WHEEL [PYTEST_ARG...]
# PYTHON: the interpreter the wheel is for; VENV: its test environment, made with PYTHON once and reused
# (made again when its Python is not PYTHON's version); WHEEL: the wheel, installed with what the tests
# need (its requirements and the 'test' extra, installed again only when pyproject.toml changed) and
# then reinstalled on every run. The environment must hold nothing of the build. The suite runs from
# build/wheel-check, where nothing is importable, so that it imports the installed module.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: bash scripts/test_one_wheel.sh PYTHON VENV WHEEL [PYTEST_ARG...]" >&2
    exit 2
fi
python="$1" venv="$2" wheel="$3"
shift 3
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$root/build/wheel-check"
source "$root/scripts/common.sh"
say() { printf '[test_one_wheel] %s\n' "$*"; }

python_version() { "$1" -c 'import sys; print(sys.version_info[:2])' 2>/dev/null; }
if ! [ -x "$venv/bin/python" ] || [ "$(python_version "$venv/bin/python")" != "$(python_version "$python")" ]; then
    rm -rf "$venv"
    "$python" -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
install_requirements() {
    say "installing the wheel's requirements and the 'test' extra into $venv"
    "${pip[@]}" install "${wheel}[test]"
}
run_unless_stamped "$venv/.lumo-requirements" "$root/pyproject.toml" -- install_requirements
"${pip[@]}" install --force-reinstall --no-deps "$wheel"
"$venv/bin/python" "$root/scripts/check_no_build_packages.py"

mkdir -p "$work"
cd "$work"
say "the test suite against the installed $(basename "$wheel") ($(uname -m))"
exec "$venv/bin/python" -m pytest -q -p no:cacheprovider "$@" "$root/tests"
