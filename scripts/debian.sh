# shellcheck shell=bash
# Debian packages for the project's scripts; sourced by scripts/setup.sh and the wheel scripts, needing
# nothing sourced or set before it:
#   ensure_packages NAME...        installs the host packages named that are missing (the one change these
#                                  scripts make to the host's packages; the README lists them)
#   debian_arch MACHINE            Debian's name for a machine architecture (uname -m)
#   fetch_debs ARCH DIR PACKAGE... downloads packages (NAME/SUITE) of Debian architecture ARCH into DIR,
#                                  through an apt configuration of the build tree's own
#   unpack_debs DIR DEB...         unpacks packages into DIR without installing them
#   require_wheel_host SCRIPT      stops unless this is the machine the wheels are built on
# Every apt call waits for the lock that another apt or dpkg holds, instead of failing at once. What apt
# fetches for the build goes into the build tree of the project that holds this file.

debian_project="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# How long an apt call waits for another apt or dpkg to finish (seconds).
APT_LOCK_WAIT=900

debian_arch() {
    case "$1" in
        x86_64) echo amd64 ;;
        aarch64) echo arm64 ;;
        *) echo "debian: no Debian architecture known for $1" >&2; return 1 ;;
    esac
}

# `apt-get update` takes the lists' lock, which DPkg::Lock::Timeout does not cover: it is retried while
# another apt holds that lock.
apt_update() {
    local deadline=$((SECONDS + APT_LOCK_WAIT)) log
    log="$(mktemp)"
    until apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" update -qq >"$log" 2>&1; do
        if grep -q 'Could not get lock' "$log" && [ $SECONDS -lt $deadline ]; then
            sleep 5
            continue
        fi
        cat "$log" >&2
        rm -f "$log"
        return 1
    done
    rm -f "$log"
}

ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
    done
    [ ${#missing[@]} -eq 0 ] && return
    printf '[debian] installing Debian packages: %s\n' "${missing[*]}"
    apt_update
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout="$APT_LOCK_WAIT" install -y -qq \
        --no-install-recommends "${missing[@]}" >/dev/null
}

# The suites that packages are fetched from: Debian 12 for the tools and the compiler runtime, 13 and
# testing for the Python headers of the aarch64 builds.
FETCH_SUITES=(bookworm trixie testing)

# An apt configuration of the build tree's own for Debian architecture $1 (its file's path on stdout): its
# own sources, lists, cache and an empty package status, and none of the host's configuration parts. The
# host's dpkg never hears of the architecture, and its apt lists stay as they were.
private_apt() {
    local arch="$1" base="$debian_project/build/apt/$1" suite
    mkdir -p "$base/etc/apt.conf.d" "$base/etc/preferences.d" "$base/etc/sources.list.d" \
        "$base/state/lists/partial" "$base/cache/archives/partial"
    : > "$base/state/status"
    for suite in "${FETCH_SUITES[@]}"; do
        echo "deb [arch=$arch signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
    done > "$base/etc/sources.list"
    # The package mirror serves dated snapshots, whose Release files are past their Valid-Until.
    cat > "$base/apt.conf" <<EOF
Dir::Etc "$base/etc/";
Dir::Etc::Parts "apt.conf.d";
Dir::Etc::Main "/dev/null";
Dir::Etc::SourceList "sources.list";
Dir::Etc::SourceParts "sources.list.d";
Dir::Etc::Preferences "/dev/null";
Dir::Etc::PreferencesParts "preferences.d";
Dir::State "$base/state/";
Dir::State::status "$base/state/status";
Dir::Cache "$base/cache/";
APT::Architecture "$arch";
APT::Architectures { "$arch"; };
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::GzipIndexes "true";
Acquire::CompressionTypes::Order { "gz"; };
Acquire::Check-Valid-Until "false";
EOF
    echo "$base/apt.conf"
}

fetch_debs() {
    local arch="$1" dir="$2" config package name wanted=()
    shift 2
    mkdir -p "$dir"
    for package in "$@"; do
        name="${package%%/*}"
        compgen -G "$dir/${name}_*_${arch}.deb" >/dev/null || compgen -G "$dir/${name}_*_all.deb" >/dev/null \
            || wanted+=("$package")
    done
    [ ${#wanted[@]} -eq 0 ] && return
    config="$(private_apt "$arch")"
    # the lists are fetched once a day at most
    if [ -z "$(find "$(dirname "$config")/state/lists" -maxdepth 1 -name '*Packages*' -mmin -1440 -print -quit)" ]; then
        APT_CONFIG="$config" apt_update
    fi
    printf '[debian] fetching %s (%s)\n' "${wanted[*]}" "$arch"
    (cd "$dir" && APT_CONFIG="$config" apt-get download -qq "${wanted[@]}")
}

unpack_debs() {
    local dir="$1" deb
    shift
    mkdir -p "$dir"
    for deb in "$@"; do
        dpkg-deb -x "$deb" "$dir"
    done
}

# Stops with what the wheel scripts need unless this is it: root on a Debian 12 x86-64 machine (the
# cross-compilation, the unpacked packages and the roots are made for that host). $1 names the script.
require_wheel_host() {
    local found id="" version=""
    if [ -r /etc/os-release ]; then
        id="$(. /etc/os-release && echo "${ID:-}")"
        version="$(. /etc/os-release && echo "${VERSION_ID:-}")"
    fi
    found="$(uname -m), ${id:-unknown system} ${version}, user $(id -un)"
    if [ "$(id -u)" -ne 0 ] || [ "$(uname -m)" != x86_64 ] || [ "$id" != debian ] || [ "$version" != 12 ]; then
        echo "$1: the wheels are built as root on a Debian 12 (bookworm) x86-64 machine; this is $found" >&2
        exit 2
    fi
}
