#!/usr/bin/env bash
# Proves that each binary wheel is self-contained and keeps the module's whole contract (part of
# `bash run.sh test`):
#  1. makes the wheels (bash scripts/wheel.sh, incremental) and checks with `auditwheel show` that each is
#     consistent with the platform tag it carries;
#  2. for each CPython version, installs that version's wheel with what the tests need (the 'test' extra:
#     NumPy, pytest, ...; nothing of the build) into a virtual environment of that version's interpreter,
#     build/wheel-venv/cp3XY-<arch>, made once and reused (the wheel is reinstalled on every run);
#  3. runs the test suite against the installed module in a private mount namespace in which the system's
#     OpenBLAS, BLAS, LAPACK, Fortran runtime, quad-precision math and Armadillo libraries are covered by an
#     empty file, so that nothing but the module itself can provide them (needs root and `unshare`;
#     otherwise the suite runs without the cover, and the script says so). CPython 3.14 runs in the root of
#     Debian unstable (scripts/pythons.sh), which holds none of those libraries;
#  4. runs tests/test_wheel.py once more outside the namespace, where the system's BLAS libraries can be
#     loaded before the module, into the global scope or not.
# Every function's results are the committed digests' bits (tests/test_digests.py, part of the suite), so
# every wheel gives the build from source's results, bit for bit, on whatever C library and machine it runs.
# Arguments: the CPython versions to check (default: all that get a wheel).
#   bash scripts/check_wheel.sh --arch aarch64 [VERSIONS]
# does the same for the aarch64 wheels (what `bash run.sh wheel --check aarch64` runs): each is installed and
# tested in its arm64 root of Debian (scripts/pythons.sh), run by qemu's user-mode emulation, which takes
# long: the roots and their environments are kept between runs.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$root/build/wheel-check"  # the tests' working directory: nothing importable in it
say() { printf '[check_wheel] %s\n' "$*"; }

# Inside the namespace (the script runs itself there): cover the libraries, check that the loader finds
# none of them, then run the command.
if [ "${1:-}" = "--covered" ]; then
    python="$2"
    shift 2
    empty="$work/empty"
    : > "$empty"
    mapfile -t libraries < <(find /usr/lib /usr/lib64 /usr/local/lib -xdev -type f \
        \( -name 'libopenblas*.so*' -o -name 'libblas*.so*' -o -name 'liblapack*.so*' -o -name 'libgfortran*.so*' \
           -o -name 'libquadmath*.so*' -o -name 'libarmadillo*.so*' \) 2>/dev/null)
    for library in "${libraries[@]}"; do
        mount --bind "$empty" "$library"
    done
    "$python" - <<'PY'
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

# In the surroundings of one version (on the host, or in the root of Debian unstable): the test environment,
# then the suite under the cover, then the wheel's own tests in view of the system's libraries.
if [ "${1:-}" = "--in-env" ]; then
    python="$2" venv="$3" wheel="$4"
    if ! [ -x "$venv/bin/python" ] || [ "$("$venv/bin/python" -c 'import sys; print(sys.version_info[:2])' 2>/dev/null)" != \
        "$("$python" -c 'import sys; print(sys.version_info[:2])')" ]; then
        rm -rf "$venv"
        "$python" -m venv "$venv"
    fi
    pip=("$venv/bin/python" -m pip --disable-pip-version-check -q)
    stamp="$venv/.lumo-requirements"
    wanted="$(sha256sum "$root/pyproject.toml" | cut -d' ' -f1)"
    if [ "$(cat "$stamp" 2>/dev/null)" != "$wanted" ]; then
        say "installing the wheel's requirements and the 'test' extra into $venv"
        "${pip[@]}" install "$wheel[test]"
        echo "$wanted" > "$stamp"
    fi
    "${pip[@]}" install --force-reinstall --no-deps "$wheel"
    "$venv/bin/python" - <<'PY'
import importlib.util, sys
build = [name for name in ("scikit_build_core", "nanobind", "cmake", "ninja", "ziglang") if importlib.util.find_spec(name)]
if build:
    sys.exit(f"check_wheel: the wheel's environment holds parts of the build: {', '.join(build)}")
PY
    mkdir -p "$work"
    cd "$work"
    pytest=("$venv/bin/python" -m pytest -q -p no:cacheprovider)
    if [ "${LUMO_PRIVATE_MOUNTS:-}" = 1 ]; then  # in the root of Debian unstable, already a namespace of its own
        say "the test suite against the installed $(basename "$wheel"), the system's libraries covered"
        bash "$root/scripts/check_wheel.sh" --covered "$venv/bin/python" "${pytest[@]}" "$root/tests"
    elif [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null; then
        say "the test suite against the installed $(basename "$wheel"), the system's libraries covered"
        unshare --mount -- bash "$root/scripts/check_wheel.sh" --covered "$venv/bin/python" "${pytest[@]}" "$root/tests"
    else
        say "SKIPPED covering the system's libraries: that needs root and 'unshare --mount'; the suite runs" \
            "against the installed wheel with the system's libraries in view"
        "${pytest[@]}" "$root/tests"
    fi
    say "the wheel's own tests once more, with the system's BLAS libraries in view (tests/test_wheel.py)"
    exec env -u LUMO_PRIVATE_MOUNTS "${pytest[@]}" "$root/tests/test_wheel.py"
fi

cd "$root"
source scripts/pythons.sh
arch="$(uname -m)"
if [ "${1:-}" = "--arch" ]; then
    arch="${2:?check_wheel: --arch needs a machine architecture (aarch64)}"
    shift 2
fi
versions=("$@")
native=false  # wheels of this machine's architecture, run directly
[ "$arch" = "$(uname -m)" ] && native=true
case "$arch" in
    "$(uname -m)") [ ${#versions[@]} -gt 0 ] || versions=("${WHEEL_PYTHONS[@]}") ;;
    aarch64) [ ${#versions[@]} -gt 0 ] || versions=("${AARCH64_WHEEL_PYTHONS[@]}") ;;
    *) echo "check_wheel: no wheels are made for $arch" >&2; exit 2 ;;
esac

bash scripts/wheel.sh
read -r dist version < <(dist_name_and_version .venv/bin/python)
mkdir -p "$work"

# Where each version's wheel is installed for its tests.
wheel_venv() { echo "$root/build/wheel-venv/cp${1/./}-$arch"; }

check_one() {
    local py="$1" cp="cp${1/./}"
    local wheels=(dist/"$dist-$version"-"$cp"-"$cp"-*_"$arch".whl)
    [ ${#wheels[@]} -eq 1 ] && [ -f "${wheels[0]}" ] || { echo "check_wheel: expected one $cp wheel of $dist $version in dist/" >&2; exit 1; }
    local wheel="$root/${wheels[0]}"

    # The tags in the file name must be ones that auditwheel finds the wheel consistent with.
    local tags shown tag
    tags="$(basename "$wheel" .whl)"
    tags="${tags##*-}"
    shown="$(PATH="$root/.venv/bin:$PATH" .venv/bin/auditwheel show "$wheel" | tr -s ' \n' '  ')"
    for tag in ${tags//./ }; do
        # auditwheel names a policy by its PEP 600 name only; the legacy aliases stand for the same policies
        local policy="$tag"
        case "$tag" in
            manylinux2014_*) policy="manylinux_2_17_${tag#manylinux2014_}" ;;
            manylinux2010_*) policy="manylinux_2_12_${tag#manylinux2010_}" ;;
            manylinux1_*) policy="manylinux_2_5_${tag#manylinux1_}" ;;
            manylinux_*) ;;
            *) echo "check_wheel: $wheel has the platform tag $tag, not a manylinux one" >&2; exit 1 ;;
        esac
        if [[ "$shown" != *"\"$policy\""* ]]; then
            echo "check_wheel: auditwheel does not find $wheel consistent with its tag $tag:" >&2
            echo "$shown" >&2
            exit 1
        fi
    done
    say "auditwheel: $(basename "$wheel") is consistent with its tags $tags"

    local python venv
    venv="$(wheel_venv "$py")"
    python="$(python_path "$py")"
    # Variables that reach the suite: the CI flag (the property tests' profile), and OpenBLAS's kernel choice
    # where the machine sets one (for NumPy's own OpenBLAS, which the tests use as a reference).
    local clean_env=(env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD LUMO_INSTALLED_WHEEL=1 "CI=${CI:-}")
    local name
    for name in OPENBLAS_CORETYPE OPENBLAS_L2_SIZE; do
        if [ -n "${!name:-}" ]; then clean_env+=("$name=${!name}"); fi
    done
    if $native; then
        with_python "$py" env "${clean_env[@]}" bash "$root/scripts/check_wheel.sh" --in-env "$python" "$venv" "$wheel"
    else
        local suite started=$SECONDS
        suite="$(debian_suite "$py")"
        ensure_root "$suite" "$arch" "$py"
        in_root "$suite" "$arch" env "${clean_env[@]}" bash "$root/scripts/check_wheel.sh" --in-env \
            "/usr/bin/python$py" "$venv" "$wheel"
        say "the $cp $arch wheel passed under emulation in $(( (SECONDS - started) / 60 )) min"
    fi
}

for py in "${versions[@]}"; do
    check_one "$py"
done
