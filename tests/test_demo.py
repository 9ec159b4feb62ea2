import importlib.util
import re
from pathlib import Path

import pytest

# native: the example's whole pipeline, run again and again, and its figure drawn with matplotlib; the
# functions it calls are checked under emulation by their own tests.
pytestmark = pytest.mark.native

ROOT = Path(__file__).resolve().parents[1]
DEMO = ROOT / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    found = importlib.util.spec_from_file_location("lumo_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


@pytest.fixture(scope="module")
def findings(demo):
    return demo.analyse()


def test_demo_finds_the_planted_structure(demo, capsys):
    demo.main(["--no-figure"])
    out = capsys.readouterr().out
    # The example table plants one nested and one duplicate code; the groups differ on dimension 1.
    assert "Cost.Estimate is nested in Cost" in out
    assert "Testing is a duplicate of Prototyping" in out
    assert "10 codes, 45 connections kept" in out
    assert "closest turn lag" in out


def test_groups_lie_apart_on_the_first_dimension_only(findings):
    stats = findings["groups"]
    assert stats.loc["dim 1", ("p_t", "")] < 1e-6 and stats.loc["dim 2", ("p_t", "")] > 0.05


def test_demo_writes_its_figure(demo, tmp_path, capsys):
    pytest.importorskip("matplotlib", reason="the figure needs matplotlib, the plot extra")
    target = tmp_path / "demo.png"
    demo.main(["--out", str(target)])
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert str(target) in capsys.readouterr().out


@pytest.mark.parametrize("connection, stronger_among", [
    ("Data & Client.Requests", "novices"),
    ("Performance.Parameters & Design.Reasoning", "experts"),
])
def test_difference_network_shows_the_planted_code_rates(demo, findings, connection, stronger_among):
    # The novices start out marking Data and Client.Requests most, the experts Performance.Parameters and
    # Design.Reasoning: these connections are among the largest differences, with the planted sign.
    means = findings["acc"].mean_networks()
    difference = means.loc[demo.GROUPS[0]] - means.loc[demo.GROUPS[1]]
    sign = 1 if stronger_among == demo.GROUPS[0] else -1
    assert sign * difference[connection] > 0.5 * difference.abs().max()


def test_documented_summary_is_what_the_demo_prints(demo, capsys):
    page = (ROOT / "docs" / "demo.md").read_text(encoding="utf-8")
    shown = re.search(r"^```text\n(.*?)^```$", page, re.S | re.M)[1]
    demo.main(["--no-figure"])
    assert shown.split("\nFigure written to")[0] == capsys.readouterr().out
