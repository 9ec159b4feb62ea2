"""The documentation pages in docs/: one per submodule, each documenting every function of the
registry, linked from the README, and with examples that are executed here so that they stay true.

Every ```pycon block of a page is one self-contained example (it makes its own imports). A block that
calls a function the installed module does not have yet is skipped until that function is built."""

import doctest
import re
from pathlib import Path

import pytest

from registry import CLASSES, FUNCTIONS, SUBMODULES, is_built

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
BLOCK = re.compile(r"^```pycon\n(.*?)^```$", re.S | re.M)
CALL = re.compile(r"\b(" + "|".join(SUBMODULES) + r")\.([A-Za-z_]\w*)")
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def page(submodule):
    return (DOCS / f"{submodule}.md").read_text(encoding="utf-8")


def examples():
    for submodule in SUBMODULES:
        text = page(submodule)
        for m in BLOCK.finditer(text):
            line = text.count("\n", 0, m.start(1))  # 0-based line of the block's first line
            yield pytest.param(submodule, line, m[1], id=f"{submodule}.md:{line + 1}")


@pytest.mark.parametrize("submodule, line, source", list(examples()))
def test_example_runs_as_shown(submodule, line, source):
    missing = sorted({f"{s}.{name}" for s, name in CALL.findall(source) if not is_built(f"{s}.{name}")})
    if missing:
        pytest.skip(f"needs {', '.join(missing)}, not built yet")
    test = doctest.DocTestParser().get_doctest(source, {}, f"{submodule}.md", str(DOCS / f"{submodule}.md"),
                                               line)
    assert test.examples, "a pycon block without a >>> line"
    report = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)


@pytest.mark.parametrize("submodule", SUBMODULES)
def test_every_page_has_a_runnable_example(submodule):
    blocks = BLOCK.findall(page(submodule))
    assert any(">>> " in block for block in blocks)
    assert all(f"from _lumo import {submodule}" in block for block in blocks), "each block makes its imports"


@pytest.mark.parametrize("entry", FUNCTIONS + CLASSES, ids=lambda e: e.qualname)
def test_every_function_and_class_has_a_section_on_its_page(entry):
    headings = re.findall(r"^### `(\w+)", page(entry.submodule), re.M)
    assert entry.name in headings


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.qualname)
def test_section_heading_shows_the_parameters_and_defaults(function):
    shown = ", ".join(p[0] if len(p) == 2 else f"{p[0]}={p[2]}".replace("'", '"') for p in function.params)
    assert f"### `{function.name}({shown})`" in page(function.submodule)


def test_readme_links_every_page():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for submodule in SUBMODULES:
        assert f"(docs/{submodule}.md)" in readme
