#!/usr/bin/env bash
# The project's entry points; each first sets everything up (idempotently).
#   bash run.sh demo      - the demonstration pipeline on generated data
#   bash run.sh test      - the test suite (its numerical tests also under a second OpenBLAS kernel)
#   bash run.sh sanitize  - the test suite against a build with AddressSanitizer and UBSan
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

case "${1:-}" in
    demo)
        bash scripts/setup.sh
        # The figure's plotting library is the example's own optional dependency, not the module's.
        if ! .venv/bin/python -c "import matplotlib" 2>/dev/null; then
            .venv/bin/python -m pip --disable-pip-version-check -q install -r examples/requirements.txt || {
                echo "run.sh: could not install matplotlib (examples/requirements.txt), which the demo's figure needs." >&2
                exit 1
            }
        fi
        exec .venv/bin/python examples/demo.py
        ;;
    test)
        bash scripts/setup.sh
        .venv/bin/python -m pytest -q tests
        # OpenBLAS picks its kernels for the CPU at run time, so products and decompositions round
        # differently on every machine: the numerical tests run once more under a second kernel that
        # this CPU supports, so that a tolerance fitted to one machine's rounding fails here too.
        exec bash scripts/check_kernels.sh --second
        ;;
    sanitize)
        shift
        exec bash scripts/sanitize.sh "$@"
        ;;
    *)
        echo "usage: bash run.sh demo|test|sanitize" >&2
        exit 2
        ;;
esac
