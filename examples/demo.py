"""Demonstration pipeline: two groups of units, coded lines over time, and what lumo finds in them.

The data are generated with a fixed seed: two groups of units, each unit contributing coded lines over
a number of turns, a dozen codes marked per line. The pipeline

1. flags nested and duplicate codes and merges them away (nesting),
2. turns every line into a connection vector over code pairs (adjacency),
3. pools the connection counts of each unit over a lookback window (door),
4. normalises the unit networks, averages them per group into the groups' mean networks, and projects
   them onto their first two principal directions (normalization),
5. compares the groups dimension by dimension with confidence intervals (modeling),
6. fits a curve to each group's mean point over the turns and compares the two curves (trajectory),

prints a short summary and writes a figure. Every number shown comes from the library's calls.
"""

import argparse
import os
import sys
from dataclasses import dataclass

import numpy as np

from _lumo import adjacency, door, modeling, nesting, normalization, trajectory

# The generator is shared with the partitioned corpus of scale_out.py; it lives beside this file, which
# is not on the path when the demonstration is loaded from elsewhere.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coded_lines import CODES, GROUPS, TURNS, generate_lines, nesting_findings  # noqa: E402

SEED = 2026
LOOKBACK = 4
# docs/demo.png is the figure the demonstration writes with its defaults: this resolution keeps that
# file small enough to sit in the documentation.
DPI = 100
GROUP_COLOURS = ("tab:blue", "tab:orange")


def merge_nested_codes(lines, names):
    """Drops every sub code of a nesting pair and the second code of every duplicate pair."""
    found = nesting.nesting_candidates(lines, threshold=0.95, min_rows=5)
    drop = {int(sub) for sub, _ in found.pairs} | {int(j) for _, j in found.duplicates}
    keep = [j for j in range(len(names)) if j not in drop]
    return found, lines[:, keep], [names[j] for j in keep]


def unit_networks(vectors, units, turns, lookback):
    """Pools each unit's connection vectors over a lookback window and sums them per unit and turn."""
    pooled = door.lookback_block(vectors, lookback_size=lookback, segment_ids=units)
    unit_ids = np.unique(units)
    per_unit = np.array([pooled[units == u].sum(axis=0) for u in unit_ids])
    per_turn = np.array([[pooled[(units == u) & (turns == t)].sum(axis=0) for t in range(TURNS)]
                         for u in unit_ids])
    return per_unit, per_turn


def principal_points(networks):
    """Unit points on the first two principal directions of the centred, normalised networks."""
    centred = modeling.center_points(networks)
    _, _, directions = np.linalg.svd(centred, full_matrices=False)
    # A singular vector's sign is the LAPACK build's choice: each direction is turned so that its largest
    # component is positive, and the printed summary is the same with every NumPy.
    largest = np.abs(directions).argmax(axis=1)
    directions = directions * np.sign(directions[np.arange(len(directions)), largest])[:, None]
    basis = directions[:2].T
    return centred @ basis, basis, networks.mean(axis=0)


def group_mean_networks(networks, unit_groups):
    """Each group's mean network (one row per group: its units' normalised networks averaged), and the
    first group's mean network minus the second's."""
    means = np.array([networks[unit_groups == g].mean(axis=0) for g in range(len(GROUPS))])
    return means, means[0] - means[1]


@dataclass
class Findings:
    found: object              # nesting.nesting_candidates' result on the generated lines
    names: list                # the codes kept once nested and duplicate codes are merged
    unit_counts: np.ndarray    # (units, connections) pooled connection counts of each unit
    unit_groups: np.ndarray    # (units,) the group index of each unit
    networks: np.ndarray       # (units, connections) the normalised unit networks
    mean_networks: np.ndarray  # (groups, connections) each group's mean network
    difference: np.ndarray     # (connections,) the first group's mean network minus the second's
    points: np.ndarray         # (units, 2) unit points on the first two principal directions
    stats: object              # modeling.group_stats of the unit points, first group vs second
    ci: list                   # per group: modeling.mean_ci of its unit points
    mean_points: list          # per group: (turns, 2) its mean point at each turn
    fits: list                 # per group: trajectory.fit_poly's dict
    curves: list               # per group: (101, 2) its fitted curve on an even grid
    distances: dict            # the curves' integrated distance, and the lagged one with its lag
    turn_lag: dict             # trajectory.sweep_signed_turn_lags of the mean points
    shape_agreement: float     # trajectory.dist_dist_correlation of the mean points


def compare_trajectories(mean_points):
    """Fits a curve to each group's mean points and measures how far apart the two curves run."""
    fits = [trajectory.fit_poly(p, max_degree=3) for p in mean_points]
    grid = np.linspace(0.0, 1.0, 101)
    curves = [trajectory.eval_curve(f["coeffs_x"], f["coeffs_y"], grid) for f in fits]
    pair = (fits[0]["coeffs_x"], fits[0]["coeffs_y"], fits[1]["coeffs_x"], fits[1]["coeffs_y"])
    lag = 1.0 / (TURNS - 1)  # one turn, on the curves' parameter running from 0 to 1
    distances = {"integrated": trajectory.integrated_distance(*pair), "lag": lag,
                 "lagged": trajectory.lagged_distance(*pair, lag)}
    turn_times = np.arange(TURNS, dtype=float)
    turn_lag = trajectory.sweep_signed_turn_lags(mean_points[0], mean_points[1], turn_times, turn_times,
                                                 max_lag=3)
    return fits, curves, distances, turn_lag, trajectory.dist_dist_correlation(mean_points[0], mean_points[1])


def analyse(seed=SEED):
    """Runs the whole pipeline on the lines generated with `seed`."""
    lines, units, groups, turns = generate_lines(np.random.default_rng(seed))
    found, merged, names = merge_nested_codes(lines, CODES)

    vectors = np.array([adjacency.code_connections(line) for line in merged])
    per_unit, per_turn = unit_networks(vectors, units, turns, lookback=LOOKBACK)
    networks = normalization.normalize_networks(per_unit)
    unit_groups = np.array([groups[units == u][0] for u in np.unique(units)])
    mean_networks, difference = group_mean_networks(networks, unit_groups)

    points, basis, centre = principal_points(networks)
    stats = modeling.group_stats(points[unit_groups == 0], points[unit_groups == 1])
    ci = [modeling.mean_ci(points[unit_groups == g]) for g in range(len(GROUPS))]

    # Each group's mean point per turn, in the same principal directions as the unit points.
    turn_networks = [normalization.normalize_networks(per_turn[unit_groups == g].sum(axis=0))
                     for g in range(len(GROUPS))]
    mean_points = [(group_turns - centre) @ basis for group_turns in turn_networks]
    fits, curves, distances, turn_lag, shape_agreement = compare_trajectories(mean_points)
    return Findings(found=found, names=names, unit_counts=per_unit, unit_groups=unit_groups,
                    networks=networks, mean_networks=mean_networks, difference=difference, points=points,
                    stats=stats, ci=ci, mean_points=mean_points, fits=fits, curves=curves,
                    distances=distances, turn_lag=turn_lag, shape_agreement=shape_agreement)


# ---------------------------------------------------------------------------------------------------
# The summary


def summarise_codes(findings):
    found = findings.found
    print(f"Codes: {len(CODES)} marked; nesting flagged "
          f"{len(found.pairs)} nested pair(s) and {len(found.duplicates)} duplicate pair(s):")
    for line in nesting_findings(found, CODES):
        print(f"  {line}")
    print(f"  -> {len(findings.names)} codes, {adjacency.n_connections(len(findings.names))} connections kept")


def summarise_networks(findings, top=3):
    """The strongest connections of each group's mean network, and where the two differ most."""
    names = adjacency.connection_names(findings.names)
    print(f"Mean networks (normalised unit networks averaged per group), the {top} strongest connections:")
    for group, weights in zip(GROUPS, findings.mean_networks):
        for rank, l in enumerate(np.argsort(-weights, kind="stable")[:top]):
            print(f"  {group if rank == 0 else '':<9} {weights[l]:6.3f}  {names[l]}")
    print(f"  {GROUPS[0]} - {GROUPS[1]}, the {top} largest differences:")
    difference = findings.difference
    for l in np.argsort(-np.abs(difference), kind="stable")[:top]:
        print(f"  {'':<9} {difference[l]:+6.3f}  {names[l]}")


def summarise_groups(findings):
    stats, ci = findings.stats, findings.ci
    print(f"Group comparison on unit points ({stats.n1} {GROUPS[0]} vs {stats.n2} {GROUPS[1]}):")
    print("  dim   mean 1   mean 2   95% CI 1            95% CI 2             Welch t     p(t)  "
          "  U      p(U)")
    for d in range(len(stats.t)):
        print(f"  {d + 1:>3} {stats.means[0, d]:8.3f} {stats.means[1, d]:8.3f}   "
              f"[{ci[0][d, 1]:6.3f}, {ci[0][d, 2]:6.3f}]    [{ci[1][d, 1]:6.3f}, {ci[1][d, 2]:6.3f}]   "
              f"{stats.t[d]:8.3f} {stats.pvalue_t[d]:8.2g} {stats.U[d]:5.0f} {stats.pvalue_u[d]:8.2g}")


def summarise_trajectories(findings):
    distances, lag = findings.distances, findings.turn_lag
    print("Trajectories of the group means over the turns:")
    for group, fit in zip(GROUPS, findings.fits):
        print(f"  {group}: degree {fit['degree']} curve (leave-one-out error {fit['cv_error']:.4f})")
    print(f"  mean distance between the curves: {distances['integrated']:.4f}")
    print(f"  {GROUPS[0]} trail {GROUPS[1]} by lag {distances['lag']:.2f}: mean distance "
          f"{distances['lagged']:.4f}")
    print(f"  closest turn lag: {lag['best_lag']} turns (mean distance {lag['min_mean_distance']:.4f})")
    print("  agreement of the two groups' trajectory shapes (distance correlation): "
          f"{findings.shape_agreement:.3f}")


def summarise(findings):
    summarise_codes(findings)
    for part in (summarise_networks, summarise_groups, summarise_trajectories):
        print()
        part(findings)


# ---------------------------------------------------------------------------------------------------
# The figure


def import_pyplot():
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("The figure needs matplotlib: pip install matplotlib (or run 'bash run.sh demo', "
                 "which installs it).")
    return plt


def circle_layout(n):
    """Node positions on the unit circle: the first code at the top, the others clockwise."""
    angles = np.pi / 2 - 2 * np.pi * np.arange(n) / n
    return np.column_stack([np.cos(angles), np.sin(angles)])


def network_edges(layout):
    """The two end points of every connection, in the connection order of the vectors: (k, 2, 2)."""
    rows, cols = adjacency.connection_indices(len(layout))
    return np.stack([layout[rows], layout[cols]], axis=1)


def edge_style(weights, scale, colours):
    """The RGBA colour and line width of each connection: colours[0] where the weight is positive,
    colours[1] where it is negative, width and opacity rising linearly with |weight| / scale from a faint
    hairline at 0, so that weak connections fade into the background instead of cluttering the circle."""
    from matplotlib.colors import to_rgba

    share = np.clip(np.abs(weights) / scale, 0.0, 1.0)
    rgba = np.array([to_rgba(colours[0] if w >= 0 else colours[1], 0.06 + 0.84 * s)
                     for w, s in zip(weights, share)])
    return rgba, 0.4 + 7.0 * share


def draw_network(ax, names, weights, scale, colours):
    """Codes on a circle and every connection a line between its two codes, styled by edge_style."""
    from matplotlib.collections import LineCollection

    layout = circle_layout(len(names))
    rgba, widths = edge_style(weights, scale, colours)
    strongest_last = np.argsort(np.abs(weights), kind="stable")  # strong lines lie over weak ones
    ax.add_collection(LineCollection(network_edges(layout)[strongest_last], colors=rgba[strongest_last],
                                     linewidths=widths[strongest_last], capstyle="round", zorder=1))
    ax.scatter(layout[:, 0], layout[:, 1], s=60, color="white", edgecolor="0.25", linewidth=1.2, zorder=2)
    for (x, y), name in zip(layout, names):
        # Each label starts just outside its node and runs away from the circle, so none crosses a line.
        ha = "center" if abs(x) < 0.2 else ("left" if x > 0 else "right")
        va = "center" if abs(y) < 0.2 else ("bottom" if y > 0 else "top")
        ax.text(1.1 * x, 1.1 * y, name, ha=ha, va=va, fontsize=9)
    # Room for the longest names beside the circle.
    ax.set_xlim(-1.9, 1.9)
    ax.set_ylim(-1.35, 1.35)
    ax.set_aspect("equal")
    ax.axis("off")


def key_weights(scale, signed):
    """A few round weights up to `scale` for a legend; if `signed`, also their negatives, so that the key
    runs from the strongest positive to the strongest negative."""
    from matplotlib.ticker import MaxNLocator

    steps = [v for v in MaxNLocator(nbins=4, steps=[1, 2, 5, 10]).tick_values(0.0, scale) if 0 < v <= scale]
    return steps[::-1] + [-v for v in steps] if signed else steps


def weight_key(ax, scale, colours, title):
    """A legend below a network panel: a sample line for a few round weights, styled as draw_network
    styles a connection of that weight."""
    from matplotlib.lines import Line2D

    signed = colours[0] != colours[1]
    weights = np.array(key_weights(scale, signed))
    rgba, widths = edge_style(weights, scale, colours)
    labels = [f"{w:+.2g}".replace("-", "−") if signed else f"{w:.2g}" for w in weights]
    handles = [Line2D([], [], color=c, linewidth=lw, solid_capstyle="round", label=label)
               for c, lw, label in zip(rgba, widths, labels)]
    ax.legend(handles=handles, title=title, loc="upper center", bbox_to_anchor=(0.5, 0.0), ncol=len(handles),
              fontsize=8, title_fontsize=8.5, frameon=False, handlelength=2.2, columnspacing=1.2)


def draw_network_panels(axes, findings):
    """Each group's mean network, then their difference. Both groups share one scale so that their lines
    compare directly; the difference, smaller on most connections, gets a scale of its own."""
    group_scale = findings.mean_networks.max()
    for g, (ax, group) in enumerate(zip(axes, GROUPS)):
        colours = (GROUP_COLOURS[g], GROUP_COLOURS[g])
        draw_network(ax, findings.names, findings.mean_networks[g], group_scale, colours)
        ax.set_title(f"{group}: mean network of {np.sum(findings.unit_groups == g)} units")
        weight_key(ax, group_scale, colours, "mean connection weight (same scale in both groups)")
    difference_scale = np.abs(findings.difference).max()
    draw_network(axes[2], findings.names, findings.difference, difference_scale, GROUP_COLOURS)
    axes[2].set_title(f"difference: {GROUPS[0]} minus {GROUPS[1]}")
    weight_key(axes[2], difference_scale, GROUP_COLOURS,
               f"stronger among {GROUPS[0]} (+) or among {GROUPS[1]} (−)")


def draw_unit_points(ax, findings):
    for g, group in enumerate(GROUPS):
        mine = findings.points[findings.unit_groups == g]
        ax.scatter(mine[:, 0], mine[:, 1], s=25, alpha=0.6, color=GROUP_COLOURS[g], label=f"{group} units")
        mean, lo, hi = findings.ci[g][:, 0], findings.ci[g][:, 1], findings.ci[g][:, 2]
        ax.errorbar(mean[0], mean[1], xerr=[[mean[0] - lo[0]], [hi[0] - mean[0]]],
                    yerr=[[mean[1] - lo[1]], [hi[1] - mean[1]]], fmt="s", ms=9, capsize=5,
                    color=GROUP_COLOURS[g], markeredgecolor="black", label=f"{group} mean, 95% CI")
    ax.axhline(0, color="grey", lw=0.5)
    ax.axvline(0, color="grey", lw=0.5)
    ax.set_title("Unit points on the first two principal directions")
    ax.set_xlabel("dimension 1")
    ax.set_ylabel("dimension 2")
    ax.legend(loc="best", fontsize=8)


def draw_trajectories(ax, findings):
    for g, group in enumerate(GROUPS):
        curve, points = findings.curves[g], findings.mean_points[g]
        ax.plot(curve[:, 0], curve[:, 1], color=GROUP_COLOURS[g],
                label=f"{group}: fitted degree-{findings.fits[g]['degree']} curve")
        ax.scatter(points[:, 0], points[:, 1], color=GROUP_COLOURS[g], edgecolor="black", zorder=3,
                   label=f"{group}: mean point per turn")
        ax.annotate("turn 1", points[0], textcoords="offset points", xytext=(5, 5), fontsize=8)
        ax.annotate(f"turn {TURNS}", points[-1], textcoords="offset points", xytext=(5, 5), fontsize=8)
    ax.set_title("Group mean trajectories over the turns")
    ax.set_xlabel("dimension 1")
    ax.set_ylabel("dimension 2")
    ax.legend(loc="best", fontsize=8)


def draw(path, findings):
    """The networks on top, since they are read first; below them the unit points and the trajectories."""
    plt = import_pyplot()
    fig = plt.figure(figsize=(16, 10))
    grid = fig.add_gridspec(2, 6, height_ratios=(3.9, 5))
    draw_network_panels([fig.add_subplot(grid[0, 2 * k:2 * k + 2]) for k in range(3)], findings)
    draw_unit_points(fig.add_subplot(grid[1, :3]), findings)
    draw_trajectories(fig.add_subplot(grid[1, 3:]), findings)
    fig.tight_layout()
    fig.savefig(path, dpi=DPI)
    plt.close(fig)


def shown_path(path):
    """The path as one would type it: relative to the working directory when it lies below it, so that
    the demonstration prints the same text wherever the repository is."""
    relative = os.path.relpath(os.path.abspath(path))
    return path if relative.startswith(os.pardir) else relative


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "out", "demo.png"),
                        help="where to write the figure (PNG); docs/demo.png is the one written with the "
                             "default seed")
    parser.add_argument("--seed", type=int, default=SEED)
    parser.add_argument("--no-figure", action="store_true", help="print the summary only")
    args = parser.parse_args(argv)

    findings = analyse(args.seed)
    summarise(findings)
    if args.no_figure:
        return
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    draw(args.out, findings)
    print(f"\nFigure written to {shown_path(args.out)}")


if __name__ == "__main__":
    main()
