"""Prints where the architecture's own pyconfig.h is that a Debian Python's pyconfig.h includes: the folder
as the include names it and that folder's path, separated by a tab, one a line:
    python scripts/multiarch_pyconfig.py [INCLUDE]
INCLUDE: the folder of the interpreter's headers (Python.h, pyconfig.h); by default the running
interpreter's. Debian's pyconfig.h is only `#include <aarch64-linux-gnu/python3.13/pyconfig.h>` or the like
(a folder under /usr/include); other builds print nothing.
"""

import os
import re
import sys
import sysconfig


def main():
    include = (sys.argv[1] if len(sys.argv) > 1 else "") or sysconfig.get_paths()["include"]
    with open(os.path.join(include, "pyconfig.h")) as f:
        for relative in re.findall(r"^#\s*include\s*<([^>]+)/pyconfig\.h>", f.read(), re.M):
            folder = os.path.join(os.path.dirname(include), relative)
            if os.path.isfile(os.path.join(folder, "pyconfig.h")):
                print(f"{relative}\t{folder}")


if __name__ == "__main__":
    main()
