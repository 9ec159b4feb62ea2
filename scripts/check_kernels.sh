#!/usr/bin/env bash
# Runs the numerical tests once under every OpenBLAS kernel this CPU can execute (OPENBLAS_CORETYPE),
# one pytest run per kernel, and prints each kernel with its result. Fails if any run fails.
# A runtime-dispatching OpenBLAS rounds differently on every CPU; forcing each kernel here shows
# what the suite does on machines other than this one.
#   bash scripts/check_kernels.sh                           # the numerical test files
#   bash scripts/check_kernels.sh tests/test_trajectory.py  # other files or pytest arguments
#   bash scripts/check_kernels.sh --second                  # only one kernel besides the default
#                                                            # (what `bash run.sh test` adds)
# Needs the project's .venv (bash scripts/setup.sh).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
python="$root/.venv/bin/python"
[ -x "$python" ] || { echo "check_kernels: no $python; run 'bash scripts/setup.sh' first" >&2; exit 2; }

# Every test file that compares computed numbers; the module's surface, stub, leak and limit tests
# compute nothing that depends on the kernel.
numerical=(tests/test_trajectory.py tests/test_modeling.py tests/test_normalization.py tests/test_door.py
           tests/test_adjacency.py tests/test_nesting.py tests/test_properties.py tests/test_concurrency.py
           tests/test_bench.py tests/test_docs.py)
second=false
if [ "${1:-}" = "--second" ]; then
    second=true
    shift
fi
[ $# -gt 0 ] && numerical=("$@")

default="$("$python" scripts/openblas_kernels.py --default)"
if $second; then
    mapfile -t kernels < <("$python" scripts/openblas_kernels.py --second)
    if [ ${#kernels[@]} -eq 0 ]; then
        echo "check_kernels: no second OpenBLAS kernel to run the numerical tests under on this machine"
        exit 0
    fi
    echo "check_kernels: the numerical tests again under the OpenBLAS kernel ${kernels[0]} (OpenBLAS picks ${default:-?} here)"
else
    mapfile -t kernels < <("$python" scripts/openblas_kernels.py)
    if [ ${#kernels[@]} -eq 0 ]; then
        echo "check_kernels: the module's BLAS is not a runtime-dispatching OpenBLAS; there are no kernels to choose" >&2
        exit 2
    fi
    echo "check_kernels: OpenBLAS picks ${default:-?} here; kernels this CPU can run: ${kernels[*]}"
fi

logs="$(mktemp -d)"
trap 'rm -rf "$logs"' EXIT
failed=()
for kernel in "${kernels[@]}"; do
    status=0
    OPENBLAS_CORETYPE="$kernel" "$python" -m pytest -q -p no:cacheprovider "${numerical[@]}" \
        >"$logs/$kernel.log" 2>&1 || status=$?
    summary="$(tail -n 1 "$logs/$kernel.log")"
    if [ "$status" -eq 0 ]; then
        printf '%-14s passed  %s\n' "$kernel" "$summary"
    else
        printf '%-14s FAILED  %s\n' "$kernel" "$summary"
        # the failures as pytest reported them, from its first section header on (or the log's end)
        report="$(sed -n '/^=\{5,\} \(FAILURES\|ERRORS\) =\{5,\}$/,$p' "$logs/$kernel.log")"
        [ -n "$report" ] || report="$(tail -n 30 "$logs/$kernel.log")"
        printf '%s\n' "$report" | sed 's/^/    /'
        # signal 4 (SIGILL) would mean the kernel uses an instruction this CPU lacks
        [ "$status" -gt 128 ] && echo "    (pytest was killed by signal $((status - 128)))"
        failed+=("$kernel")
    fi
done

if [ ${#failed[@]} -gt 0 ]; then
    echo "check_kernels: failed under ${failed[*]}" >&2
    exit 1
fi
echo "check_kernels: passed under ${kernels[*]}"
