"""LICENSES_bundled.txt: the license texts of the libraries that the binary wheel carries.

`auditwheel repair` copies the serial OpenBLAS that the module links, and the Fortran runtime and
quad-precision math library that OpenBLAS needs, into the wheel (lumo.libs/). Their license texts come
from the copyright files that Debian installs with each package (/usr/share/doc/<package>/copyright)
and from the full license texts those files refer to (/usr/share/common-licenses/).

    python scripts/bundled_licenses.py                 # (re)write LICENSES_bundled.txt from this machine
    python scripts/bundled_licenses.py --check WHEEL   # fail unless the file is current and covers
                                                       # exactly what WHEEL bundles
"""

import argparse
import fnmatch
import json
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "LICENSES_bundled.txt"
LIBS = "lumo.libs"

# One entry per Debian package whose library the repaired wheel carries, with the name auditwheel gives
# the copy and the license as the package's copyright file states it.
BUNDLED = [
    {"package": "libopenblas0-serial", "name": "OpenBLAS, single-threaded build (BLAS and LAPACK)",
     "files": "libopenblas-*.so*", "license": "BSD-3-Clause"},
    {"package": "libgfortran5", "name": "GNU Fortran runtime library (needed by OpenBLAS's LAPACK)",
     "files": "libgfortran-*.so*", "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
    {"package": "libquadmath0", "name": "GCC quad-precision math library (needed by libgfortran)",
     "files": "libquadmath-*.so*",
     "license": "LGPL-2.1-or-later and LGPL-2.0-or-later (its parts, as the copyright file lists them)"},
]
# Full texts that the copyright files above refer to instead of including them.
COMMON_LICENSES = ["GPL-3", "LGPL-2.1"]

INTRODUCTION = """\
The binary wheel of lumo for Linux (made by `bash run.sh wheel`) carries copies of the libraries below,
taken from Debian 12 and renamed by auditwheel, in lumo.libs/ beside the module. This file holds their
copyright notices and license texts as Debian installs them with each package. lumo itself is under
the BSD 3-Clause License (LICENSE). A build from source links the system's libraries instead and
carries no copy of them.
"""


def rule(title):
    return f"\n{'=' * 100}\n{title}\n{'=' * 100}\n\n"


def render():
    copyright_files = {}  # resolved copyright file -> the packages it covers, in order
    for entry in BUNDLED:
        path = Path("/usr/share/doc") / entry["package"] / "copyright"
        if not path.is_file():
            sys.exit(f"bundled_licenses: {path} is missing: is the Debian package {entry['package']} installed?")
        copyright_files.setdefault(path.resolve(), []).append(entry["package"])
    sections = list(copyright_files)
    parts = [INTRODUCTION]
    for entry in BUNDLED:
        number = sections.index((Path("/usr/share/doc") / entry["package"] / "copyright").resolve()) + 1
        parts.append(
            f"\nName: {entry['name']}\n"
            f"Files: {LIBS}/{entry['files']}\n"
            f"Debian package: {entry['package']}\n"
            f"License: {entry['license']}\n"
            f"Copyright and license: section {number} below\n")
    for number, path in enumerate(sections, 1):
        packages = ", ".join(copyright_files[path])
        parts.append(rule(f"{number}. The copyright file of {packages} ({path})"))
        parts.append(path.read_text(encoding="utf-8"))
    for number, name in enumerate(COMMON_LICENSES, len(sections) + 1):
        path = Path("/usr/share/common-licenses") / name
        parts.append(rule(f"{number}. {name}, referred to above ({path})"))
        parts.append(path.read_text(encoding="utf-8"))
    return "".join(parts)


def bundled_in(wheel):
    """The files in the wheel's lumo.libs/ and the Debian packages that auditwheel's SBOM names."""
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        libraries = [Path(n).name for n in names if n.startswith(f"{LIBS}/") and not n.endswith("/")]
        packages = None
        for name in names:
            if name.endswith(".dist-info/sboms/auditwheel.cdx.json"):
                sbom = json.loads(archive.read(name))
                packages = sorted(c["name"] for c in sbom.get("components", [])
                                  if c.get("purl", "").startswith("pkg:deb/"))
        licenses = [n for n in names if n.endswith(".dist-info/licenses/LICENSES_bundled.txt")]
    return libraries, packages, licenses


def check(wheel):
    problems = []
    if not TARGET.is_file() or TARGET.read_text(encoding="utf-8") != render():
        problems.append(f"{TARGET.name} differs from the copyright files installed on this machine; run "
                        f"'.venv/bin/python scripts/bundled_licenses.py' and commit the result")
    libraries, packages, licenses = bundled_in(wheel)
    if not licenses:
        problems.append(f"the wheel does not carry {TARGET.name} in its dist-info/licenses/")
    for library in libraries:
        if not any(fnmatch.fnmatch(library, entry["files"]) for entry in BUNDLED):
            problems.append(f"the wheel bundles {LIBS}/{library}, whose license {TARGET.name} does not cover")
    for entry in BUNDLED:
        if not any(fnmatch.fnmatch(library, entry["files"]) for library in libraries):
            problems.append(f"{TARGET.name} covers {entry['package']}, which the wheel does not bundle")
    expected = sorted(entry["package"] for entry in BUNDLED)
    if packages is not None and packages != expected:
        problems.append(f"auditwheel reports the bundled libraries as coming from {', '.join(packages)}; "
                        f"{TARGET.name} covers {', '.join(expected)}")
    for problem in problems:
        print(f"bundled_licenses: {problem}", file=sys.stderr)
    return not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", metavar="WHEEL", type=Path,
                        help="check the file against this machine and the libraries that WHEEL bundles")
    args = parser.parse_args()
    if args.check:
        sys.exit(0 if check(args.check) else 1)
    TARGET.write_text(render(), encoding="utf-8")
    print(f"bundled_licenses: wrote {TARGET.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
