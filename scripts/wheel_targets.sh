# The CPython versions that get a binary wheel, and how this machine runs each of them. Sourced by
# scripts/wheel.sh, scripts/check_wheel.sh and scripts/check_sdist.sh (which set $root to the project's root).
#
# x86-64: 3.12 and 3.13 are interpreters of the host (python3.X on PATH, or the pyenv installations these
# machines carry). 3.14 comes from Debian's unstable suite: a minimal root of it (build/roots/sid-amd64,
# made once by debootstrap) holds python3.14 with its headers, and commands for that version run inside it
# with chroot, the project mounted at the same path, in a mount namespace of their own that takes every
# mount with it when the command ends. Running there also shows that the wheels work on a second
# distribution, with a much newer glibc.
#
# aarch64: the wheels are cross-compiled on this machine, with the headers of Debian's arm64 interpreters,
# and tested under qemu's user-mode emulation in arm64 roots made the same way: Debian 13 (trixie) for
# python3.13 and unstable for python3.14 (build/roots/trixie-arm64, build/roots/sid-arm64). No reachable
# Debian suite has a python3.12 for arm64, so that wheel is not made.

WHEEL_PYTHONS=(3.12 3.13 3.14)

# The distribution's name as its wheel and sdist files spell it (lumo-networks: lumo_networks), and its
# version, both from pyproject.toml; PYTHON is an interpreter with tomllib.
dist_name_and_version() {
    "$1" - "$root/pyproject.toml" <<'PY'
import re, sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)["project"]
print(re.sub(r"[-_.]+", "_", project["name"]).lower(), project["version"])
PY
}
AARCH64_WHEEL_PYTHONS=(3.13 3.14)

# Debian's name for a machine architecture (uname -m).
debian_arch() {
    case "$1" in
        x86_64) echo amd64 ;;
        aarch64) echo arm64 ;;
        *) echo "pythons: no Debian architecture known for $1" >&2; return 1 ;;
    esac
}

# The Debian suite whose python3.X a root of ours takes for version $1.
debian_suite() {
    case "$1" in
        3.13) echo trixie ;;
        3.14) echo sid ;;
        *) echo "pythons: no Debian suite chosen for CPython $1" >&2; return 1 ;;
    esac
}

# The root of Debian suite $1 for machine architecture $2.
root_path() { echo "$root/build/roots/$1-$(debian_arch "$2")"; }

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

# Installs the Debian packages named that are missing.
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    printf '[pythons] installing Debian packages: %s\n' "${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}

# The processor that qemu emulates for programs of machine architecture $1 (its QEMU_CPU): for aarch64 a
# Neoverse N1 (AWS Graviton2, Ampere Altra). On qemu's default model, "max" (every extension qemu knows),
# the OpenBLAS bundled with NumPy's wheels computes wrong matrix products (np.vander(t, 4) @ c off by up
# to 0.7), so the tests that compare the module with NumPy fail there, and everything runs several times
# slower (the suite: 38 minutes instead of 6 to 8).
emulated_cpu() {
    case "$1" in
        aarch64) echo neoverse-n1 ;;
    esac
}

# Lets the kernel run programs of machine architecture $1 through qemu's user-mode emulation (binfmt_misc,
# with the emulator opened once at registration, so that it also serves inside a chroot).
ensure_emulation() {
    local arch="$1"
    [ "$arch" = "$(uname -m)" ] && return
    ensure_packages qemu-user-static binfmt-support
    if ! [ -e /proc/sys/fs/binfmt_misc/status ]; then
        mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
    fi
    if ! grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$arch" 2>/dev/null; then
        update-binfmts --enable "qemu-$arch" >/dev/null
    fi
    grep -qx enabled "/proc/sys/fs/binfmt_misc/qemu-$arch" 2>/dev/null || {
        echo "pythons: the kernel cannot run $arch programs through qemu (binfmt_misc)" >&2
        return 1
    }
}

# Makes, once, the root of Debian suite $1 for architecture $2 with python$3, its venv module and its
# headers (about a minute natively, a few under emulation); pip inside it reaches the same package index as
# the host's.
ensure_root() {
    local suite="$1" arch="$2" version="$3" dir
    dir="$(root_path "$suite" "$arch")"
    ensure_emulation "$arch"
    if ! [ -f "$dir/.lumo-ready" ]; then
        ensure_packages debootstrap
        printf '[pythons] making a root of Debian %s (%s) with python%s in %s\n' "$suite" "$arch" "$version" "$dir"
        rm -rf "$dir"
        mkdir -p "$(dirname "$dir")"
        QEMU_CPU="$(emulated_cpu "$arch")" debootstrap --arch="$(debian_arch "$arch")" --variant=minbase \
            --include="python$version,python$version-venv,python$version-dev,ca-certificates" \
            "$suite" "$dir" http://deb.debian.org/debian >"$dir.log" 2>&1 || {
            tail -20 "$dir.log" >&2
            echo "pythons: debootstrap of Debian $suite ($arch) failed (log: $dir.log)" >&2
            return 1
        }
        touch "$dir/.lumo-ready"
    fi
    mkdir -p "$dir/etc/ssl/certs"
    cp /etc/ssl/certs/ca-certificates.crt "$dir/etc/ssl/certs/"
    cp /etc/resolv.conf "$dir/etc/"
    if [ -f /etc/pip.conf ]; then cp /etc/pip.conf "$dir/etc/"; fi
}

# Runs a command inside the root of Debian suite $1 for architecture $2, with the project mounted at the same
# path. Only variables named on the command line (env NAME=VALUE ...) reach it, LUMO_PRIVATE_MOUNTS=1,
# which tells it that its mounts are its own, and under emulation the emulated processor's QEMU_CPU.
in_root() {
    local dir cpu
    dir="$(root_path "$1" "$2")"
    cpu="$(emulated_cpu "$2")"
    shift 2
    mkdir -p "$dir$root"
    unshare --mount --propagation private -- bash -c '
        set -e
        dir="$1" project="$2" cpu="$3"
        shift 3
        mount --bind "$project" "$dir$project"
        mount -t proc proc "$dir/proc"
        mount --bind /dev "$dir/dev"
        exec chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
            PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 LUMO_PRIVATE_MOUNTS=1 \
            ${cpu:+QEMU_CPU=$cpu} "$@"
    ' bash "$dir" "$root" "$cpu" "$@"
}

# The interpreter of version $1 as the commands given to with_python see it.
python_path() {
    local version="$1" python
    python="$(host_python "$version")"
    if [ -n "$python" ]; then
        echo "$python"
    elif [ "$version" = 3.14 ]; then
        echo /usr/bin/python3.14
    else
        echo "pythons: no CPython $version here (pyenv install $version)" >&2
        return 1
    fi
}

# Runs the command after the version with that version's interpreter for this machine at hand: on the
# host, or inside the root of Debian unstable for 3.14 when the host has none (see in_root).
with_python() {
    local version="$1"
    shift
    if [ -n "$(host_python "$version")" ]; then
        "$@"
        return
    fi
    [ "$version" = 3.14 ] || { python_path "$version" >/dev/null; return 1; }
    ensure_root sid "$(uname -m)" 3.14
    in_root sid "$(uname -m)" "$@"
}
