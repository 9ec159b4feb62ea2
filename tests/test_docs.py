"""The documentation: the README, CONTRIBUTING.md and the pages in docs/, one per submodule documenting
every function of the registry and linked from the README, and pages on the rest. Their examples are
executed here so that they stay true, as `python -m doctest` runs them for a reader, and their links must
lead somewhere.

Every ```pycon block is one self-contained doctest (it makes its own imports), except on the pages that
read as a notebook (the tutorial): there the blocks build on each other, and run in order in one namespace,
in a folder of their own (they write their figures there). Every ```python block is a
complete program: it is written to a file and run by this interpreter in a new folder that holds a copy of
examples/, as if from the repository root, and must exit with status 0. ```sh and ```text blocks are not
run. A block that calls a function the installed module does not have yet is skipped until that function
is built."""

import dataclasses
import doctest
import inspect
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from registry import CLASSES, FUNCTIONS, SUBMODULES, is_built

ROOT = Path(__file__).resolve().parent.parent
DOCS = ROOT / "docs"
PAGES = sorted(ROOT.glob("*.md")) + sorted(DOCS.glob("*.md"))
# A fenced block: three backticks at the start of a line (after the indent of a list item), the language,
# the body, and three backticks at the same indent. Four backticks open no block (inline code).
FENCE = re.compile(r"^(?P<indent>[ \t]*)```(?!`)(?P<lang>[\w-]*)[^\n]*\n(?P<body>.*?)^(?P=indent)```[ \t]*$",
                   re.S | re.M)
CALL = re.compile(r"\b(" + "|".join(SUBMODULES) + r")\.([A-Za-z_]\w*)")
# No option flags: the examples pass as `python -m doctest page.md` runs them for a reader (an example that
# needs a flag, such as NORMALIZE_WHITESPACE for a pandas table's padded header, says so in a directive).
FLAGS = 0
NOTEBOOKS = [DOCS / "tutorial.md"]


def name(path):
    return path.relative_to(ROOT).as_posix()


def page(submodule):
    return (DOCS / f"{submodule}.md").read_text(encoding="utf-8")


def blocks(text, lang):
    """(line, source) of every block of the language in the text; line is the 0-based line of its body."""
    for m in FENCE.finditer(text):
        if m["lang"] == lang:
            source = re.sub(rf"^[ \t]{{0,{len(m['indent'])}}}", "", m["body"], flags=re.M)  # the list's indent
            yield text.count("\n", 0, m.start("body")), source


def examples(lang):
    for path in PAGES:
        if lang == "pycon" and path in NOTEBOOKS:
            continue
        for line, source in blocks(path.read_text(encoding="utf-8"), lang):
            yield pytest.param(path, line, source, id=f"{name(path)}:{line + 1}")


def skip_unless_built(source):
    missing = sorted({f"{s}.{n}" for s, n in CALL.findall(source) if not is_built(f"{s}.{n}")})
    if missing:
        pytest.skip(f"needs {', '.join(missing)}, not built yet")


@pytest.mark.parametrize("path, line, source", list(examples("pycon")))
def test_example_runs_as_shown(path, line, source, tmp_path, monkeypatch):
    skip_unless_built(source)
    monkeypatch.chdir(tmp_path)  # an example that saves a figure writes it there
    test = doctest.DocTestParser().get_doctest(source, {}, name(path), str(path), line)
    assert test.examples, "a pycon block without a >>> line"
    report = []
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    result = runner.run(test, out=report.append, clear_globs=True)
    assert result.failed == 0, "".join(report)


@pytest.mark.parametrize("path", PAGES, ids=name)
def test_plain_doctest_of_the_page_finds_exactly_its_blocks(path):
    # `python -m doctest page.md` reads the whole page: it must find the examples of the pycon blocks and no
    # others, with the same output (a closing fence right after an example would be read as its output).
    text = path.read_text(encoding="utf-8")
    parser = doctest.DocTestParser()
    whole = [(e.source, e.want, e.exc_msg, e.options) for e in parser.get_examples(text)]
    in_blocks = [(e.source, e.want, e.exc_msg, e.options)
                 for _, source in blocks(text, "pycon") for e in parser.get_examples(source)]
    assert whole == in_blocks


@pytest.mark.parametrize("path", NOTEBOOKS, ids=name)
def test_notebook_page_runs_as_shown_in_order(path, tmp_path, monkeypatch):
    pytest.importorskip("matplotlib", reason="the tutorial draws its pictures with matplotlib")
    monkeypatch.chdir(tmp_path)
    shared = {}
    for line, source in blocks(path.read_text(encoding="utf-8"), "pycon"):
        test = doctest.DocTestParser().get_doctest(source, shared, name(path), str(path), line)
        report = []
        result = doctest.DocTestRunner(optionflags=FLAGS).run(test, out=report.append, clear_globs=False)
        assert result.failed == 0, "".join(report)
        shared = test.globs


@pytest.mark.native  # native: each program is a fresh interpreter; some start process pools or a Dask cluster
@pytest.mark.parametrize("path, line, source", list(examples("python")))
def test_program_runs(path, line, source, tmp_path):
    skip_unless_built(source)
    shutil.copytree(ROOT / "examples", tmp_path / "examples",
                    ignore=shutil.ignore_patterns("out", "__pycache__"))
    program = tmp_path / "example.py"
    program.write_text(source, encoding="utf-8")
    child = subprocess.run([sys.executable, program.name], cwd=tmp_path, capture_output=True, text=True,
                           timeout=600)
    assert child.returncode == 0, f"{name(path)}, the block at line {line}:\n{child.stderr}"


@pytest.mark.parametrize("submodule", SUBMODULES)
def test_every_page_has_a_runnable_example(submodule):
    found = [source for _, source in blocks(page(submodule), "pycon")]
    assert any(">>> " in source for source in found)
    assert all(f"from _lumo import {submodule}" in source for source in found), "each block makes its imports"


@pytest.mark.parametrize("entry", FUNCTIONS + CLASSES, ids=lambda e: e.qualname)
def test_every_function_and_class_has_a_section_on_its_page(entry):
    headings = re.findall(r"^### `(\w+)", page(entry.submodule), re.M)
    assert entry.name in headings


@pytest.mark.parametrize("function", FUNCTIONS, ids=lambda f: f.qualname)
def test_section_heading_shows_the_parameters_and_defaults(function):
    shown = ", ".join(p[0] if len(p) == 2 else f"{p[0]}={p[2]}".replace("'", '"') for p in function.params)
    assert f"### `{function.name}({shown})`" in page(function.submodule)


PACKAGE_PUBLIC = ("Accumulation", "NotFittedError", "Space", "Trajectories", "accumulate", "adjust_pvalues",
                  "compare_connections", "compare_groups", "example_table", "merge_codes", "nesting_report",
                  "trajectories", "plot_comparison", "plot_difference", "plot_network", "plot_points",
                  "plot_trajectories", "FileFormatError", "load", "save", "combine", "plan_partitions",
                  "write_example_corpus")


def shown_signature(name, obj):
    """How the reference page writes a heading: the name, then the parameters with their defaults."""
    if inspect.isclass(obj) and (issubclass(obj, Exception) or dataclasses.is_dataclass(obj)):
        return f"### `{name}`"
    parts, keyword_only = [], False
    for p in inspect.signature(obj).parameters.values():
        if p.name == "self":
            continue
        if p.kind == p.KEYWORD_ONLY and not keyword_only:
            parts.append("*")
            keyword_only = True
        parts.append(p.name if p.default is p.empty else f"{p.name}={p.default!r}".replace("'", '"'))
    return f"### `{name}({', '.join(parts)})`"


def test_reference_page_has_every_public_name_with_its_signature():
    import lumo_networks as ln

    page = (DOCS / "reference.md").read_text(encoding="utf-8")
    assert sorted(PACKAGE_PUBLIC) == sorted(n for n in ln.__all__ if n not in SUBMODULES + ("EXAMPLE_CODES",))
    for name in PACKAGE_PUBLIC:
        assert shown_signature(name, getattr(ln, name)) in page, name
    for method in ("fit", "transform", "fit_transform", "centroids"):
        assert shown_signature(f"Space.{method}", getattr(ln.Space, method)) in page, method


def test_readme_links_every_page():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    for page in SUBMODULES + ("tutorial", "reference"):
        assert f"(docs/{page}.md)" in readme


def anchors(path):
    """The anchors of a page's headings, as the repository's web view makes them."""
    text = FENCE.sub("", path.read_text(encoding="utf-8"))
    slugs = set()
    for heading in re.findall(r"^#{1,6}[ \t]+(.+?)[ \t]*$", text, re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        # A heading whose slug an earlier one took gets the first free "-1", "-2", ... after it.
        unique, n = slug, 0
        while unique in slugs:
            n += 1
            unique = f"{slug}-{n}"
        slugs.add(unique)
    return slugs


@pytest.mark.parametrize("path", PAGES, ids=name)
def test_links_lead_somewhere(path):
    text = re.sub(r"`[^`\n]*`", "", FENCE.sub("", path.read_text(encoding="utf-8")))  # code is no link
    broken = []
    for target in re.findall(r"\]\(([^)\s]+)\)", text):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):  # https:, mailto: and the like
            continue
        file, _, anchor = target.partition("#")
        linked = (path.parent / file).resolve() if file else path
        if not linked.exists():
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in anchors(linked):
            broken.append(f"{target}: no such heading")
    assert not broken, broken
