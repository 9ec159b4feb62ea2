#!/usr/bin/env bash
# The project's entry points; each first sets everything up (idempotently).
#   bash run.sh demo      - the demonstration pipeline on generated data
#   bash run.sh test      - the test suite, then the wheels and the sdist, and the suite against each
#                           wheel (the aarch64 ones in arm64 roots under emulation)
#   bash run.sh wheel     - the binary wheels (manylinux2014, one self-contained module each) for CPython
#                           3.12, 3.13, 3.14 and 3.15 on x86-64 and 3.13, 3.14 and 3.15 on aarch64, and the
#                           sdist in dist/ (as root on a Debian 12 x86-64 machine)
#   bash run.sh wheel --check [x86_64|aarch64] [VERSION...]
#                         - the wheels, then the suite against each wheel named (default: all, as
#                           `bash run.sh test` does)
#   bash run.sh sanitize  - the test suite against a build with AddressSanitizer and UBSan
#   bash run.sh scale     - the pipeline over a partitioned corpus on Dask (the optional 'scale' extra);
#                           arguments go to examples/scale_out.py
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

case "${1:-}" in
    demo)
        # The build and the package with its plot extra (matplotlib, for the figure): nothing of the tests.
        bash scripts/setup.sh --demo
        exec .venv/bin/python examples/demo.py
        ;;
    test)
        bash scripts/setup.sh
        .venv/bin/python -m pytest -q tests
        # The binary wheels and the sdist: built (incrementally), the wheels checked against their tags,
        # each installed into an environment of its Python's and tested there.
        exec bash scripts/test_wheels.sh
        ;;
    scale)
        shift
        bash scripts/setup.sh --demo
        # Dask is the package's optional 'scale' extra (pyproject.toml), needed only for this example.
        if ! .venv/bin/python -c "import dask.distributed, dask.dataframe" 2>/dev/null; then
            mapfile -t scale_requires < <(.venv/bin/python scripts/requirements.py project.optional-dependencies.scale)
            .venv/bin/python -m pip --disable-pip-version-check -q install "${scale_requires[@]}" || {
                echo "run.sh: could not install the 'scale' extra (${scale_requires[*]})." >&2
                exit 1
            }
        fi
        exec .venv/bin/python examples/scale_out.py "$@"
        ;;
    wheel)
        shift
        if [ "${1:-}" = --check ]; then
            shift
            case "${1:-}" in
                x86_64 | aarch64) exec bash scripts/test_wheels.sh --arch "$@" ;;
                *) exec bash scripts/test_wheels.sh "$@" ;;
            esac
        fi
        [ $# -eq 0 ] || { echo "usage: bash run.sh wheel [--check [x86_64|aarch64] [VERSION...]]" >&2; exit 2; }
        exec bash scripts/make_dist.sh
        ;;
    sanitize)
        shift
        exec bash scripts/sanitize.sh "$@"
        ;;
    *)
        echo "usage: bash run.sh demo|test|wheel|sanitize|scale" >&2
        exit 2
        ;;
esac
