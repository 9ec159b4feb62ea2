"""LICENSES_bundled.txt: the license texts of the libraries that are linked into the binary wheels' module.

scripts/make_dist.sh links the module statically with GCC's compiler runtime, from Debian's packages, and with
the C++ runtime and the small static part of the C library that zig's clang brings (the PyPI package
ziglang). The module links no BLAS, LAPACK or Fortran runtime. The license texts come from the copyright files
that Debian installs with each package (/usr/share/doc/<package>/copyright), the full license texts those files
refer to (/usr/share/common-licenses/) and the license files that ziglang ships beside the sources it builds
these runtimes from.

    python scripts/bundled_licenses.py                        # (re)write LICENSES_bundled.txt from this machine
    python scripts/bundled_licenses.py --check WHEEL --deps DIR
        # fail unless the file is current, WHEEL carries it and holds one shared object, the module, and
        # every archive that the build linked from DIR (scripts/make_dist.sh's build/wheel-deps/<arch>) is covered
"""

import argparse
import fnmatch
import sys
import zipfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
TARGET = ROOT / "LICENSES_bundled.txt"

# What the link takes from Debian's packages: the archive, the package that installs it, and the license as
# that package's copyright file states it.
FROM_DEBIAN = [
    {"name": "GCC's compiler runtime (libgcc: CPU feature detection for the kernels' clones, arithmetic helpers)",
     "archive": "libgcc.a", "package": "libgcc-12-dev", "license": "GPL-3.0-or-later WITH GCC-exception-3.1"},
]
# What zig's clang links into every C++ shared object it makes for glibc, with the license file that the
# ziglang package ships for it (relative to the package's folder).
FROM_ZIG = [
    {"name": "LLVM libc++ (the C++ standard library)", "title": "LLVM libc++", "file": "lib/libcxx/LICENSE.TXT",
     "license": "Apache-2.0 WITH LLVM-exception"},
    {"name": "LLVM libc++abi (the C++ ABI runtime)", "title": "LLVM libc++abi", "file": "lib/libcxxabi/LICENSE.TXT",
     "license": "Apache-2.0 WITH LLVM-exception"},
    {"name": "LLVM libunwind (the unwinder that C++ exceptions use)", "title": "LLVM libunwind",
     "file": "lib/libunwind/LICENSE.TXT", "license": "Apache-2.0 WITH LLVM-exception"},
    {"name": "the GNU C Library's static part (libc_nonshared: atexit and its kin), built by zig from glibc's "
             "sources, whose files carry an exception permitting such linking",
     "title": "glibc's libc_nonshared", "file": "lib/libc/glibc/LICENSES",
     "license": "LGPL-2.1-or-later, with the notices of this file"},
]
# Full texts that the copyright files above refer to instead of including them.
COMMON_LICENSES = ["GPL-3", "LGPL-2.1"]

INTRODUCTION = """\
The binary wheels of lumo for Linux (made by `bash run.sh wheel`) hold one shared object, the module, into
which the libraries below are linked statically. This file holds their copyright notices and license texts:
for the libraries from Debian, as Debian installs them with each package; for the runtimes that zig's clang
links (the PyPI package ziglang), as ziglang ships them. lumo itself is under the BSD 3-Clause License
(LICENSE). A build from source links the system's shared libraries instead and carries none of these.

Relinking. glibc's static part is under the GNU LGPL, which lets a user relink the module with a
modified version of it. The sdist (dist/lumo_networks-<version>.tar.gz) holds everything needed: all of
lumo's sources, CMakeLists.txt and the build scripts. `bash scripts/build_one_wheel.sh PYTHON DEPS OUT` builds
the module from them with the ziglang package, which compiles that part from its glibc sources, and with
the archives in DEPS (runtime/libgcc.a, include/ with Armadillo's headers); a ziglang whose glibc part was
modified gives a module relinked with it. CMake takes the same inputs directly: -DLUMO_SELF_CONTAINED=ON
-DLUMO_STATIC_RUNTIME=...
"""


def rule(title):
    return f"\n{'=' * 100}\n{title}\n{'=' * 100}\n\n"


def zig_folder():
    try:
        import ziglang
    except ImportError:
        sys.exit("bundled_licenses: the ziglang package is not installed (pyproject.toml's wheel-build group)")
    return Path(ziglang.__file__).parent


def ziglang_version():
    from importlib.metadata import version
    return version("ziglang")


def render():
    copyright_files = {}  # resolved copyright file -> the packages it covers, in order
    for entry in FROM_DEBIAN:
        path = Path("/usr/share/doc") / entry["package"] / "copyright"
        if not path.is_file():
            sys.exit(f"bundled_licenses: {path} is missing: is the Debian package {entry['package']} installed?")
        copyright_files.setdefault(path.resolve(), []).append(entry["package"])
    sections = list(copyright_files)
    zig = zig_folder()
    parts = [INTRODUCTION]
    for entry in FROM_DEBIAN:
        number = sections.index((Path("/usr/share/doc") / entry["package"] / "copyright").resolve()) + 1
        parts.append(
            f"\nName: {entry['name']}\n"
            f"Linked from: {entry['archive']} of the Debian package {entry['package']}\n"
            f"License: {entry['license']}\n"
            f"Copyright and license: section {number} below\n")
    first_zig = len(sections) + len(COMMON_LICENSES) + 1
    for number, entry in enumerate(FROM_ZIG, first_zig):
        parts.append(
            f"\nName: {entry['name']}\n"
            f"Linked from: the PyPI package ziglang {ziglang_version()}\n"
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
    for number, entry in enumerate(FROM_ZIG, first_zig):
        parts.append(rule(f"{number}. {entry['title']}: ziglang's {entry['file']}"))
        parts.append((zig / entry["file"]).read_text(encoding="utf-8"))
    return "".join(parts)


def check(wheel, deps):
    problems = []
    if not TARGET.is_file() or TARGET.read_text(encoding="utf-8") != render():
        problems.append(f"{TARGET.name} differs from the license files on this machine; run "
                        f"'.venv/bin/python scripts/bundled_licenses.py' and commit the result")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        carried = [n for n in names if n.endswith(".dist-info/licenses/LICENSES_bundled.txt")]
        if not carried:
            problems.append(f"the wheel does not carry {TARGET.name} in its dist-info/licenses/")
        elif TARGET.is_file() and archive.read(carried[0]).decode("utf-8") != TARGET.read_text(encoding="utf-8"):
            problems.append(f"the wheel carries another {TARGET.name} than the project's")
    # The core, and the package's kernels beside its Python files: both linked from the same archives.
    shared = sorted(n for n in names if fnmatch.fnmatch(Path(n).name, "*.so*"))
    if [Path(n).name.split(".")[0] for n in shared] != ["_lumo", "_kernels"] or \
            not shared[1].startswith("lumo_networks/"):
        problems.append(f"the wheel should hold two shared objects, _lumo and lumo_networks/_kernels, but holds "
                        f"{shared}")
    linked = sorted(p.name for folder in ("blas", "runtime") for p in (deps / folder).glob("*.a"))
    covered = {entry["archive"] for entry in FROM_DEBIAN}
    problems += [f"the module links {name}, whose license {TARGET.name} does not cover"
                 for name in linked if name not in covered]
    for problem in problems:
        print(f"bundled_licenses: {problem}", file=sys.stderr)
    return not problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--check", metavar="WHEEL", type=Path, help="check the file against this machine and WHEEL")
    parser.add_argument("--deps", metavar="DIR", type=Path, help="the archives that WHEEL's module was linked from")
    args = parser.parse_args()
    if args.check:
        if not args.deps:
            parser.error("--check needs --deps")
        sys.exit(0 if check(args.check, args.deps) else 1)
    TARGET.write_text(render(), encoding="utf-8")
    print(f"bundled_licenses: wrote {TARGET.relative_to(ROOT)}")


if __name__ == "__main__":
    main()
