"""The OpenBLAS kernels that _lumo can be run under on this machine.

    python scripts/openblas_kernels.py              # the kernels this CPU can execute, one per line
    python scripts/openblas_kernels.py --default    # the kernel OpenBLAS picks here by itself
    python scripts/openblas_kernels.py --second     # one supported kernel other than the default

A runtime-dispatching OpenBLAS (Debian's, threaded or serial) chooses its kernels from the CPU when it
is loaded; the environment variable OPENBLAS_CORETYPE forces another set, and with it another rounding
of every product, decomposition and inverse. A forced kernel that uses instructions the CPU lacks kills
the process with SIGILL, so a kernel is listed only when /proc/cpuinfo shows every instruction set it
is built for, and only when the OpenBLAS that the module loads really switches to it (a name it does
not know falls back silently to one it picks itself; several old names are aliases of one kernel).

Prints nothing (and exits 0) when the module's BLAS is not a runtime-dispatching OpenBLAS: then there
is nothing to choose.
"""

import argparse
import os
import subprocess
import sys

# Each kernel and the CPU flags (as /proc/cpuinfo names them) of the instruction sets it is built for,
# from the oldest to the newest. The AMD kernels from before Zen are left out: the Bulldozer family
# needs FMA4 and XOP, the older ones were written for 3DNow!-era cores, and no current CPU has them all.
KERNELS = [
    ("Prescott", {"sse2", "pni"}),
    ("Core2", {"sse2", "pni", "ssse3"}),
    ("Atom", {"sse2", "pni", "ssse3", "movbe"}),
    ("Nano", {"sse2", "pni", "ssse3"}),
    ("Penryn", {"sse2", "pni", "ssse3", "sse4_1"}),
    ("Dunnington", {"sse2", "pni", "ssse3", "sse4_1"}),
    ("Nehalem", {"sse2", "pni", "ssse3", "sse4_1", "sse4_2", "popcnt"}),
    ("Sandybridge", {"sse2", "pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "avx"}),
    ("Haswell", {"sse2", "pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "avx", "avx2", "fma"}),
    ("Zen", {"sse2", "pni", "ssse3", "sse4_1", "sse4_2", "popcnt", "avx", "avx2", "fma"}),
    ("SkylakeX", {"avx", "avx2", "fma", "avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512cd"}),
    ("Cooperlake", {"avx", "avx2", "fma", "avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512cd",
                    "avx512_bf16"}),
    ("SapphireRapids", {"avx", "avx2", "fma", "avx512f", "avx512bw", "avx512dq", "avx512vl", "avx512cd",
                        "avx512_bf16", "avx512_fp16", "amx_tile", "amx_bf16"}),
]

# The second kernel of a test run: the oldest one first, since every x86-64 CPU still running this code
# has its instructions and its rounding differs most from the FMA kernels that modern CPUs default to.
SECOND_PREFERENCE = ["Prescott", "Nehalem", "Core2", "Sandybridge", "Haswell", "Zen"]

FIND_LIBRARY = """
import ctypes, _lumo
seen = []
for line in open("/proc/self/maps"):
    fields = line.split()
    if len(fields) >= 6 and ".so" in fields[5] and fields[5] not in seen:
        seen.append(fields[5])
for path in seen:
    try:
        ctypes.CDLL(path).openblas_get_corename
    except (OSError, AttributeError):
        continue
    print(path)
    break
"""

CORENAME = """
import ctypes, sys
get = ctypes.CDLL(sys.argv[1]).openblas_get_corename
get.restype = ctypes.c_char_p
print(get().decode())
"""


def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.split(":", 1)[1].split())
    except OSError:
        pass
    return set()


def without_coretype():
    return {k: v for k, v in os.environ.items() if k != "OPENBLAS_CORETYPE"}


def module_openblas():
    """The path of the OpenBLAS that the module loads (through Armadillo or directly), or None."""
    found = subprocess.run([sys.executable, "-c", FIND_LIBRARY], capture_output=True, text=True,
                           env=without_coretype())
    if found.returncode != 0:
        sys.exit(f"openblas_kernels: importing _lumo failed:\n{found.stderr}")
    return found.stdout.strip() or None


def corename(library, coretype=None):
    env = without_coretype()
    if coretype is not None:
        env["OPENBLAS_CORETYPE"] = coretype
    done = subprocess.run([sys.executable, "-c", CORENAME, library], capture_output=True, text=True, env=env)
    return done.stdout.strip() if done.returncode == 0 else None


def supported(library):
    flags = cpu_flags()
    names = []
    for name, needs in KERNELS:
        # Only probed when the CPU can run it: a name the library does not know, or an alias of
        # another kernel, reports some other name and is left out.
        if needs <= flags and (corename(library, name) or "").lower() == name.lower():
            names.append(name)
    return names


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    which = parser.add_mutually_exclusive_group()
    which.add_argument("--default", action="store_true", help="the kernel OpenBLAS picks by itself")
    which.add_argument("--second", action="store_true", help="one supported kernel besides the default")
    args = parser.parse_args()

    library = module_openblas()
    if library is None:
        return
    default = corename(library)
    if args.default:
        print(default or "")
        return
    names = supported(library)
    if args.second:
        others = [n for n in names if n.lower() != (default or "").lower()]
        preferred = [n for n in SECOND_PREFERENCE if n in others]
        if preferred or others:
            print((preferred or others)[0])
        return
    print("\n".join(names))


if __name__ == "__main__":
    main()
