#!/usr/bin/env bash
# Builds the self-contained module's wheel for one CPython and machine architecture (scripts/make_dist.sh
# runs it once per wheel, on the host or inside the root of Debian testing):
#   bash scripts/build_one_wheel.sh PYTHON DEPS OUT [ARCH PYTHON_INCLUDE]
# PYTHON: the interpreter to build for; DEPS: the folder that scripts/make_dist.sh filled with what the module
# links (runtime/libgcc.a, GCC's compiler runtime) and Armadillo's headers (include/); OUT: where the wheel
# goes. A cross-compiled wheel names its machine
# architecture (aarch64) and the folder of the target interpreter's headers (Python.h; pyconfig.h is that
# architecture's own): PYTHON, of the same version, then only runs the build.
#
# The compiler is zig's clang (the PyPI package ziglang), which brings the C library headers and link stubs
# of glibc 2.17 and links its own C++ runtime (libc++) statically, so the module runs on any Linux of the
# architecture with glibc 2.17 or newer. How the module is linked (the static runtimes, their order, zig's
# compiler runtime left out for GCC's) is CMake's, under LUMO_SELF_CONTAINED (CMakeLists.txt).
# The build environment (build/wheel-env/cp3XY-<arch>) and the build tree (build/wheel-cp3XY-<arch>)
# persist, so a repeated build compiles only what changed.
set -euo pipefail

python="$1" deps="$2" out="$3" arch="${4:-$(uname -m)}" target_include="${5:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
source scripts/common.sh
say() { printf '[build_one_wheel] %s\n' "$*"; }

tag="$("$python" -c 'import sys; print(f"cp{sys.version_info[0]}{sys.version_info[1]}")')"
target="$arch-linux-gnu.2.17"
# The build's own tools run on this machine: one environment per version serves every target.
env_dir="$root/build/wheel-env/$tag-$(uname -m)"
venv_python="$env_dir/bin/python"

if ! [ -x "$venv_python" ] || ! "$venv_python" -c 'import sys' 2>/dev/null; then
    rm -rf "$env_dir"
    "$python" -m venv "$env_dir"
fi
pip=("$venv_python" -m pip --disable-pip-version-check -q)
install_build_requirements() {
    local requires
    mapfile -t requires < <("$venv_python" scripts/requirements.py build-system.requires dependency-groups.wheel-build)
    say "installing ${requires[*]} into $env_dir"
    "${pip[@]}" install "${requires[@]}"
}
run_unless_stamped "$env_dir/.lumo-requirements" pyproject.toml -- install_build_requirements

# The compiler and archiver, as programs that CMake can be given: zig's, for the wheel's target, in a folder
# of the target's own. Every build runs the one zig of .venv (make_dist.sh installs the wheel-build group
# there; a static program, it runs in the roots too, where the project sits at the same path) and shares one
# zig cache: zig keys what it caches by its own location, so the C++ runtime and glibc's stubs are compiled
# once per architecture instead of once per wheel. Each wrapper is a bash script whose words are quoted with
# bash's own %q, so that any path works.
zigs=("$root"/.venv/lib/python3*/site-packages/ziglang/zig)
zig="${zigs[0]}"
[ -f "$zig" ] || { echo "build_one_wheel: no zig in $root/.venv (bash scripts/make_dist.sh installs it)" >&2; exit 1; }
chmod +x "$zig"  # the package installs it without its mode bits
tools="$env_dir/zig-$arch"
mkdir -p "$tools"
write_wrapper() {
    local file="$1"
    shift
    {
        echo '#!/usr/bin/env bash'
        printf 'export ZIG_GLOBAL_CACHE_DIR=%q\n' "$root/build/zig-cache"
        printf 'exec'
        printf ' %q' "$@"
        printf ' "$@"\n'
    } > "$file"
    chmod +x "$file"
}

# Debian's Pythons keep pyconfig.h in a folder of the architecture's under /usr/include, which Python.h
# includes by that path: the compiler gets a folder of its own that holds only that one.
multiarch_config="$("$venv_python" scripts/multiarch_pyconfig.py "$target_include")"
shim="$env_dir/pyconfig-include-$arch"
rm -rf "$shim"
compiler=("$zig" c++ -target "$target")
while IFS=$'\t' read -r relative folder; do
    [ -n "$relative" ] || continue
    mkdir -p "$shim/$(dirname "$relative")"
    ln -sfn "$folder" "$shim/$relative"
    compiler+=(-isystem "$shim")
done <<<"$multiarch_config"
write_wrapper "$tools/c++" "${compiler[@]}"
write_wrapper "$tools/ar" "$zig" ar
write_wrapper "$tools/ranlib" "$zig" ranlib

# A cross build: CMake is told the target system (it then installs the checked-in stubs, since the build
# cannot import what it built) and the target interpreter's headers; scikit-build-core takes the extension's
# suffix and the wheel's platform from the variables it reads for cross builds.
cross=()
cross_env=()
if [ "$arch" != "$(uname -m)" ]; then
    [ -f "$target_include/Python.h" ] || { echo "build_one_wheel: no Python.h in '$target_include' for the $arch build" >&2; exit 1; }
    cross=(-C cmake.define.CMAKE_SYSTEM_NAME=Linux -C cmake.define.CMAKE_SYSTEM_PROCESSOR="$arch"
           -C cmake.define.Python_INCLUDE_DIR="$target_include" -C cmake.define.Python3_INCLUDE_DIR="$target_include")
    cross_env=(SETUPTOOLS_EXT_SUFFIX=".cpython-${tag#cp}-$arch-linux-gnu.so" _PYTHON_HOST_PLATFORM="linux-$arch")
fi

say "building the $tag wheel for $target"
env "${cross_env[@]}" "${pip[@]}" wheel --no-build-isolation --no-deps -w "$out" \
    -C build-dir="build/wheel-$tag-$arch" \
    -C cmake.define.CMAKE_CXX_COMPILER="$tools/c++" \
    -C cmake.define.CMAKE_AR="$tools/ar" \
    -C cmake.define.CMAKE_RANLIB="$tools/ranlib" \
    -C cmake.define.LUMO_SELF_CONTAINED=ON \
    -C cmake.define.LUMO_COMPILER_RUNTIME="$deps/runtime/libgcc.a" \
    -C cmake.define.LUMO_ARMADILLO_INCLUDE_DIR="$deps/include" \
    "${cross[@]}" \
    "$root"
