#!/usr/bin/env bash
# Tests every binary wheel (part of `bash run.sh test`, and what `bash run.sh wheel --check` runs):
#  1. makes the wheels (bash scripts/make_dist.sh, incremental) and checks that each carries exactly the tags
#     manylinux2014_<arch> and manylinux_2_17_<arch>, and that `auditwheel show` finds it consistent with them;
#  2. for each wheel, scripts/test_one_wheel.sh installs it with what the tests need (the 'test' extra:
#     NumPy, pytest, ...; nothing of the build) into a virtual environment of its Python's,
#     build/wheel-venv/cp3XY-<arch>, made once and reused (the wheel is reinstalled on every run),
#  3. and runs the test suite against the installed module: x86-64 wheels on the host or, for the versions the
#     host lacks, in the root of Debian testing; aarch64 wheels in their arm64 roots under qemu's user-mode
#     emulation (scripts/roots.sh), without the tests marked `native` (Dask clusters, mypy, fresh
#     interpreters by the dozen, compilers: see the marker in pyproject.toml), which the x86-64 runs cover,
#     and then the digest tests once more on qemu's "max" processor (SVE and every other extension).
# Every function's results are the committed digests' bits (tests/test_digests.py, part of every run), so
# every wheel gives the build from source's results, bit for bit, on whatever C library and machine it runs.
# The checks run side by side, at most LUMO_WHEEL_JOBS at a time (default: half the processors, at least
# one), each into its log in build/wheel-check/logs; a failed check's log is shown whole.
#   bash scripts/test_wheels.sh [--arch x86_64|aarch64] [VERSION...]
# checks the wheels of one architecture, or of the versions named (default: every wheel).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
work="$root/build/wheel-check"  # the checks' logs, and where the tests run: nothing importable in it
say() { printf '[test_wheels] %s\n' "$*"; }

cd "$root"
source scripts/common.sh
source scripts/debian.sh
source scripts/wheel_targets.sh
require_wheel_host test_wheels

arches=(x86_64 aarch64)
if [ "${1:-}" = "--arch" ]; then
    case "${2:-}" in
        x86_64 | aarch64) arches=("$2") ;;
        *) echo "test_wheels: --arch takes x86_64 or aarch64, not '${2:-}'" >&2; exit 2 ;;
    esac
    shift 2
fi
requested=("$@")

bash scripts/make_dist.sh
read -r dist version < <(.venv/bin/python scripts/dist_name_and_version.py)
mkdir -p "$work/logs"

# The checks to run, as ARCH:VERSION.
checks=()
for arch in "${arches[@]}"; do
    if [ "$arch" = x86_64 ]; then versions=("${WHEEL_PYTHONS[@]}"); else versions=("${AARCH64_WHEEL_PYTHONS[@]}"); fi
    for py in "${versions[@]}"; do
        if [ ${#requested[@]} -gt 0 ] && ! grep -qx "$py" < <(printf '%s\n' "${requested[@]}"); then continue; fi
        checks+=("$arch:$py")
    done
done
[ ${#checks[@]} -gt 0 ] || { echo "test_wheels: no wheel is made for ${requested[*]} on ${arches[*]}" >&2; exit 2; }

# The wheel file of version $1 for architecture $2, after its tags are checked.
checked_wheel() {
    local py="$1" arch="$2" cp="cp${1/./}"
    local wheels=("dist/$dist-$version-$cp-$cp"-*_"$arch.whl")
    if [ ${#wheels[@]} -ne 1 ] || ! [ -f "${wheels[0]}" ]; then
        echo "test_wheels: expected one $cp $arch wheel of $dist $version in dist/" >&2
        return 1
    fi
    local wheel="$root/${wheels[0]}" tags shown
    tags="$(basename "$wheel" .whl)"
    tags="${tags##*-}"
    if [ "$tags" != "manylinux2014_$arch.manylinux_2_17_$arch" ]; then
        echo "test_wheels: $(basename "$wheel") has the tags $tags, not manylinux2014_$arch.manylinux_2_17_$arch" >&2
        return 1
    fi
    # auditwheel names the policy by its PEP 600 name only; manylinux2014 is its legacy alias.
    shown="$(PATH="$root/.venv/bin:$PATH" .venv/bin/auditwheel show "$wheel" | tr -s ' \n' '  ')"
    if [[ "$shown" != *"\"manylinux_2_17_$arch\""* ]]; then
        echo "test_wheels: auditwheel does not find $(basename "$wheel") consistent with manylinux_2_17_$arch:" >&2
        echo "$shown" >&2
        return 1
    fi
    echo "$wheel"
}

# Variables that reach the suite: the CI flag (the property tests' profile) and the marker of an installed
# wheel's run, and OpenBLAS's kernel choice where the machine sets one (for NumPy's own OpenBLAS, which the
# tests use as a reference).
clean_env=(env -u PYTHONPATH -u LD_LIBRARY_PATH -u LD_PRELOAD LUMO_INSTALLED_WHEEL=1 "CI=${CI:-}")
for name in OPENBLAS_CORETYPE OPENBLAS_L2_SIZE; do
    if [ -n "${!name:-}" ]; then clean_env+=("$name=${!name}"); fi
done

# Runs the check of ARCH:VERSION $1 (its wheel already checked: $2).
run_check() {
    local arch="${1%%:*}" py="${1#*:}" wheel="$2"
    local venv="$root/build/wheel-venv/cp${py/./}-$arch"
    if [ "$arch" = "$(uname -m)" ]; then
        with_python "$py" "${clean_env[@]}" bash "$root/scripts/test_one_wheel.sh" "$(python_path "$py")" \
            "$venv" "$wheel"
    else
        local suite
        suite="$(debian_suite "$py" "$arch")"
        in_root "$suite" "$arch" "${clean_env[@]}" bash "$root/scripts/test_one_wheel.sh" \
            "/usr/bin/python$py" "$venv" "$wheel" -m "not native"
        # The digests once more on qemu's "max" processor, which has every extension qemu knows (SVE among
        # them): the module has no code that depends on the processor model, so its bits cannot either.
        echo "[test_wheels] the digests on qemu's max processor"
        # shellcheck disable=SC2016  # the inner bash expands them
        in_root "$suite" "$arch" "${clean_env[@]}" QEMU_CPU=max bash -c 'cd "$1" && exec "$2" -m pytest -q -p no:cacheprovider "$3"' \
            bash "$work" "$venv/bin/python" "$root/tests/test_digests.py"
    fi
}

# Everything the checks share is made before any starts: the wheels' tags checked, every root made.
declare -A wheel_of
for check in "${checks[@]}"; do
    arch="${check%%:*}" py="${check#*:}"
    wheel_of[$check]="$(checked_wheel "$py" "$arch")"
    say "$(basename "${wheel_of[$check]}") carries manylinux2014_$arch.manylinux_2_17_$arch"
    if [ "$arch" != "$(uname -m)" ] || ! host_python "$py" >/dev/null; then
        ensure_suite_root "$py" "$arch"
    fi
done

jobs="${LUMO_WHEEL_JOBS:-$(( $(nproc) / 2 ))}"
[ "$jobs" -ge 1 ] || jobs=1
declare -A pid_of
failed=()
finish() {  # waits for check $1 and reports it
    local check="$1" log="$work/logs/${1/:/-}.log" status=0
    wait "${pid_of[$check]}" || status=$?
    local seconds
    seconds="$(cat "$work/logs/${1/:/-}.seconds" 2>/dev/null || echo '?')"
    if [ $status -eq 0 ]; then
        say "$check passed in $seconds s: $(grep -E '^[0-9]+ (passed|failed)' "$log" | paste -sd ';' | sed 's/;/; /g')"
    else
        say "$check FAILED (exit $status) after $seconds s; its log, $log:"
        cat "$log"
        failed+=("$check")
    fi
}
running=()
for check in "${checks[@]}"; do
    while [ ${#running[@]} -ge "$jobs" ]; do
        wait -n || true
        still=()
        for other in "${running[@]}"; do
            if kill -0 "${pid_of[$other]}" 2>/dev/null; then still+=("$other"); else finish "$other"; fi
        done
        running=("${still[@]}")
    done
    say "checking the $check wheel"
    (
        started=$SECONDS status=0
        run_check "$check" "${wheel_of[$check]}" > "$work/logs/${check/:/-}.log" 2>&1 || status=$?
        echo $((SECONDS - started)) > "$work/logs/${check/:/-}.seconds"
        exit $status
    ) &
    pid_of[$check]=$!
    running+=("$check")
done
for check in "${running[@]}"; do
    finish "$check"
done

if [ ${#failed[@]} -gt 0 ]; then
    say "failed: ${failed[*]}"
    exit 1
fi
say "every wheel passed: ${checks[*]}"
