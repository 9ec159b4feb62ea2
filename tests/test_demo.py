import importlib.util
import re
from pathlib import Path

import numpy as np
import pytest

from _lumo import adjacency, normalization

# native: the example's whole pipeline, run again and again, and its figures drawn with matplotlib; the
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


def test_demo_pipeline_finds_the_planted_structure(demo, capsys):
    demo.main(["--no-figure"])
    out = capsys.readouterr().out
    # The generated data plant one nested and one duplicate code; the groups differ on dimension 1.
    assert "Cost.Estimate is nested in Cost" in out
    assert "Prototyping and Testing are marked on exactly the same lines" in out
    assert "10 codes, 45 connections kept" in out
    assert "closest turn lag" in out


def test_demo_writes_its_figure(demo, tmp_path, capsys):
    pytest.importorskip("matplotlib", reason="the figure needs matplotlib, the example's optional dependency")
    target = tmp_path / "demo.png"
    demo.main(["--out", str(target)])
    assert target.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert str(target) in capsys.readouterr().out


def test_network_panels_draw_each_groups_mean_of_the_normalised_unit_networks(demo, findings, tmp_path,
                                                                              monkeypatch):
    pytest.importorskip("matplotlib", reason="the figure needs matplotlib, the example's optional dependency")
    drawn = {}
    draw_network = demo.draw_network

    def recording_draw_network(ax, names, weights, *style):
        drawn[ax] = (names, weights)
        draw_network(ax, names, weights, *style)

    monkeypatch.setattr(demo, "draw_network", recording_draw_network)
    demo.main(["--out", str(tmp_path / "demo.png")])
    # Each panel is known by its title: "novices: ...", "experts: ..." or "difference: ...".
    by_panel = {ax.get_title().split(":")[0]: drawing for ax, drawing in drawn.items()}

    # Recomputed here from the pooled counts, so that a panel showing the wrong group, unnormalised
    # counts or a difference of the wrong sign fails.
    networks = normalization.normalize_networks(findings.unit_counts)
    means = [networks[findings.unit_groups == g].mean(axis=0) for g in range(len(demo.GROUPS))]
    expected = dict(zip(demo.GROUPS, means), difference=means[0] - means[1])
    assert by_panel.keys() == expected.keys()
    for panel, weights in expected.items():
        names, drawn_weights = by_panel[panel]
        assert names == findings.names
        np.testing.assert_allclose(drawn_weights, weights, rtol=1e-12, atol=1e-15)


@pytest.mark.parametrize("n_codes", [2, 3, 10])
def test_each_edge_joins_the_two_codes_its_connection_is_named_after(demo, n_codes):
    names = [f"code{j}" for j in range(n_codes)]
    layout = demo.circle_layout(n_codes)
    node_at = {tuple(np.round(xy, 9)): name for xy, name in zip(layout, names)}
    assert len(node_at) == n_codes, "every code has a place of its own on the circle"
    drawn = [f"{node_at[tuple(np.round(a, 9))]} & {node_at[tuple(np.round(b, 9))]}"
             for a, b in demo.network_edges(layout)]
    assert drawn == adjacency.connection_names(names)


@pytest.mark.parametrize("connection, stronger_among", [
    ("Data & Client.Requests", "novices"),
    ("Performance.Parameters & Design.Reasoning", "experts"),
])
def test_difference_network_shows_the_planted_code_rates(demo, findings, connection, stronger_among):
    # The novices start out marking Data and Client.Requests most, the experts Performance.Parameters and
    # Design.Reasoning: these connections are among the largest differences, with the planted sign.
    l = adjacency.connection_names(findings.names).index(connection)
    sign = 1 if stronger_among == demo.GROUPS[0] else -1
    assert sign * findings.difference[l] > 0.5 * np.abs(findings.difference).max()


def test_documented_summary_is_what_the_demo_prints(demo, capsys):
    page = (ROOT / "docs" / "demo.md").read_text(encoding="utf-8")
    shown = re.search(r"^```text\n(.*?)^```$", page, re.S | re.M)[1]
    demo.main(["--no-figure"])
    assert shown.split("\nFigure written to")[0] == capsys.readouterr().out
