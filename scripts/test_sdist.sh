#!/usr/bin/env bash
# Proves that the sdist alone builds a working module: makes it (scripts/make_sdist.py, which also checks
# what it holds), installs it with pip into a new virtual environment as a user would (an isolated build
# that takes scikit-build-core, nanobind and NumPy's headers from PyPI and compiles everything afresh; the
# Debian packages are those that scripts/setup.sh installs), and runs the test suite that the sdist carries
# against the installed module. Everything is made in a temporary folder and removed afterwards; dist/
# stays as it is. It compiles the module from scratch, which takes minutes; `bash run.sh test` does not
# run it.
#   bash scripts/test_sdist.sh
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { printf '[test_sdist] %s\n' "$*"; }

bash scripts/setup.sh
work="$(mktemp -d -t lumo-test-sdist.XXXXXX)"
trap 'rm -rf "$work"' EXIT
sdist="$(.venv/bin/python scripts/make_sdist.py "$work")"

.venv/bin/python -m venv "$work/venv"
tar xzf "$sdist" -C "$work"
say "building $(basename "$sdist") in a new environment"
start=$SECONDS
"$work/venv/bin/python" -m pip --disable-pip-version-check -q install "${sdist}[test]"
say "built and installed in $((SECONDS - start)) s"
# The linters too, as the set-up installs them: the sdist's tests lint its sources (tests/test_lint.py).
mapfile -t linters < <(.venv/bin/python scripts/requirements.py dependency-groups.lint)
"$work/venv/bin/python" -m pip --disable-pip-version-check -q install "${linters[@]}"

cd "$work"
"$work/venv/bin/python" -c 'import _lumo; print("[test_sdist] _lumo:", _lumo.__file__)'
say "the sdist's test suite against the module it built"
env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD \
    "$work/venv/bin/python" -m pytest -q -p no:cacheprovider "$work/$(basename "$sdist" .tar.gz)/tests"
