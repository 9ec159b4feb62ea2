#!/usr/bin/env bash
# Runs a command inside a Debian root, as scripts/roots.sh's in_root does; only ever started inside the
# namespaces of scripts/sandbox.py, whose mounts and binfmt_misc instance are their own:
#   bash scripts/enter_root.sh DIR ARCH PROJECT QEMU -- COMMAND [ARG...]
# DIR: the root; ARCH: the machine architecture of its programs (uname -m); PROJECT: the project's folder,
# mounted at the same path inside; QEMU: qemu's user-mode emulator for ARCH, or "-" when the host runs ARCH
# itself. Only the variables named on the command line (env NAME=VALUE ...) reach the command, and under
# emulation the emulated processor's QEMU_CPU.
set -euo pipefail

dir="$1" arch="$2" project="$3" qemu="$4"
shift 4
[ "${1:-}" = -- ] && shift

# Refuse to mount anything in the host's namespaces: the user namespace of the sandbox maps the host's
# root, but never as the host's own (whose uid_map is the whole range).
if [ "$(tr -s ' ' </proc/self/uid_map | sed 's/^ //')" = "0 0 4294967295" ]; then
    echo "enter_root: refusing to mount in the host's namespaces; run through scripts/sandbox.py" >&2
    exit 2
fi

# Nothing mounted here reaches the host (a namespace of a lesser user namespace gets slave copies at most).
mount --make-rprivate /

cpu=""
if [ "$qemu" != - ]; then
    # The emulated processor: a Neoverse N1 (AWS Graviton2, Ampere Altra). On qemu's default model, "max",
    # the OpenBLAS bundled with NumPy's wheels computes wrong matrix products, and the suite runs several
    # times slower.
    case "$arch" in
        aarch64)
            cpu=neoverse-n1
            magic='\x7fELF\x02\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\xb7\x00'
            mask='\xff\xff\xff\xff\xff\xff\xff\x00\xff\xff\xff\xff\xff\xff\xff\xff\xfe\xff\xff\xff'
            ;;
        *) echo "enter_root: no emulation set up for $arch" >&2; exit 2 ;;
    esac
    # This user namespace's own binfmt_misc instance: the handler lives and dies with the namespace. F opens
    # the emulator now, so that it serves inside the chroot too; P keeps each program's argv[0].
    mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc 2>/dev/null || {
        echo "enter_root: this kernel gives a user namespace no binfmt_misc instance of its own (newer kernels" \
            "do), which the $arch root needs to run its programs through qemu" >&2
        exit 2
    }
    printf '%s' ":lumo-$arch:M::$magic:$mask:$qemu:FP" > /proc/sys/fs/binfmt_misc/register
fi

mount -t proc proc "$dir/proc"
mount --rbind /sys "$dir/sys"
mount --rbind /dev "$dir/dev"  # with /dev/pts and /dev/shm
mkdir -p "$dir$project"
mount --bind "$project" "$dir$project"
# The host's names and, once the root is configured (its own ca-certificates then stays as it is), the
# host's certificates and pip settings: pip inside reaches the same package index as outside.
host_files=(/etc/hosts /etc/resolv.conf)
[ -f "$dir/.lumo-ready" ] && host_files+=(/etc/ssl/certs/ca-certificates.crt /etc/pip.conf)
for file in "${host_files[@]}"; do
    [ -f "$file" ] || continue
    mkdir -p "$(dirname "$dir$file")"
    [ -f "$dir$file" ] || : > "$dir$file"
    mount --bind -o ro "$file" "$dir$file"
done

exec chroot "$dir" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 PIP_DISABLE_PIP_VERSION_CHECK=1 PIP_DEFAULT_TIMEOUT=180 ${cpu:+QEMU_CPU=$cpu} "$@"
