"""Fails if this interpreter's environment holds a part of the build (the build backend, nanobind, CMake,
Ninja, zig): a wheel's test environment holds the wheel and what its tests need, nothing that could build
the module again or stand in for it.
    python scripts/check_no_build_packages.py
"""

import importlib.util
import sys

BUILD_PACKAGES = ("scikit_build_core", "nanobind", "cmake", "ninja", "ziglang")


def main():
    found = [name for name in BUILD_PACKAGES if importlib.util.find_spec(name)]
    if found:
        sys.exit(f"test_one_wheel: the wheel's environment holds parts of the build: {', '.join(found)}")


if __name__ == "__main__":
    main()
