"""Demonstration pipeline: two groups of units, coded lines over time, and what lumo finds in them.

The data are generated with a fixed seed: two groups of units, each unit contributing coded lines over
a number of turns, a dozen codes marked per line. The pipeline

1. flags nested and duplicate codes and merges them away (nesting),
2. turns every line into a connection vector over code pairs (adjacency),
3. pools the connection counts of each unit over a lookback window (door),
4. normalises the unit networks and projects them onto their first two principal directions (normalization),
5. compares the groups dimension by dimension with confidence intervals (modeling),
6. fits a curve to each group's mean point over the turns and compares the two curves (trajectory),

prints a short summary and writes a figure. Every number shown comes from the library's calls.
"""

import argparse
import os
import sys

import numpy as np

from _lumo import adjacency, door, modeling, nesting, normalization, trajectory

# The generator is shared with the partitioned corpus of scale_out.py; it lives beside this file, which
# is not on the path when the demonstration is loaded from elsewhere.
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from coded_lines import CODES, GROUPS, TURNS, generate_lines, nesting_findings  # noqa: E402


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
    basis = directions[:2].T
    return centred @ basis, basis, networks.mean(axis=0)


def summarise(found, names_before, names_after, stats, ci, fits, distances, lag, shape_agreement):
    print(f"Codes: {len(names_before)} marked; nesting flagged "
          f"{len(found.pairs)} nested pair(s) and {len(found.duplicates)} duplicate pair(s):")
    for line in nesting_findings(found, names_before):
        print(f"  {line}")
    print(f"  -> {len(names_after)} codes, {adjacency.n_connections(len(names_after))} connections kept")
    print()
    print(f"Group comparison on unit points ({stats.n1} {GROUPS[0]} vs {stats.n2} {GROUPS[1]}):")
    print("  dim   mean 1   mean 2   95% CI 1            95% CI 2             Welch t     p(t)  "
          "  U      p(U)")
    for d in range(len(stats.t)):
        print(f"  {d + 1:>3} {stats.means[0, d]:8.3f} {stats.means[1, d]:8.3f}   "
              f"[{ci[0][d, 1]:6.3f}, {ci[0][d, 2]:6.3f}]    [{ci[1][d, 1]:6.3f}, {ci[1][d, 2]:6.3f}]   "
              f"{stats.t[d]:8.3f} {stats.pvalue_t[d]:8.2g} {stats.U[d]:5.0f} {stats.pvalue_u[d]:8.2g}")
    print()
    print("Trajectories of the group means over the turns:")
    for group, fit in zip(GROUPS, fits):
        print(f"  {group}: degree {fit['degree']} curve (leave-one-out error {fit['cv_error']:.4f})")
    print(f"  mean distance between the curves: {distances['integrated']:.4f}")
    print(f"  {GROUPS[0]} trail {GROUPS[1]} by lag {distances['lag']:.2f}: mean distance "
          f"{distances['lagged']:.4f}")
    print(f"  closest turn lag: {lag['best_lag']} turns (mean distance {lag['min_mean_distance']:.4f})")
    print(f"  agreement of the two groups' trajectory shapes (distance correlation): {shape_agreement:.3f}")


def draw(path, points, groups, ci, mean_points, fits, grid_curves):
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("The figure needs matplotlib: pip install matplotlib (or run 'bash run.sh demo', "
                 "which installs it).")

    colours = ("tab:blue", "tab:orange")
    fig, (left, right) = plt.subplots(1, 2, figsize=(12, 5.5))
    for g, group in enumerate(GROUPS):
        mine = points[groups == g]
        left.scatter(mine[:, 0], mine[:, 1], s=25, alpha=0.6, color=colours[g], label=f"{group} units")
        mean, lo, hi = ci[g][:, 0], ci[g][:, 1], ci[g][:, 2]
        left.errorbar(mean[0], mean[1], xerr=[[mean[0] - lo[0]], [hi[0] - mean[0]]],
                      yerr=[[mean[1] - lo[1]], [hi[1] - mean[1]]], fmt="s", ms=9, capsize=5,
                      color=colours[g], markeredgecolor="black", label=f"{group} mean, 95% CI")
    left.axhline(0, color="grey", lw=0.5)
    left.axvline(0, color="grey", lw=0.5)
    left.set_title("Unit points on the first two principal directions")
    left.set_xlabel("dimension 1")
    left.set_ylabel("dimension 2")
    left.legend(loc="best", fontsize=8)

    for g, group in enumerate(GROUPS):
        right.plot(grid_curves[g][:, 0], grid_curves[g][:, 1], color=colours[g],
                   label=f"{group}: fitted degree-{fits[g]['degree']} curve")
        right.scatter(mean_points[g][:, 0], mean_points[g][:, 1], color=colours[g], edgecolor="black",
                      zorder=3, label=f"{group}: mean point per turn")
        right.annotate("turn 1", mean_points[g][0], textcoords="offset points", xytext=(5, 5), fontsize=8)
        right.annotate(f"turn {TURNS}", mean_points[g][-1], textcoords="offset points", xytext=(5, 5),
                       fontsize=8)
    right.set_title("Group mean trajectories over the turns")
    right.set_xlabel("dimension 1")
    right.set_ylabel("dimension 2")
    right.legend(loc="best", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=120)
    plt.close(fig)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "out", "demo.png"),
                        help="where to write the figure (PNG)")
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--no-figure", action="store_true", help="print the summary only")
    args = parser.parse_args(argv)

    rng = np.random.default_rng(args.seed)
    lines, units, groups, turns = generate_lines(rng)
    found, merged, names = merge_nested_codes(lines, CODES)

    vectors = np.array([adjacency.code_connections(line) for line in merged])
    per_unit, per_turn = unit_networks(vectors, units, turns, lookback=4)
    networks = normalization.normalize_networks(per_unit)

    points, basis, centre = principal_points(networks)
    unit_groups = np.array([groups[units == u][0] for u in np.unique(units)])
    stats = modeling.group_stats(points[unit_groups == 0], points[unit_groups == 1])
    ci = [modeling.mean_ci(points[unit_groups == g]) for g in range(len(GROUPS))]

    # Each group's mean point per turn, in the same principal directions.
    mean_points = []
    for g in range(len(GROUPS)):
        turn_networks = per_turn[unit_groups == g].sum(axis=0)
        mean_points.append((normalization.normalize_networks(turn_networks) - centre) @ basis)
    fits = [trajectory.fit_poly(p, max_degree=3) for p in mean_points]
    grid = np.linspace(0.0, 1.0, 101)
    grid_curves = [trajectory.eval_curve(f["coeffs_x"], f["coeffs_y"], grid) for f in fits]
    lag = 1.0 / (TURNS - 1)
    distances = {
        "integrated": trajectory.integrated_distance(fits[0]["coeffs_x"], fits[0]["coeffs_y"],
                                                     fits[1]["coeffs_x"], fits[1]["coeffs_y"]),
        "lag": lag,
        "lagged": trajectory.lagged_distance(fits[0]["coeffs_x"], fits[0]["coeffs_y"],
                                             fits[1]["coeffs_x"], fits[1]["coeffs_y"], lag),
    }
    turn_times = np.arange(TURNS, dtype=float)
    turn_lag = trajectory.sweep_signed_turn_lags(mean_points[0], mean_points[1], turn_times, turn_times,
                                                 max_lag=3)
    shape_agreement = trajectory.dist_dist_correlation(mean_points[0], mean_points[1])

    summarise(found, CODES, names, stats, ci, fits, distances, turn_lag, shape_agreement)
    if args.no_figure:
        return
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    draw(args.out, points, unit_groups, ci, mean_points, fits, grid_curves)
    print(f"\nFigure written to {args.out}")


if __name__ == "__main__":
    main()
