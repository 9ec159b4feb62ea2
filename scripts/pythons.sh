# The CPython versions that get a binary wheel, and how this machine runs each of them. Sourced by
# scripts/wheel.sh and scripts/check_wheel.sh (which set $root to the project's root).
#
# 3.12 and 3.13 are interpreters of the host (python3.X on PATH, or the pyenv installations these
# machines carry). 3.14 comes from Debian's unstable suite: a minimal root of it (build/roots/sid-amd64,
# made once by debootstrap) holds python3.14 with its headers, and commands for that version run
# inside it with chroot, the project mounted at the same path, in a mount namespace of their own that
# takes every mount with it when the command ends. Running there also shows that the wheels work on a
# second distribution, with a much newer glibc.

WHEEL_PYTHONS=(3.12 3.13 3.14)
SID_ROOT="$root/build/roots/sid-amd64"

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

# Makes the root of Debian's unstable suite once (about a minute); pip inside it reaches the same package
# index as the host's.
ensure_sid_root() {
    local ready="$SID_ROOT/.lumo-ready"
    if ! [ -f "$ready" ]; then
        command -v debootstrap >/dev/null 2>&1 || {
            apt-get update -qq
            DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends debootstrap >/dev/null
        }
        printf '[pythons] making a root of Debian unstable with python3.14 in %s\n' "$SID_ROOT"
        rm -rf "$SID_ROOT"
        mkdir -p "$(dirname "$SID_ROOT")"
        debootstrap --variant=minbase --include=python3.14,python3.14-venv,python3.14-dev,ca-certificates \
            sid "$SID_ROOT" http://deb.debian.org/debian >"$SID_ROOT.log" 2>&1 || {
            tail -20 "$SID_ROOT.log" >&2
            echo "pythons: debootstrap of Debian unstable failed (log: $SID_ROOT.log)" >&2
            return 1
        }
        touch "$ready"
    fi
    mkdir -p "$SID_ROOT/etc/ssl/certs"
    cp /etc/ssl/certs/ca-certificates.crt "$SID_ROOT/etc/ssl/certs/"
    cp /etc/resolv.conf "$SID_ROOT/etc/"
    if [ -f /etc/pip.conf ]; then cp /etc/pip.conf "$SID_ROOT/etc/"; fi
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

# Runs the command after the version with that version's interpreter at hand: on the host, or inside the
# root of Debian unstable for 3.14 when the host has none. Only variables named on the command line
# (env NAME=VALUE ...) reach a command inside the root, and LUMO_PRIVATE_MOUNTS=1, which tells it that its
# mounts are its own.
with_python() {
    local version="$1"
    shift
    if [ -n "$(host_python "$version")" ]; then
        "$@"
        return
    fi
    [ "$version" = 3.14 ] || { python_path "$version" >/dev/null; return 1; }
    ensure_sid_root
    mkdir -p "$SID_ROOT$root"
    unshare --mount --propagation private -- bash -c '
        set -e
        sid="$1" project="$2"
        shift 2
        mount --bind "$project" "$sid$project"
        mount -t proc proc "$sid/proc"
        mount --bind /dev "$sid/dev"
        exec chroot "$sid" /usr/bin/env -i HOME=/root PATH=/usr/local/bin:/usr/bin:/bin LANG=C.UTF-8 \
            PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 LUMO_PRIVATE_MOUNTS=1 "$@"
    ' bash "$SID_ROOT" "$root" "$@"
}
