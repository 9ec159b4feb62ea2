#!/usr/bin/env bash
# Proves that the binary wheel is self-contained (part of `bash run.sh test`):
#  1. makes the wheel (bash scripts/wheel.sh, incremental) and checks with `auditwheel show` that the
#     wheel is consistent with the platform tag it carries;
#  2. installs it with what the tests need (the 'test' extra: NumPy, pytest, ...; nothing of the build)
#     into its own virtual environment, build/wheel-venv, made once and reused (the wheel is reinstalled
#     on every run);
#  3. runs the test suite against the installed module in a private mount namespace in which the
#     system's OpenBLAS, BLAS, LAPACK, Fortran runtime, quad-precision math and Armadillo libraries are
#     covered by an empty file, so that the loader can only find the wheel's copies (needs root and
#     `unshare`; otherwise the suite runs without the cover, and the script says so);
#  4. runs the test of tests/test_wheel.py that loads the system's libopenblas.so.0 before the module once
#     more outside the namespace, where that library can be loaded.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
venv="$root/build/wheel-venv"
work="$root/build/wheel-check"  # the tests' working directory: nothing importable in it
say() { printf '[check_wheel] %s\n' "$*"; }

# Inside the namespace (the script runs itself there): cover the libraries, check that the loader finds
# none of them, then run the command.
if [ "${1:-}" = "--covered" ]; then
    shift
    empty="$work/empty"
    : > "$empty"
    mapfile -t libraries < <(find /usr/lib /usr/lib64 /usr/local/lib -xdev -type f \
        \( -name 'libopenblas*.so*' -o -name 'libblas*.so*' -o -name 'liblapack*.so*' -o -name 'libgfortran*.so*' \
           -o -name 'libquadmath*.so*' -o -name 'libarmadillo*.so*' \) 2>/dev/null)
    for library in "${libraries[@]}"; do
        mount --bind "$empty" "$library"
    done
    "$venv/bin/python" - <<'PY'
import ctypes, ctypes.util, sys
found = []
for name in ("openblas", "blas", "lapack", "gfortran", "quadmath", "armadillo"):
    soname = ctypes.util.find_library(name)
    if soname:
        try:
            ctypes.CDLL(soname)
            found.append(soname)
        except OSError:
            pass
if found:
    sys.exit(f"check_wheel: the loader still finds the system's {', '.join(found)}")
PY
    say "covered ${#libraries[@]} system library files (OpenBLAS, BLAS, LAPACK, libgfortran, libquadmath, Armadillo)"
    exec "$@"
fi

cd "$root"
bash scripts/wheel.sh
version="$(.venv/bin/python -c 'import sys, tomllib; print(tomllib.load(open(sys.argv[1], "rb"))["project"]["version"])' pyproject.toml)"
wheels=(dist/lumo-"$version"-cp312-cp312-*.whl)
[ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "check_wheel: expected one wheel of lumo $version in dist/" >&2; exit 1; }
wheel="$root/${wheels[0]}"

# The tag in the file name must be one that auditwheel finds the wheel consistent with.
tag="$(basename "$wheel" .whl)"
tag="${tag##*-}"
shown="$(PATH="$root/.venv/bin:$PATH" .venv/bin/auditwheel show "$wheel" | tr -s ' \n' '  ')"
case "$tag" in
    manylinux_*) ;;
    *) echo "check_wheel: $wheel has the platform tag $tag, not a manylinux one" >&2; exit 1 ;;
esac
if [[ "$shown" != *"is consistent with the following platform tag: \"$tag\""* ]]; then
    echo "check_wheel: auditwheel does not find $wheel consistent with its tag $tag:" >&2
    echo "$shown" >&2
    exit 1
fi
say "auditwheel: $(basename "$wheel") is consistent with its tag $tag"

# The environment: made once, its requirements installed again only when pyproject.toml changes.
if ! [ -x "$venv/bin/python" ] || ! "$venv/bin/python" -c 'import sys; assert sys.version_info[:2] == (3, 12)' 2>/dev/null; then
    rm -rf "$venv"
    .venv/bin/python -m venv "$venv"
fi
pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
stamp="$venv/.lumo-requirements"
wanted="$(sha256sum pyproject.toml | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
    say "installing the wheel's requirements and the 'test' extra into $venv"
    "${pip[@]}" install "$wheel[test]"
    echo "$wanted" > "$stamp"
fi
"${pip[@]}" install --force-reinstall --no-deps "$wheel"
"$venv/bin/python" - <<'PY'
import importlib.util, sys
build = [name for name in ("scikit_build_core", "nanobind", "cmake", "ninja") if importlib.util.find_spec(name)]
if build:
    sys.exit(f"check_wheel: the wheel's environment holds parts of the build: {', '.join(build)}")
PY

mkdir -p "$work"
cd "$work"
clean_env=(env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD LUMO_INSTALLED_WHEEL=1)
pytest=("$venv/bin/python" -m pytest -q -p no:cacheprovider)
if [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
    say "the test suite against the installed wheel, the system's libraries covered"
    unshare --mount -- bash "$root/scripts/check_wheel.sh" --covered "${clean_env[@]}" "${pytest[@]}" "$root/tests"
else
    say "SKIPPED covering the system's libraries: that needs root and 'unshare --mount'; the suite runs" \
        "against the installed wheel with the system's libraries in view"
    "${clean_env[@]}" "${pytest[@]}" "$root/tests"
fi
say "the wheel against a libopenblas.so.0 loaded first (tests/test_wheel.py, the system's libraries in view)"
"${clean_env[@]}" "${pytest[@]}" "$root/tests/test_wheel.py::test_a_libopenblas_loaded_first_is_not_used_by_the_module"
