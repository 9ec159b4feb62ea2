#!/usr/bin/env bash
# The project's two entry points; each first sets everything up (idempotently).
#   bash run.sh demo   - the demonstration pipeline on generated data
#   bash run.sh test   - the test suite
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
    *)
        echo "usage: bash run.sh demo|test" >&2
        exit 2
        ;;
esac
