"""Gives a built wheel its manylinux tags, or fails:
    .venv/bin/python scripts/tag_wheel.py WHEEL OUT_DIR
auditwheel checks the wheel against exactly the manylinux_2_17 policy of the wheel's architecture (read from
its file name) and writes the tagged wheel into OUT_DIR. A module that asks for a glibc symbol version newer
than 2.17, or needs a library that the policy does not allow, fails here with auditwheel's reason, instead
of getting whatever newer tag it happens to qualify for.

auditwheel offers only the policies of the machine it runs on, so for a wheel of another architecture (the
cross-compiled aarch64 ones) it is told that machine's name: the wheel's own architecture. It reads
everything else from the wheel.
"""

import platform
import re
import sys
from pathlib import Path

POLICY = "manylinux_2_17"


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: tag_wheel.py WHEEL OUT_DIR")
    wheel, out = Path(sys.argv[1]), sys.argv[2]
    found = re.search(r"-linux_(x86_64|aarch64)\.whl$", wheel.name)
    if not found:
        sys.exit(f"tag_wheel: {wheel.name} is not a wheel built for Linux on x86_64 or aarch64")
    arch = found[1]
    platform.machine = lambda: arch
    from auditwheel.main import main as auditwheel

    sys.argv = ["auditwheel", "repair", "--plat", f"{POLICY}_{arch}", "-w", out, str(wheel)]
    return auditwheel()


if __name__ == "__main__":
    sys.exit(main())
