"""The sources pass their linters: ruff over the Python (its rules in pyproject.toml), clang-format's layout
(.clang-format) over the C++, shellcheck over the shell scripts. The linters are the `lint` dependency group
of pyproject.toml, pinned, which scripts/setup.sh installs into .venv for the tests: their versions decide
what they report. Each test fails with the linter's own report."""

import os
import subprocess
import sysconfig
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parent.parent
TOOLS = Path(sysconfig.get_path("scripts"))  # where this environment's console scripts are

# native: the linters are programs of the build machine. The sources are the same for every wheel: the
# source-tree run lints them once, and the runs against installed wheels do not.
pytestmark = [
    pytest.mark.native,
    pytest.mark.skipif(os.environ.get("LUMO_INSTALLED_WHEEL") == "1",
                       reason="the sources are the same for every wheel; the source-tree run lints them"),
]


def tool(name):
    path = TOOLS / name
    if not path.is_file():
        pytest.fail(f"{name} is not installed in {TOOLS}: run bash scripts/setup.sh (the 'lint' dependency group)")
    return str(path)


def sources(*patterns):
    """The files under the root that match the glob patterns, sorted; a pattern that matches nothing is a
    mistake in the test (a linter given no file would check nothing, or read its standard input)."""
    found = []
    for pattern in patterns:
        matched = sorted(ROOT.glob(pattern))
        assert matched, f"no file matches {pattern}"
        found += matched
    return [str(path.relative_to(ROOT)) for path in found]


def report(command):
    """The linter's report when it finds something, else None."""
    done = subprocess.run(command, cwd=ROOT, capture_output=True, text=True, stdin=subprocess.DEVNULL)
    if done.returncode == 0:
        return None
    return (done.stdout + done.stderr).strip() or f"exit status {done.returncode}"


def test_python_passes_ruff():
    # Its files and rules come from pyproject.toml ([tool.ruff]); no cache is written into the tree.
    found = report([tool("ruff"), "check", "--no-cache", "--output-format", "concise", "."])
    if found:
        pytest.fail(f"ruff:\n{found}", pytrace=False)


def test_cpp_keeps_the_clang_format_layout():
    # The module's and the package kernels' sources wherever they sit under src/, and the test drivers.
    # A generated file that keeps its generator's layout says `// clang-format off` itself.
    files = sources("src/**/*.[ch]pp", "tests/native/*.cpp")
    found = report([tool("clang-format"), "--dry-run", "--Werror", "--style=file", *files])
    if found:
        pytest.fail(f"clang-format (fix with .venv/bin/clang-format -i FILE...):\n{found}", pytrace=False)


def test_shell_scripts_pass_shellcheck():
    # Each script by itself: the libraries that the scripts source (scripts/common.sh, debian.sh, roots.sh,
    # wheel_targets.sh) are checked as scripts of their own, so shellcheck need not follow `source`
    # (SC1091). Given several files at once it follows sources between them and mixes up their variables.
    scripts = sources("run.sh", "scripts/*.sh")
    if (ROOT / ".ci").is_dir():  # CI's entry; the sdist, whose copy of this test checks the rest, has no .ci/
        scripts += sources(".ci/*")
    found = [report([tool("shellcheck"), "--norc", "--exclude=SC1091", script]) for script in scripts]
    if any(found):
        pytest.fail("shellcheck:\n" + "\n\n".join(filter(None, found)), pytrace=False)
