#!/usr/bin/env bash
# Builds _lumo with AddressSanitizer and UndefinedBehaviorSanitizer into build-sanitize/ (the normal
# build in build/ and the module installed in .venv stay as they are) and runs the whole test suite
# against that build. Any heap error, leak or undefined behaviour in the module fails the run.
# Extra arguments go to pytest, e.g. `bash scripts/sanitize.sh tests/test_adjacency.py`.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
build="$root/build-sanitize"
python="$root/.venv/bin/python"

say() { printf '[sanitize] %s\n' "$*"; }

# The venv with the test dependencies, cmake and ninja (also rebuilds the normal module, incrementally).
bash scripts/setup.sh

say "building the instrumented module in $build"
"$root/.venv/bin/cmake" -S "$root" -B "$build" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DLUMO_SANITIZE=ON \
    -DPython_EXECUTABLE="$python" \
    -Dnanobind_DIR="$("$python" -m nanobind --cmake_dir)" >/dev/null
"$root/.venv/bin/cmake" --build "$build"

# Python itself is not instrumented, so the sanitizer runtimes must be the first libraries loaded.
asan="$(g++ -print-file-name=libasan.so)"
ubsan="$(g++ -print-file-name=libubsan.so)"
for lib in "$asan" "$ubsan"; do
    [ -e "$lib" ] || { echo "sanitizer runtime $lib not found (it comes with g++)" >&2; exit 1; }
done

export LD_PRELOAD="$asan $ubsan"
# Every Python allocation goes through malloc, so ASan sees the interpreter's memory too.
export PYTHONMALLOC=malloc
# ASan's reports go to files: a run that halts mid-test must not lose its report, and subprocesses
# started by tests write theirs there too. UBSan's runtime writes to stderr whatever its log_path says,
# so pytest captures only sys.stderr (--capture=sys) and leaves file descriptor 2 to the terminal.
reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
# allocator_may_return_null: an impossible size must surface as MemoryError, as it does unsanitized.
# detect_odr_violation: the runtime is preloaded into an uninstrumented interpreter.
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:allocator_may_return_null=1:detect_odr_violation=0:check_initialization_order=1:strict_init_order=1:halt_on_error=1"
# The interpreter, NumPy and OpenBLAS keep some memory until the process ends; the suppressions name
# only their allocation paths, so a leak of native memory made by the module is still reported.
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
# LeakSanitizer stops every thread for its check at exit; OpenBLAS's worker threads, shutting down at
# the same moment, have crashed its tracer ("Tracer caught signal 11") on a loaded machine.
export OPENBLAS_NUM_THREADS=1
# The instrumented module shadows the installed one; the tests learn that they run sanitized.
export PYTHONPATH="$build"
export LUMO_SANITIZED=1

"$python" scripts/check_sanitized_module.py "$build"

# LeakSanitizer stops every thread of a process for its check at exit; in some sandboxes its tracer
# itself crashes now and then ("Tracer caught signal 11"), which says nothing about the module. A run whose
# only reports are such crashes is inconclusive and is run once more; any other report fails at once.
only_tracer_crashes() {
    local report
    for report in "$reports"/*; do
        grep -q "LeakSanitizer has encountered a fatal error" "$report" || return 1
        grep -q "ERROR: \|SUMMARY: \|runtime error" "$report" && return 1
    done
    return 0
}

for attempt in 1 2; do
    rm -rf "$reports" && mkdir -p "$reports"
    say "running the test suite under ASan and UBSan"
    start=$SECONDS
    status=0
    "$python" -m pytest -q -p no:cacheprovider --capture=sys "${@:-tests}" || status=$?
    say "finished in $((SECONDS - start)) s with exit status $status"
    compgen -G "$reports/*" >/dev/null || exit "$status"
    if [ "$attempt" = 1 ] && only_tracer_crashes; then
        say "LeakSanitizer's tracer crashed at a process exit (no finding); running once more"
        continue
    fi
    for report in "$reports"/*; do
        say "sanitizer report $report:"
        cat "$report"
    done
    exit 1
done
