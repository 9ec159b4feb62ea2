# shellcheck shell=bash  # sourced by the scripts named below, never run itself
# The CPython versions that get a binary wheel, and where each of them runs here. Sourced by
# scripts/make_dist.sh, scripts/test_wheels.sh and scripts/test_sdist.sh (which set $root to the project's
# root and source scripts/debian.sh and scripts/roots.sh first).
#
# x86-64: 3.12 and 3.13 are interpreters of the host (python3.X on PATH, or the pyenv installations these
# machines carry). 3.14 and 3.15 come from Debian testing: a minimal root of it (build/roots/testing-amd64)
# holds python3.14 and python3.15 with their headers; their builds and tests run inside it (in_root), which
# also shows that the wheels work on a second distribution, with a much newer glibc.
#
# aarch64: the wheels are cross-compiled here by the same version's x86-64 interpreter, with the headers of
# Debian's arm64 packages (unpacked, not installed), and tested under qemu's user-mode emulation in arm64
# roots: Debian 13 (trixie) for python3.13 and testing for python3.14 and python3.15
# (build/roots/trixie-arm64, build/roots/testing-arm64). No Debian suite reachable here has a python3.12
# for arm64, so that wheel is not made: none ships untested.

# shellcheck disable=SC2034  # used by the scripts that source this file
WHEEL_PYTHONS=(3.12 3.13 3.14 3.15)
# shellcheck disable=SC2034  # likewise
AARCH64_WHEEL_PYTHONS=(3.13 3.14 3.15)

# The Debian suite whose root runs CPython $1 on machine architecture $2, for the versions the host lacks.
debian_suite() {
    case "$2:$1" in
        x86_64:3.14 | x86_64:3.15 | aarch64:3.14 | aarch64:3.15) echo testing ;;
        aarch64:3.13) echo trixie ;;
        *) echo "wheel_targets: no Debian suite chosen for CPython $1 on $2" >&2; return 1 ;;
    esac
}

# The CPython versions that the root of suite $1 holds.
suite_pythons() {
    case "$1" in
        testing) echo 3.14 3.15 ;;
        trixie) echo 3.13 ;;
    esac
}

# The distribution's name as its wheel and sdist files spell it (lumo-networks: lumo_networks), and its
# version, both from pyproject.toml; $1 is an interpreter with tomllib.
dist_name_and_version() {
    # shellcheck disable=SC2154  # $root: set by the script that sources this file
    "$1" - "$root/pyproject.toml" <<'PY'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)["project"]
print(re.sub(r"[-_.]+", "_", project["name"]).lower(), project["version"])
PY
}

# The host's interpreter of version $1, or nothing.
host_python() {
    local version="$1" candidate
    if command -v "python$version" >/dev/null 2>&1 && "python$version" -c 'import sys' >/dev/null 2>&1; then
        command -v "python$version"
        return
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
}

# The x86-64 interpreter of version $1 as the commands given to with_python see it.
python_path() {
    local python
    python="$(host_python "$1")"
    if [ -n "$python" ]; then echo "$python"; else echo "/usr/bin/python$1"; fi
}

# Runs the command after the version with that version's x86-64 interpreter at hand: on the host, or inside
# the root of Debian testing when the host has none.
with_python() {
    local version="$1" suite
    shift
    if [ -n "$(host_python "$version")" ]; then
        "$@"
        return
    fi
    suite="$(debian_suite "$version" x86_64)"
    # shellcheck disable=SC2046
    ensure_root "$suite" x86_64 $(suite_pythons "$suite")
    in_root "$suite" x86_64 "$@"
}
