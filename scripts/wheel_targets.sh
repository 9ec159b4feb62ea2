# shellcheck shell=bash
# The CPython versions that get a binary wheel, and where each of them runs here; sourced by
# scripts/make_dist.sh and scripts/test_wheels.sh, needing nothing sourced or set before it:
#   WHEEL_PYTHONS, AARCH64_WHEEL_PYTHONS   the versions of the x86-64 and of the aarch64 wheels
#   debian_suite VERSION ARCH              the Debian suite whose root runs that CPython
#   ensure_suite_root VERSION ARCH         makes, once, that root with every CPython the suite gives
#   python_path VERSION                    the x86-64 interpreter of the version, as with_python sees it
#   with_python VERSION COMMAND...         runs the command with that interpreter at hand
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

# shellcheck source=scripts/common.sh
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"
# shellcheck source=scripts/roots.sh
source "$(dirname "${BASH_SOURCE[0]}")/roots.sh"

# shellcheck disable=SC2034  # read by the scripts that source this file
WHEEL_PYTHONS=(3.12 3.13 3.14 3.15)
# shellcheck disable=SC2034  # likewise
AARCH64_WHEEL_PYTHONS=(3.13 3.14 3.15)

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

ensure_suite_root() {
    local suite versions
    suite="$(debian_suite "$1" "$2")"
    read -ra versions <<<"$(suite_pythons "$suite")"
    ensure_root "$suite" "$2" "${versions[@]}"
}

python_path() {
    host_python "$1" || echo "/usr/bin/python$1"
}

# On the host, or inside the root of Debian testing when the host has no interpreter of the version.
with_python() {
    local version="$1"
    shift
    if host_python "$version" >/dev/null; then
        "$@"
        return
    fi
    ensure_suite_root "$version" x86_64
    in_root "$(debian_suite "$version" x86_64)" x86_64 "$@"
}
