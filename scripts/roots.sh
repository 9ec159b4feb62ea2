# shellcheck shell=bash
# Minimal Debian roots in the build tree of the project that holds this file, and commands run inside them;
# sourced by the wheel scripts, needing nothing sourced or set before it:
#   ensure_root SUITE ARCH VERSION...   makes, once, build/roots/SUITE-<debian arch> with python3.X, its
#                                       venv module and its headers for each VERSION
#   in_root SUITE ARCH COMMAND...       runs a command inside that root, the project mounted at its path
#
# Neither changes the host. debootstrap and qemu's user-mode emulator come from Debian 12's packages,
# fetched and unpacked into build/tools, not installed. A root is unpacked by `debootstrap --foreign`
# in a private mount namespace, and configured (debootstrap's second stage) like every command that runs
# inside it: through scripts/sandbox.py, in user, mount and process namespaces of its own. A root of
# another architecture gets its programs run by qemu through a binfmt_misc handler registered in the
# sandbox's own binfmt_misc instance (scripts/enter_root.sh). Every mount and the handler end with the
# sandbox, whether the command succeeds, fails or is killed; the host's handlers, if it has any, are never
# touched. A root is removed with `rm --one-file-system`, which never walks into a mount.

# shellcheck source=scripts/debian.sh
source "$(dirname "${BASH_SOURCE[0]}")/debian.sh"
roots_project="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

tools_dir() { echo "$roots_project/build/tools"; }

# debootstrap and qemu-user-static of Debian 12, unpacked into build/tools.
ensure_root_tools() {
    local tools debs
    tools="$(tools_dir)"
    [ -x "$tools/usr/sbin/debootstrap" ] && [ -x "$tools/usr/bin/qemu-aarch64-static" ] && return
    debs="$roots_project/build/debs/amd64"
    fetch_debs amd64 "$debs" debootstrap/bookworm qemu-user-static/bookworm
    unpack_debs "$tools" "$debs"/debootstrap_*.deb "$debs"/qemu-user-static_*.deb
}

root_path() { echo "$roots_project/build/roots/$1-$(debian_arch "$2")"; }

# The emulator that runs programs of machine architecture $1 here, or "-" for the host's own.
emulator() {
    if [ "$1" = "$(uname -m)" ]; then echo -; else echo "$(tools_dir)/usr/bin/qemu-$1-static"; fi
}

# Debian 12's debootstrap has no script for testing's code name: its "testing" script is sid's.
ensure_root() {
    local suite="$1" arch="$2" dir packages=(ca-certificates) version
    shift 2
    dir="$(root_path "$suite" "$arch")"
    [ -f "$dir/.lumo-ready" ] && return
    ensure_root_tools
    for version in "$@"; do
        packages+=("python$version" "python$version-venv" "python$version-dev")
    done
    printf '[roots] making a root of Debian %s (%s) with %s in %s\n' "$suite" "$arch" "${packages[*]}" "$dir"
    rm -rf --one-file-system "$dir"
    mkdir -p "$dir"
    local log="$dir.log" tools
    tools="$(tools_dir)"
    # The first stage only downloads and unpacks, on the host, whatever the architecture.
    if ! unshare --mount --propagation private -- env DEBOOTSTRAP_DIR="$tools/usr/share/debootstrap" \
        "$tools/usr/sbin/debootstrap" --foreign --arch="$(debian_arch "$arch")" --variant=minbase \
        --include="$(IFS=,; echo "${packages[*]}")" "$suite" "$dir" http://deb.debian.org/debian >"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "roots: debootstrap could not unpack Debian $suite ($arch) (log: $log)" >&2
        return 1
    fi
    # The second stage runs the root's own programs. container=lxc tells debootstrap that it cannot make
    # device nodes, which no user namespace may: the root gets the host's /dev mounted instead.
    if ! in_root "$suite" "$arch" env container=lxc /debootstrap/debootstrap --second-stage >>"$log" 2>&1; then
        tail -20 "$log" >&2
        echo "roots: debootstrap could not configure Debian $suite ($arch) (log: $log)" >&2
        return 1
    fi
    touch "$dir/.lumo-ready"
}

in_root() {
    local dir arch="$2"
    dir="$(root_path "$1" "$2")"
    shift 2
    "$roots_project/.venv/bin/python" "$roots_project/scripts/sandbox.py" \
        bash "$roots_project/scripts/enter_root.sh" "$dir" "$arch" "$roots_project" "$(emulator "$arch")" -- "$@"
}
