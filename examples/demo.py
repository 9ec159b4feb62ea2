"""Demonstration: two groups of speakers, coded lines over time, and what lumo_networks finds in them.

The example table (lumo_networks.example_table) holds the coded lines of 24 speakers, novices and experts,
in conversations of three, over eight turns, with planted structure. The demonstration

1. reports nested and duplicate codes and merges them away,
2. accumulates each speaker's network: every line linked to its recent context (a window of four lines),
3. places the speakers in a space of the first two principal directions of their networks, with node
   positions for the codes,
4. compares the groups dimension by dimension,
5. follows each group's network through the turns and compares the two trajectories,

prints a short summary and draws a figure.
"""

import argparse
import os
import sys

import pandas as pd

import lumo_networks as ln

SEED = 2026
WINDOW = 4
GROUPS = ("novices", "experts")
# docs/demo.png is the figure the demonstration writes with its defaults: this resolution keeps that
# file small enough to sit in the documentation.
DPI = 100


def analyse(seed=SEED):
    """The whole analysis of the example table drawn with `seed`, as a dict of its results."""
    table = ln.example_table(seed)
    report = ln.nesting_report(table, ln.EXAMPLE_CODES)
    merged, codes = ln.merge_codes(table, ln.EXAMPLE_CODES, report)
    acc = ln.accumulate(merged, codes=codes, units="speaker", conversations="conversation", groups="group",
                        time="turn", window=WINDOW)
    space = ln.Space(n_dims=2).fit(acc)
    return {"report": report, "codes": codes, "acc": acc, "space": space,
            "groups": ln.compare_groups(space.points_, acc.groups, between=GROUPS),
            "connections": ln.compare_connections(acc, between=GROUPS),
            "trajectories": ln.trajectories(acc, space, between=GROUPS)}


def summarise_codes(found):
    report = found["report"]
    print(f"Codes: {len(ln.EXAMPLE_CODES)} marked; the nesting report:")
    for row in report.itertuples(index=False):
        print(f"  {row.code} is {'a ' if row.relation.startswith('duplicate') else ''}{row.relation} {row.other} "
              f"({row.share:.0%} of its lines)")
    kept = len(found["codes"])
    print(f"  -> merged: {kept} codes, {ln.adjacency.n_connections(kept)} connections kept")


def summarise_networks(found, top=3):
    """The strongest connections of each group's mean network, and the connections that differ most."""
    means = found["acc"].mean_networks()
    print(f"Mean networks (normalised speaker networks averaged per group), the {top} strongest connections:")
    for group in GROUPS:
        for rank, (name, weight) in enumerate(means.loc[group].nlargest(top).items()):
            print(f"  {group if rank == 0 else '':<9} {weight:6.3f}  {name}")
    table = found["connections"]
    difference = table["mean"][GROUPS[0]] - table["mean"][GROUPS[1]]
    print(f"  {GROUPS[0]} - {GROUPS[1]}, the {top} largest differences (Welch t, Holm-adjusted p):")
    for name in difference.abs().nlargest(top).index:
        print(f"  {'':<9} {difference[name]:+6.3f}  {name}  (t {table['t'][name]:.2f}, "
              f"p {table['p_t_holm'][name]:.2g})")


def summarise_groups(found):
    stats = found["groups"]
    a, b = GROUPS
    print(f"Group comparison on the speakers' points ({stats['n'][a].iloc[0]} {a} vs {stats['n'][b].iloc[0]} "
          f"{b}, on the first two principal directions):")
    print(f"  {'':6} {'mean ' + a:>13} {'mean ' + b:>13}   95% CI {a:<13} 95% CI {b:<13}  Welch t     p(t)"
          "     U     p(U)")
    for dim, row in stats.iterrows():
        print(f"  {dim:6} {row[('mean', a)]:13.3f} {row[('mean', b)]:13.3f}   "
              f"[{row[('ci_lower', a)]:6.3f}, {row[('ci_upper', a)]:6.3f}]     "
              f"[{row[('ci_lower', b)]:6.3f}, {row[('ci_upper', b)]:6.3f}]     "
              f"{row[('t', '')]:8.3f} {row[('p_t', '')]:8.2g} {row[('U', '')]:5.0f} {row[('p_U', '')]:8.2g}")
    fit = found["space"].node_fit_
    print("  node positions: correlation of points and network centroids "
          + ", ".join(f"{fit[d]:.3f} ({d})" for d in fit.index))


def summarise_trajectories(found):
    traj = found["trajectories"]
    print("Trajectories of the groups' networks over the turns:")
    for group, fit in traj.fits.iterrows():
        print(f"  {group}: degree {int(fit['degree'])} curve (leave-one-out error {fit['cv_error']:.4f})")
    d = traj.distances
    print(f"  mean distance between the curves: {d['integrated']:.4f}")
    print(f"  {GROUPS[0]} trail {GROUPS[1]} by one turn ({d['lag']:.2f} of the curves' span): mean distance "
          f"{d['lagged']:.4f}")
    edge = " (at the edge of the lags searched: not a finding)" if traj.best_lag_at_edge else ""
    best = traj.lags.loc[traj.best_lag]
    print(f"  closest turn lag: {traj.best_lag} turns, mean distance {best['mean_distance']:.4f} over "
          f"{int(best['valid_count'])} turns{edge}")
    print("  agreement of the two groups' trajectory shapes (distance correlation): "
          f"{traj.shape_correlation:.3f}")


def summarise(found):
    summarise_codes(found)
    for part in (summarise_networks, summarise_groups, summarise_trajectories):
        print()
        part(found)


def draw(path, found):
    """The networks on top, since they are read first; below them the speakers' points and the
    trajectories."""
    try:
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
    except ImportError:
        sys.exit("The figure needs matplotlib: pip install 'lumo-networks[plot]' (or run 'bash run.sh demo', "
                 "which installs it).")
    fig = plt.figure(figsize=(16, 10.5), layout="constrained")
    top, bottom = fig.subfigures(2, 1, height_ratios=(4.2, 5))
    ln.plot_comparison(found["acc"], found["space"], between=GROUPS, fig=top)
    left, right = bottom.subplots(1, 2)
    ln.plot_points(found["space"].points_, found["acc"].groups, between=GROUPS, ax=left)
    ln.plot_trajectories(found["trajectories"], ax=right)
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

    pd.set_option("display.width", 120)
    found = analyse(args.seed)
    summarise(found)
    if args.no_figure:
        return
    os.makedirs(os.path.dirname(os.path.abspath(args.out)), exist_ok=True)
    draw(args.out, found)
    print(f"\nFigure written to {shown_path(args.out)}")


if __name__ == "__main__":
    main()
