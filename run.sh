#!/usr/bin/env bash
# The project's entry points; each first sets everything up (idempotently).
#   bash run.sh demo      - the demonstration pipeline on generated data
#   bash run.sh test      - the test suite
#   bash run.sh sanitize  - the test suite against a build with AddressSanitizer and UBSan
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cd "$root"

case "${1:-}" in
    demo)
        bash scripts/setup.sh
        exec .venv/bin/python examples/demo.py
        ;;
    test)
        bash scripts/setup.sh
        exec .venv/bin/python -m pytest -q tests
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
