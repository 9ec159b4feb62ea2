"""Copy the type stubs that the build generated and installed beside _lumo into stubs/_lumo/, the
reference copy kept in the repository so that every change of a signature shows up in review.

    bash scripts/setup.sh && .venv/bin/python scripts/refresh_stubs.py
"""

import importlib.util
import shutil
import sys
from pathlib import Path

reference = Path(__file__).resolve().parent.parent / "stubs" / "_lumo"


def main():
    found = importlib.util.find_spec("_lumo")
    if found is None or found.origin is None:
        sys.exit("_lumo is not installed in this interpreter: run bash scripts/setup.sh first")
    installed = Path(found.origin).parent / "_lumo"
    stubs = sorted(installed.glob("*.pyi"))
    if not stubs:
        sys.exit(f"no stubs next to {found.origin}: was the module built by this project's CMakeLists.txt?")
    reference.mkdir(parents=True, exist_ok=True)
    for stale in {p.name for p in reference.glob("*.pyi")} - {p.name for p in stubs}:
        (reference / stale).unlink()
        print(f"removed stubs/_lumo/{stale}")
    for stub in stubs:
        target = reference / stub.name
        if not target.exists() or target.read_bytes() != stub.read_bytes():
            shutil.copyfile(stub, target)
            print(f"updated stubs/_lumo/{stub.name}")
    print(f"stubs/_lumo/ matches {installed}")


if __name__ == "__main__":
    main()
