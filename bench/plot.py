"""The figure of a run (bench.py --plot): every case's speed-up over its fastest competitor and the bulk kernels'
time over a copy of their input. Needs matplotlib (the plot extra), imported only to draw."""

import sys

import numpy as np

# stack in one call: there the fixed cost of a call decides, so the figure sets them apart.
PER_CALL_MARKS = ("one call", "one vector per")


def called_per_item(entry):
    return any(mark in entry["case"] or mark in entry["unit"] for mark in PER_CALL_MARKS)


def plot(report, path):
    """One figure of a run: every case's speed-up over its fastest competitor (log scale, the "one call
    per ..." cases in a panel of their own) and, beside them, the bulk kernels' time over a copy of their
    input. Needs matplotlib (the plot extra)."""
    try:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("--plot needs matplotlib: .venv/bin/python -m pip install '.[plot]'")

    whole = [e for e in report["cases"] if not called_per_item(e)]
    items = [e for e in report["cases"] if called_per_item(e)]
    bulk = [e for e in report["cases"] if e.get("copy")]
    left = [("One call for the whole input", whole),
            ("One call per line, unit, pair or trajectory, against one call for all", items)]
    left = [(title, entries) for title, entries in left if entries]
    # Laid out in inches: a bar per 0.25 in, and room above and below each panel for its title and axis.
    bar, top, gap = 0.25, 0.8, 1.1
    width, height = 14.0, top + sum(len(entries) * bar + gap for _, entries in left)

    def panel(x0, x1, y, rows):
        """Axes from x0 to x1 (fractions of the width) whose top is y inches below the figure's top."""
        return fig.add_axes((x0, 1 - (y + rows * bar) / height, x1 - x0, rows * bar / height))

    fig = plt.figure(figsize=(width, height))
    speedups = [e["speedup"] for e in whole + items]
    low, high = min(speedups + [0.5]) / 1.5, max(speedups + [2.0]) * 1.7
    ticks = [t for t in (0.1, 0.2, 0.5, 1, 2, 5, 10, 20, 50, 100) if low <= t <= high]

    def bars(ax, entries, values, labels, colours):
        y = np.arange(len(entries))
        ax.barh(y, values, color=colours, height=0.7)
        ax.axvline(1, color="black", lw=1)
        for yi, v in zip(y, values):
            ax.annotate(f"{v:.2f}x", (v, yi), xytext=(3, 0), textcoords="offset points", va="center", fontsize=8)
        ax.set_yticks(y, labels, fontsize=8)
        ax.set_ylim(len(entries) - 0.5, -0.5)
        ax.grid(axis="x", alpha=0.3)

    y = top
    for title, entries in left:
        ax = panel(0.25, 0.58, y, len(entries))
        y += len(entries) * bar + gap
        values = np.array([e["speedup"] for e in entries])
        labels = [e["case"].replace(", one call per unit", "").replace(": one call per unit", "") for e in entries]
        bars(ax, entries, values, labels, np.where(values >= 1, "tab:blue", "tab:orange"))
        ax.set_xscale("log")
        ax.set_xlim(low, high)
        ax.set_xticks(ticks, [f"{t:g}x" for t in ticks])
        ax.minorticks_off()
        ax.set_title(title, fontsize=10, loc="left")
        ax.set_xlabel("speed-up over the fastest competitor, both on one thread\n(log scale; "
                      "right of 1x _lumo is faster)", fontsize=9)
    if bulk:
        ax = panel(0.81, 0.97, top, len(bulk))
        values = np.array([e["lumo"] / e["copy"] for e in bulk])
        bars(ax, bulk, values, [e["case"].split(".", 1)[1] for e in bulk], "tab:green")
        # Log scale too: a kernel at the floor and one that re-reads its input a hundred times both read.
        ax.set_xscale("log")
        ax.set_xlim(min(0.5, values.min() / 1.5), max(2.0, values.max() * 2.5))
        bulk_ticks = [t for t in (1, 2, 10, 100, 1000) if t <= values.max() * 2.5]
        ax.set_xticks(bulk_ticks, [f"{t:g}x" for t in bulk_ticks])
        ax.minorticks_off()
        ax.set_title("Bulk kernels: time over a copy of the input", fontsize=10, loc="right")
        ax.set_xlabel("_lumo's time / numpy.copy's time\n(1x: the floor that memory traffic sets)", fontsize=9)
    fig.text(0.64, 1 - (top + len(bulk) * bar + 1.6) / height,
             "Blue: _lumo is faster than every competitor; orange: slower.\n"
             "The lower panel calls _lumo once per line, unit, pair or\n"
             "trajectory against one NumPy call over the whole stack:\n"
             "there the fixed cost of a call and of each fresh result\n"
             "decides, not the computation.", fontsize=9, va="top")
    m = report["machine"]
    fig.suptitle(f"_lumo against NumPy/SciPy on {m['cpu']}, {m['cores']} cores, NumPy {m['numpy']}: one run "
                 "(figures move 10-30 % between runs)", fontsize=11, y=1 - 0.25 / height)
    fig.savefig(path, dpi=72)
    plt.close(fig)
