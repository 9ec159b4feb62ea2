# shellcheck shell=bash
# Helpers that the scripts share; sourced. Each is told everything by its arguments, and this file needs
# nothing sourced or set before it:
#   run_unless_stamped STAMP FILE... -- COMMAND [ARG...]
#                            runs the command unless file STAMP holds the digest of the FILEs (as when the
#                            command last succeeded with them), and records the digest once it succeeds
#   host_python VERSION      the host's CPython VERSION (3.12, ...): python3.X on PATH if it runs, else the
#                            pyenv installation these machines carry; prints nothing and fails if neither

# The sha256 of the files' contents one after the other: what a stamp holds.
files_digest() {
    cat "$@" | sha256sum | cut -d' ' -f1
}

run_unless_stamped() {
    local stamp="$1" files=() wanted
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do
        files+=("$1")
        shift
    done
    if [ $# -lt 2 ] || [ ${#files[@]} -eq 0 ]; then
        echo "run_unless_stamped: usage: run_unless_stamped STAMP FILE... -- COMMAND [ARG...]" >&2
        return 2
    fi
    shift
    # The digest is taken before the command runs: a file changed meanwhile makes the next run repeat it.
    wanted="$(files_digest "${files[@]}")"
    [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ] && return
    # A plain call, so that under `set -e` the command stops at its first failure, as it would unwrapped.
    "$@"
    local status=$?
    [ "$status" -eq 0 ] || return "$status"
    echo "$wanted" > "$stamp"
}

host_python() {
    local version="$1" candidate
    if command -v "python$version" >/dev/null 2>&1 && "python$version" -c 'import sys' >/dev/null 2>&1; then
        command -v "python$version"
        return
    fi
    for candidate in "${PYENV_ROOT:-$HOME/.pyenv}"/versions/"$version".*/bin/"python$version"; do
        [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
    return 1
}
