"""Draws docs/models.png: the three window models on one small conversation.

Five lines by two speakers; the window of the last line (window=3) holds lines 3 to 5. Beside the lines,
the connections that the last line adds to its speaker's network under each model, as
lumo_networks.accumulate counts them (the figure draws what the package computes, not a copy of it).

    .venv/bin/python examples/models_figure.py [--out docs/models.png]
"""

import argparse
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt
import pandas as pd
from matplotlib.patches import FancyBboxPatch

import lumo_networks as ln

CODES = ["Cost", "Design", "Testing"]
LINES = pd.DataFrame({"speaker": ["Ana", "Ben", "Ben", "Ana", "Ben"], "chat": 1,
                      "Cost": [1, 0, 0, 0, 1], "Design": [0, 1, 1, 1, 0], "Testing": [1, 1, 0, 1, 0]})
WINDOW = 3
MODELS = {"context": "both in the window,\none of them on the line",
          "window": "both anywhere\nin the window",
          "line": "both on one line\nof the window"}


def added_by_last_line(model):
    """The counts that the last line adds to its speaker's network: the speaker's counts with and without it."""
    def counts(table):
        acc = ln.accumulate(table, codes=CODES, units="speaker", conversations="chat", window=WINDOW, model=model)
        return acc.counts.loc["Ben"]

    return counts(LINES) - counts(LINES.iloc[:-1])


def draw_lines(ax):
    for i, row in LINES.iterrows():
        y = len(LINES) - i
        ax.text(-0.7, y, f"line {i + 1}  {row['speaker']}", ha="right", va="center", fontsize=9)
        for j, code in enumerate(CODES):
            present = row[code] > 0
            ax.scatter(j, y, s=140, color="0.2" if present else "white", edgecolor="0.5", zorder=3)
    for j, code in enumerate(CODES):
        ax.text(j, len(LINES) + 0.8, code, ha="center", va="bottom", fontsize=9)
    # The window: the last WINDOW lines, the last one included; the last line itself in orange.
    ax.add_patch(FancyBboxPatch((-0.45, 0.55), len(CODES) - 0.1, WINDOW - 0.1, boxstyle="round,pad=0.05",
                                facecolor="tab:blue", alpha=0.12, edgecolor="tab:blue"))
    ax.add_patch(FancyBboxPatch((-0.45, 0.6), len(CODES) - 0.1, 0.8, boxstyle="round,pad=0.03",
                                facecolor="none", edgecolor="tab:orange", linewidth=2))
    ax.text(len(CODES) - 0.2, 0.5 + WINDOW / 2, f"window of\nline {len(LINES)}\n(window={WINDOW})",
            ha="left", va="center", fontsize=8, color="tab:blue")
    ax.set_xlim(-3.2, len(CODES) + 1.2)
    ax.set_ylim(0, len(LINES) + 1.6)
    ax.set_title(f"A conversation; line {len(LINES)} (orange) and its window (blue)", fontsize=10)
    ax.axis("off")


def draw_model(ax, model):
    corners = {"Cost": (0.0, 1.0), "Design": (-0.87, -0.5), "Testing": (0.87, -0.5)}
    added = added_by_last_line(model)
    for name, weight in added.items():
        a, b = (code for code in CODES if code in name.split(" & "))
        (xa, ya), (xb, yb) = corners[a], corners[b]
        ax.plot([xa, xb], [ya, yb], color="tab:orange" if weight else "0.85", linewidth=3 if weight else 1,
                linestyle="-" if weight else ":", zorder=1)
    for code, (x, y) in corners.items():
        ax.scatter(x, y, s=120, color="white", edgecolor="0.3", zorder=2)
        ax.text(x, y + (0.18 if y > 0 else -0.2), code, ha="center", va="bottom" if y > 0 else "top", fontsize=9)
    counted = "\n".join(name for name, weight in added.items() if weight) or "nothing"
    ax.set_title(f'model="{model}"\n{MODELS[model]}', fontsize=10)
    ax.text(0, -1.2, f"line 5 adds to Ben's network:\n{counted}", ha="center", va="top", fontsize=8)
    ax.set_xlim(-1.4, 1.4)
    ax.set_ylim(-2.2, 1.45)
    ax.set_aspect("equal")
    ax.axis("off")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=str(Path(__file__).resolve().parents[1] / "docs" / "models.png"))
    args = parser.parse_args(argv)
    fig = plt.figure(figsize=(12, 4.4), layout="constrained")
    grid = fig.add_gridspec(1, 5, width_ratios=(2.2, 0.1, 1, 1, 1))
    draw_lines(fig.add_subplot(grid[0, 0]))
    for k, model in enumerate(MODELS):
        draw_model(fig.add_subplot(grid[0, 2 + k]), model)
    fig.savefig(args.out, dpi=110)
    plt.close(fig)
    print(f"wrote {args.out}")


if __name__ == "__main__":
    main()
