#!/usr/bin/env bash
# Builds the self-contained module's wheel for one CPython (scripts/wheel.sh runs it once per version, on the
# host or inside the root of Debian unstable):
#   bash scripts/build_wheel.sh PYTHON DEPS OUT [ARCH PYTHON_INCLUDE]
# PYTHON: the interpreter to build for; DEPS: the folder that scripts/wheel.sh filled with what the module
# links (runtime/libgcc.a, GCC's compiler runtime) and Armadillo's headers (include/); OUT: where the wheel
# goes. A cross-compiled wheel names its machine
# architecture (aarch64) and the folder of the target interpreter's headers (Python.h; pyconfig.h is that
# architecture's own): PYTHON, of the same version, then only runs the build.
#
# The compiler is zig's clang (the PyPI package ziglang), which brings the C library headers and link stubs
# of glibc 2.17 and links its own C++ runtime (libc++) statically, so the module runs on any Linux of the
# architecture with glibc 2.17 or newer. zig's own compiler runtime (compiler_rt) is left out (-rtlib=none)
# for GCC's libgcc.a: compiler_rt is one object, pulled in whole by the first helper the module needs (the
# CPU detection of the kernels' clones), and its weak memcpy, memset, exp, log and round would then take
# the place of the C library's, with other speed and other last bits than a build from source.
# The build environment (build/wheel-env/cp3XY-<arch>) and the build tree (build/wheel-cp3XY-<arch>)
# persist, so a repeated build compiles only what changed.
set -euo pipefail

python="$1" deps="$2" out="$3" arch="${4:-$(uname -m)}" target_include="${5:-}"
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
say() { printf '[build_wheel] %s\n' "$*"; }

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
stamp="$env_dir/.lumo-requirements"
wanted="$(sha256sum pyproject.toml | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    mapfile -t requires < <("$venv_python" - pyproject.toml <<'PY'
import sys, tomllib
with open(sys.argv[1], "rb") as f:
    project = tomllib.load(f)
print("\n".join(project["build-system"]["requires"] + project["dependency-groups"]["wheel-build"]))
PY
)
    say "installing ${requires[*]} into $env_dir"
    "${pip[@]}" install "${requires[@]}"
    echo "$wanted" > "$stamp"
fi

# The compiler and archiver, as programs that CMake can be given: zig's, for the wheel's target. Every
# build shares one zig cache, so the C++ runtime and glibc's stubs are compiled once.
zig="$("$venv_python" -c 'import os, ziglang; print(os.path.join(os.path.dirname(ziglang.__file__), "zig"))')"
chmod +x "$zig"
tools="$env_dir/zig"
mkdir -p "$tools"
for tool in c++ ar ranlib; do
    case "$tool" in
        c++) command=("$zig" c++ -target "$target") ;;
        *) command=("$zig" "$tool") ;;
    esac
    printf '#!/bin/sh\nZIG_GLOBAL_CACHE_DIR=%q exec %s "$@"\n' "$root/build/zig-cache" "${command[*]}" > "$tools/$tool"
    chmod +x "$tools/$tool"
done

# Debian's Pythons keep pyconfig.h in a folder of the architecture's under /usr/include, which Python.h includes
# by that path: the compiler gets a folder of its own that holds only that one.
extra_flags=""
multiarch_config="$("$venv_python" - "$target_include" <<'PY'
import os, re, sys, sysconfig
include = sys.argv[1] or sysconfig.get_paths()["include"]
with open(os.path.join(include, "pyconfig.h")) as f:
    for relative in re.findall(r"^#\s*include\s*<([^>]+)/pyconfig\.h>", f.read(), re.M):
        folder = os.path.join(os.path.dirname(include), relative)
        if os.path.isfile(os.path.join(folder, "pyconfig.h")):
            print(relative, folder)
PY
)"
shim="$env_dir/pyconfig-include"
rm -rf "$shim"
while read -r relative folder; do
    [ -n "$relative" ] || continue
    mkdir -p "$shim/$(dirname "$relative")"
    ln -sfn "$folder" "$shim/$relative"
    extra_flags="-isystem $shim"
done <<<"$multiarch_config"

# A cross build: CMake is told the target system (it then installs the checked-in stubs, since the build
# cannot import what it built) and the target interpreter's headers; scikit-build-core takes the extension's
# suffix and the wheel's platform from the variables it reads for cross builds.
cross=()
cross_env=()
if [ "$arch" != "$(uname -m)" ]; then
    [ -f "$target_include/Python.h" ] || { echo "build_wheel: no Python.h in '$target_include' for the $arch build" >&2; exit 1; }
    cross=(-C cmake.define.CMAKE_SYSTEM_NAME=Linux -C cmake.define.CMAKE_SYSTEM_PROCESSOR="$arch"
           -C cmake.define.Python_INCLUDE_DIR="$target_include" -C cmake.define.Python3_INCLUDE_DIR="$target_include")
    cross_env=(SETUPTOOLS_EXT_SUFFIX=".cpython-${tag#cp}-$arch-linux-gnu.so" _PYTHON_HOST_PLATFORM="linux-$arch")
fi

say "building the $tag wheel for $target"
env "${cross_env[@]}" "${pip[@]}" wheel --no-build-isolation --no-deps -w "$out" \
    -C build-dir="build/wheel-$tag-$arch" \
    -C cmake.define.CMAKE_CXX_COMPILER="$tools/c++" \
    -C cmake.define.CMAKE_CXX_FLAGS="$extra_flags" \
    -C cmake.define.CMAKE_AR="$tools/ar" \
    -C cmake.define.CMAKE_RANLIB="$tools/ranlib" \
    -C cmake.define.LUMO_SELF_CONTAINED=ON \
    -C cmake.define.LUMO_STATIC_RUNTIME="$deps/runtime/libgcc.a" \
    -C cmake.define.CMAKE_MODULE_LINKER_FLAGS="-rtlib=none" \
    -C cmake.define.LUMO_ARMADILLO_INCLUDE_DIR="$deps/include" \
    "${cross[@]}" \
    "$root"
