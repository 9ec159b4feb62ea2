import importlib.util
from pathlib import Path

import pytest

DEMO = Path(__file__).resolve().parents[1] / "examples" / "demo.py"


@pytest.fixture(scope="module")
def demo():
    found = importlib.util.spec_from_file_location("lumo_demo", DEMO)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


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
