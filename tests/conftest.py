import os
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# Property tests: the default profile keeps the whole suite quick; LUMO_HYPOTHESIS_PROFILE=long runs
# many more examples per property. CI draws the same examples on every run, so that whether a
# submission lands does not depend on luck. No deadline: the machine is shared, and timing is not a
# property.
common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow])
settings.register_profile("default", max_examples=60, **common)
settings.register_profile("ci", max_examples=60, derandomize=True, database=None, **common)
settings.register_profile("long", max_examples=3000, **common)
settings.load_profile(os.environ.get("LUMO_HYPOTHESIS_PROFILE", "ci" if os.environ.get("CI") else "default"))


def pytest_collection_modifyitems(config, items):
    if os.environ.get("LUMO_BIGMEM") == "1":
        return
    skip = pytest.mark.skip(reason="allocates tens of gigabytes; set LUMO_BIGMEM=1 to run")
    for item in items:
        if "bigmem" in item.keywords:
            item.add_marker(skip)


def pytest_report_header(config):
    import _lumo

    return f"_lumo: {_lumo.__file__}"


# Where the suite runs: from the source tree, and again against each installed wheel (below), the x86-64
# wheels on this machine and the aarch64 wheels under qemu's user-mode emulation, some ten times slower, where
# every fresh interpreter that imports NumPy costs seconds. There it runs with -m "not native": the tests
# marked `native` (Dask clusters, mypy, drivers compiled from the sources, the documentation's programs, the
# benchmark and the demo) run on the build machine's own architecture only. The module's contract, its
# agreement with the numerical references and the digests (tests/test_digests.py) are never marked: they
# run everywhere.
def pytest_sessionstart(session):
    # `bash run.sh test` runs the suite once more against the installed wheel (scripts/test_wheels.sh),
    # with LUMO_INSTALLED_WHEEL=1: that run must import the module the wheel installed, never a build tree.
    if os.environ.get("LUMO_INSTALLED_WHEEL") != "1":
        return
    import _lumo

    from support import installed_wheel_tags

    module = Path(_lumo.__file__)
    if not installed_wheel_tags() or not module.is_relative_to(sys.prefix):
        pytest.exit(f"LUMO_INSTALLED_WHEEL=1, but _lumo was imported from {module}, not from a wheel installed "
                    f"into {sys.prefix}", returncode=pytest.ExitCode.USAGE_ERROR)
