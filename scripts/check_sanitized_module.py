"""Fails unless this interpreter imports _lumo from the instrumented build in BUILD with AddressSanitizer
loaded (what scripts/sanitize.sh sets up before it runs the suite):
    python scripts/check_sanitized_module.py BUILD
The interpreter's own exit leaks are suppressed, so this check leaves no sanitizer report behind.
"""

import sys


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: check_sanitized_module.py BUILD")
    import _lumo

    where = _lumo.__file__
    assert where.startswith(sys.argv[1]), f"the tests would import {where}, not the instrumented build"
    with open("/proc/self/maps") as maps:
        assert "libasan" in maps.read(), "AddressSanitizer is not loaded"


if __name__ == "__main__":
    main()
