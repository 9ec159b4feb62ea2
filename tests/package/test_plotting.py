"""lumo_networks' pictures: what a reader of the figure relies on. Each edge joins the nodes its connection is
named after, widths and shades follow the weights on one scale, every text lies inside the canvas, the
difference network has one colour per sign, the groups' panels share their scale, points and intervals sit
where the statistics put them, and inputs are checked before anything is drawn."""

import re
from types import SimpleNamespace

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
import pytest
from matplotlib import colors as mcolors
from matplotlib.collections import PathCollection
from matplotlib.container import ErrorbarContainer
from matplotlib.text import Annotation, Text
from scipy import stats

import lumo_networks as ln
from _lumo import adjacency
from lumo_networks import _plotting

# native: pure-Python drawing with matplotlib, whose label fitting renders each figure several times; under
# emulation that costs minutes and checks nothing that depends on the machine (what the pictures draw comes
# from functions whose own tests run everywhere).
pytestmark = pytest.mark.native

PAIR = ("novices", "experts")
# A line's width is MAX_WIDTH * weight / scale: one division and one multiplication, each rounded to within
# half an ulp, so two widths of one weight on one scale agree to a few ulps, and width / weight across
# weights to a few more.
ROUNDING = 1e-13


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def acc():
    return ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
                         conversations="conversation", groups="group", time="turn")


@pytest.fixture(scope="module")
def space(acc):
    return ln.Space(rotation="means", between=PAIR).fit(acc)


# Four codes, one of whose names holds " & " (so that splitting the connection names on " & " would fail).
CODES = ["Cost", "R & D", "Design", "Users"]
NODES = pd.DataFrame({"dim 1": [-1.0, 1.0, 0.0, 0.5], "dim 2": [0.0, 0.0, 1.5, -1.0]},
                     index=pd.Index(CODES, name="code"))
# Each connection name and the two codes it joins, written out by hand.
JOINS = {"Cost & R & D": ("Cost", "R & D"), "Cost & Design": ("Cost", "Design"), "R & D & Design": ("R & D", "Design"),
         "Cost & Users": ("Cost", "Users"), "R & D & Users": ("R & D", "Users"), "Design & Users": ("Design", "Users")}
WEIGHTS = pd.Series([0.6, 0.2, 0.1, 0.0, 0.3, 0.45], index=pd.Index(list(JOINS), name="connection"), name="one")


def lines_by_connection(ax):
    return {line.get_gid(): line for line in ax.lines if line.get_gid() is not None}


def texts_of(fig):
    """The texts other than tick labels (an axis keeps tick objects it does not draw)."""
    ticks = {id(label) for ax in fig.axes for axis in (ax.xaxis, ax.yaxis)
             for tick in axis.get_major_ticks() + axis.get_minor_ticks() for label in (tick.label1, tick.label2)}
    return [t for t in fig.findobj(Text) if t.get_visible() and t.get_text().strip() and id(t) not in ticks]


def assert_inside(box, frame, what):
    assert frame.x0 <= box.x0 and box.x1 <= frame.x1 and frame.y0 <= box.y0 and box.y1 <= frame.y1, \
        f"{what} {box} is not inside {frame}"


def assert_texts_inside_figure(fig):
    fig.canvas.draw()
    texts = texts_of(fig)
    assert texts
    for text in texts:
        assert_inside(text.get_window_extent(), fig.bbox, repr(text.get_text()))
    for ax in fig.axes:  # what an axes draws, its tick labels included
        assert_inside(ax.get_tightbbox(), fig.bbox, f"axes {ax.get_title()!r}")


def node_labels(ax):
    return {t.get_text(): t for t in ax.texts if isinstance(t, Annotation)}


def rgb(color):
    return np.array(mcolors.to_rgb(color))


def is_shade_of(color, base):
    """Whether `color` is `base` mixed with white: 1 - color = s (1 - base) for one s in (0, 1]."""
    lack, full = 1 - rgb(color), 1 - rgb(base)
    s = lack @ full / (full @ full)
    return 0 < s <= 1 + 1e-12 and np.allclose(lack, s * full, atol=1e-12)


# --------------------------------------------------------------------------------------------------------------
# plot_network


@pytest.mark.parametrize("order", ["pair order", "shuffled subset"])
def test_each_edge_joins_the_two_nodes_its_connection_is_named_after(order):
    weights = WEIGHTS if order == "pair order" else WEIGHTS.iloc[[5, 0, 2, 4]]
    ax = ln.plot_network(weights, NODES)
    drawn = lines_by_connection(ax)
    assert set(drawn) == {c for c, w in weights.items() if w > 0}  # a weight of 0 draws no line
    for connection, line in drawn.items():
        a, b = JOINS[connection]
        assert list(line.get_xdata()) == [NODES.at[a, "dim 1"], NODES.at[b, "dim 1"]]
        assert list(line.get_ydata()) == [NODES.at[a, "dim 2"], NODES.at[b, "dim 2"]]


def test_the_core_pair_order_matches_the_hand_written_joins():
    assert adjacency.connection_names(CODES) == list(JOINS)


@pytest.mark.parametrize("scale", [None, 0.6, 2.0])
def test_width_and_shade_rise_with_the_weight_over_the_scale_and_the_strongest_is_on_top(scale):
    ax = ln.plot_network(WEIGHTS, NODES, scale=scale, color="C2")
    drawn = lines_by_connection(ax)
    full = WEIGHTS.max() if scale is None else scale
    for connection, line in drawn.items():
        assert line.get_linewidth() == pytest.approx(_plotting.MAX_WIDTH * WEIGHTS[connection] / full, rel=ROUNDING)
        assert is_shade_of(line.get_color(), "C2")
    by_weight = sorted(drawn, key=lambda c: WEIGHTS[c])
    darkness = [1 - rgb(drawn[c].get_color()).mean() for c in by_weight]
    assert darkness == sorted(darkness) and len(set(darkness)) == len(darkness)
    zorders = [drawn[c].get_zorder() for c in by_weight]
    assert zorders == sorted(zorders) and len(set(zorders)) == len(zorders)
    assert [line.get_gid() for line in ax.lines] == by_weight  # drawn weakest first


def test_the_key_shows_round_weights_drawn_as_the_lines_of_those_weights():
    weights = pd.Series([0.4, 0.6, 0.2], index=["Cost & Design", "Cost & Users", "Design & Users"])
    ax = ln.plot_network(weights, NODES)
    key = ax.get_legend()
    assert key.get_title().get_text() == "weight"
    values = [text.get_text() for text in key.get_texts()]
    assert values == ["0.2", "0.4", "0.6"]
    drawn = lines_by_connection(ax)
    for value, handle in zip(values, key.legend_handles):
        [connection] = [c for c, w in weights.items() if f"{w:g}" == value]
        assert handle.get_linewidth() == pytest.approx(drawn[connection].get_linewidth(), rel=ROUNDING)
        assert mcolors.to_rgb(handle.get_color()) == pytest.approx(mcolors.to_rgb(drawn[connection].get_color()))


@pytest.mark.parametrize("scale, expected", [(0.168, ["0.05", "0.1", "0.15"]), (1.0, ["0.5", "1"]),
                                             (7.0, ["2.5", "5"]), (0.013, ["0.005", "0.01"])])
def test_the_key_has_two_to_four_round_weights_up_to_the_scale(scale, expected):
    assert [f"{w:g}" for w in _plotting._key_weights(scale)] == expected


def test_node_areas_grow_linearly_with_the_code_frequency():
    counts = pd.Series([40, 10, 0, 25], index=CODES)
    ax = ln.plot_network(WEIGHTS, NODES, node_weights=counts)
    [nodes] = [c for c in ax.collections if isinstance(c, PathCollection)]
    np.testing.assert_array_equal(nodes.get_offsets(), NODES.to_numpy())
    areas = nodes.get_sizes()
    low, high = _plotting.NODE_AREA
    # The most frequent code gets the largest marker, a code never marked the smallest, linearly between.
    assert areas[0] == high and areas[2] == low
    assert (areas - low) / (high - low) == pytest.approx(counts.to_numpy() / 40, rel=ROUNDING)


def test_node_weights_are_matched_by_code_not_by_position():
    counts = pd.Series([25, 0, 10, 40], index=CODES[::-1])
    ax = ln.plot_network(WEIGHTS, NODES, node_weights=counts)
    [nodes] = [c for c in ax.collections if isinstance(c, PathCollection)]
    assert nodes.get_sizes()[0] == _plotting.NODE_AREA[1]  # "Cost", the most frequent


def test_labels_sit_outside_their_nodes_away_from_the_centre():
    nodes = pd.DataFrame({"dim 1": [1.0, -1.0, 0.0, 0.0], "dim 2": [0.0, 0.0, 1.0, -1.0]},
                         index=["East", "West", "North", "South"])
    weights = pd.Series([1.0], index=["East & West"])
    ax = ln.plot_network(weights, nodes)
    ax.figure.canvas.draw()
    labels = node_labels(ax)
    assert set(labels) == set(nodes.index)
    for name, (dx, dy) in {"East": (1, 0), "West": (-1, 0), "North": (0, 1), "South": (0, -1)}.items():
        x, y = ax.transData.transform(nodes.loc[name].to_numpy())
        box = labels[name].get_window_extent()
        if dx:  # beside the node, on the outer side
            assert (box.x0 > x) if dx > 0 else (box.x1 < x)
            assert box.y0 < y < box.y1
        else:  # above or below it
            assert (box.y0 > y) if dy > 0 else (box.y1 < y)
            assert box.x0 < x < box.x1


def test_labels_of_nodes_at_one_place_do_not_overlap():
    nodes = pd.DataFrame({"dim 1": [0.0, 0.0, 1.0, -1.0], "dim 2": [-1.0, -1.0, 1.0, 1.0]},
                         index=["Prototyping", "Testing", "Data", "Cost"])
    weights = pd.Series([1.0, 0.5], index=["Prototyping & Data", "Testing & Cost"])
    ax = ln.plot_network(weights, nodes)
    ax.figure.canvas.draw()
    a, b = (node_labels(ax)[n].get_window_extent() for n in ("Prototyping", "Testing"))
    assert a.y1 <= b.y0 or b.y1 <= a.y0


@pytest.mark.parametrize("figsize", [(6.0, 4.8), (3.2, 3.0), (8.0, 2.5)])
def test_every_label_lies_inside_the_axes_and_the_figure(figsize):
    # Long names at the outermost nodes: their labels reach far beyond the nodes.
    nodes = pd.DataFrame({"dim 1": [-2.0, 2.0, 0.1, 0.0], "dim 2": [0.1, -0.1, 1.0, -1.2]},
                         index=["Technical.Constraints", "Performance.Parameters", "Design.Reasoning", "Cost"])
    weights = pd.Series(1.0, index=adjacency.connection_names(list(nodes.index)))
    fig = plt.figure(figsize=figsize, layout="constrained")
    ax = ln.plot_network(weights, nodes, node_weights=pd.Series([5, 9, 2, 1], index=nodes.index),
                         ax=fig.add_subplot())
    assert_texts_inside_figure(fig)
    for label in node_labels(ax).values():
        assert_inside(label.get_window_extent(), ax.bbox, label.get_text())


def test_the_axes_have_equal_aspect_and_are_labelled_with_the_dimensions():
    ax = ln.plot_network(WEIGHTS, NODES.rename(columns={"dim 1": "x", "dim 2": "y"}))
    assert ax.get_aspect() == 1.0
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x", "y")


def test_dims_pick_the_columns_drawn():
    nodes = NODES.assign(**{"dim 3": [3.0, 4.0, 5.0, 6.0]})
    ax = ln.plot_network(WEIGHTS, nodes, dims=("dim 3", "dim 1"))
    line = lines_by_connection(ax)["Cost & R & D"]
    assert list(line.get_xdata()) == [3.0, 4.0] and list(line.get_ydata()) == [-1.0, 1.0]
    assert ax.get_xlabel() == "dim 3"


def test_a_name_two_pairs_of_nodes_spell_alike_is_read_by_position_or_refused():
    codes = ["A", "B & C", "A & B", "C"]  # "A & B & C" joins "A" with "B & C", or "A & B" with "C"
    nodes = pd.DataFrame({"dim 1": [0.0, 1.0, 2.0, 3.0], "dim 2": [0.0, 1.0, 0.0, 1.0]}, index=codes)
    names = adjacency.connection_names(codes)
    assert names.count("A & B & C") == 2
    full = pd.Series(np.arange(1.0, 7.0), index=names)
    ax = ln.plot_network(full, nodes)
    # In the core's pair order, position 0 is ("A", "B & C") and position 4 ("A & B", "C").
    ends = sorted((tuple(line.get_xdata()), line.get_linewidth()) for line in ax.lines
                  if line.get_gid() == "A & B & C")
    assert [e[0] for e in ends] == [(0.0, 1.0), (2.0, 3.0)]
    assert ends[0][1] < ends[1][1]  # weights 1 and 5
    with pytest.raises(ValueError, match=re.escape(
            "weights: connection 'A & B & C' could join 'A' and 'B & C' or 'A & B' and 'C'; give the weights of "
            "all the nodes' connections in their order to settle it")):
        ln.plot_network(full.iloc[[0]], nodes)


def test_the_arguments_are_not_changed():
    weights, nodes, counts = WEIGHTS.copy(), NODES.copy(), pd.Series([4, 3, 2, 1], index=CODES)
    kept = counts.copy()
    ln.plot_network(weights, nodes, node_weights=counts)
    ln.plot_difference(weights, weights * 0.5, nodes)
    pd.testing.assert_series_equal(weights, WEIGHTS)
    pd.testing.assert_frame_equal(nodes, NODES)
    pd.testing.assert_series_equal(counts, kept)


@pytest.mark.parametrize("call, error, message", [
    (lambda: ln.plot_network(WEIGHTS.to_frame(), NODES), TypeError,
     "weights must be a pandas Series over connections (such as a row of acc.mean_networks()), not DataFrame"),
    (lambda: ln.plot_network(WEIGHTS, NODES.to_numpy()), TypeError,
     "nodes must be a pandas DataFrame (codes x dimensions, such as space.nodes_), not ndarray"),
    (lambda: ln.plot_network(pd.Series([1.0], index=["Cost & Budget"]), NODES), ValueError,
     "weights: connection 'Cost & Budget' does not join two of the nodes ('Cost', 'R & D', 'Design', 'Users')"),
    (lambda: ln.plot_network(pd.Series([1.0], index=["Cost & Cost"]), NODES), ValueError,
     "weights: connection 'Cost & Cost' does not join two of the nodes ('Cost', 'R & D', 'Design', 'Users')"),
    (lambda: ln.plot_network(pd.Series([1.0, 2.0], index=["Cost & Users", "Users & Cost"]), NODES), ValueError,
     "weights: 'Cost & Users' and 'Users & Cost' are the same connection"),
    (lambda: ln.plot_network(pd.Series([1.0, 2.0], index=["Cost & Users", "Cost & Users"]), NODES), ValueError,
     "weights: connection 'Cost & Users' appears more than once"),
    (lambda: ln.plot_network(WEIGHTS.mask(WEIGHTS.index == "Cost & Design", -0.1), NODES), ValueError,
     "weights: connection 'Cost & Design' has a negative weight (-0.1); a network's weights are at least 0 "
     "(draw a difference with plot_difference)"),
    (lambda: ln.plot_network(WEIGHTS.mask(WEIGHTS.index == "Cost & Design"), NODES), ValueError,
     "weights: connection 'Cost & Design' has a missing or infinite weight (nan)"),
    (lambda: ln.plot_network(WEIGHTS.astype(str), NODES), ValueError, "weights must hold numbers (dtype str given)"),
    (lambda: ln.plot_network(WEIGHTS, NODES, scale=0.5), ValueError,
     "scale (0.5) is below the largest weight (0.6): a line would be drawn wider than the widest line of the key"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_weights=pd.Series([1, 2, 3, 4], index=CODES), node_scale=3),
     ValueError, "node_scale (3) is below the largest node weight (4): a node would be drawn larger than the largest "
                 "marker"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_weights=pd.Series(list("abcd"), index=CODES)), ValueError,
     "node_weights must hold numbers (dtype str given)"),
    (lambda: ln.plot_network(WEIGHTS, NODES, scale=0), ValueError, "scale must be a positive finite number, not 0"),
    (lambda: ln.plot_network(WEIGHTS, NODES, scale="1"), TypeError,
     "scale must be a positive number or None, not str '1'"),
    (lambda: ln.plot_network(WEIGHTS, NODES.assign(**{"dim 1": [0.0, 1.0, np.nan, 2.0]})), ValueError,
     "nodes: code 'Design' has a missing or infinite value in column 'dim 1'"),
    (lambda: ln.plot_network(WEIGHTS, NODES[["dim 1"]]), ValueError,
     "nodes must have at least two columns (dimensions) to draw, not 1"),
    (lambda: ln.plot_network(WEIGHTS, NODES, dims=("dim 1", "dim 3")), ValueError,
     "dims: the table has no column 'dim 3'; did you mean 'dim 2'? (its columns: 'dim 1', 'dim 2')"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_weights=pd.Series([1, 2, 3], index=CODES[:3])), ValueError,
     "node_weights has no weight for the node 'Users'"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_weights=pd.Series(1, index=CODES + ["Budget"])), ValueError,
     "node_weights names 'Budget', which is not one of the nodes ('Cost', 'R & D', 'Design', 'Users')"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_weights=pd.Series([1, -2, 3, 4], index=CODES)), ValueError,
     "node_weights: the node 'R & D' has weight -2.0; node weights are finite and at least 0"),
    (lambda: ln.plot_network(WEIGHTS, NODES, node_scale=3.0), ValueError,
     "node_scale scales node_weights: give node_weights with it"),
    (lambda: ln.plot_network(WEIGHTS, NODES, color="not a colour"), ValueError,
     "color: 'not a colour' is not a matplotlib colour"),
    (lambda: ln.plot_network(WEIGHTS, NODES, ax="left"), TypeError, "ax must be a matplotlib Axes or None, not str"),
    (lambda: ln.plot_difference(WEIGHTS, WEIGHTS.iloc[1:], NODES), ValueError,
     "weights_a and weights_b must be over the same connections: only weights_a has 'Cost & R & D'"),
    (lambda: ln.plot_difference(WEIGHTS, WEIGHTS, NODES, colors=["C0"]), ValueError,
     "colors must be a pair of matplotlib colours (one per group), not ['C0']"),
    (lambda: ln.plot_difference(WEIGHTS, WEIGHTS, NODES, labels="ab"), ValueError,
     "labels must be a pair of names, not 'ab'"),
])
def test_faulty_network_inputs_are_refused_before_drawing(call, error, message):
    figures = plt.get_fignums()
    with pytest.raises(error, match=re.escape(message) + "$"):
        call()
    assert plt.get_fignums() == figures  # nothing was drawn


def test_nodes_whose_names_print_alike_are_refused():
    nodes = pd.DataFrame({"dim 1": [0.0, 1.0], "dim 2": [0.0, 1.0]}, index=pd.Index([1, "1"], dtype=object))
    with pytest.raises(ValueError, match=re.escape(
            "nodes: the codes 1 and '1' are both named '1' in connection names; give each node a distinct name")):
        ln.plot_network(pd.Series([1.0], index=["1 & 1"]), nodes)


# --------------------------------------------------------------------------------------------------------------
# plot_difference


def test_the_difference_has_one_colour_per_sign_and_a_legend_that_says_which():
    a = WEIGHTS.rename("novices")
    b = pd.Series([0.2, 0.5, 0.1, 0.3, 0.3, 0.05], index=WEIGHTS.index, name="experts")
    ax = ln.plot_difference(a, b, NODES)
    drawn = lines_by_connection(ax)
    difference = {c: a[c] - b[c] for c in a.index}
    assert set(drawn) == {c for c, d in difference.items() if d != 0}  # equal weights draw no line
    for connection, line in drawn.items():
        assert is_shade_of(line.get_color(), "C0" if difference[connection] > 0 else "C1")
        assert line.get_linewidth() == pytest.approx(
            _plotting.MAX_WIDTH * abs(difference[connection]) / 0.4, rel=ROUNDING)  # the largest |a - b| is 0.4
    legend = ax.get_legend()
    entries = {t.get_text(): h for t, h in zip(legend.get_texts(), legend.legend_handles)}
    assert mcolors.to_rgb(entries["stronger for novices"].get_color()) == mcolors.to_rgb("C0")
    assert mcolors.to_rgb(entries["stronger for experts"].get_color()) == mcolors.to_rgb("C1")
    assert {"0.2", "0.4"} <= set(entries)


def test_the_difference_takes_its_names_and_colours_from_the_caller():
    a, b = WEIGHTS, WEIGHTS.iloc[::-1] * 0.5  # the same connections in another order: matched by name
    ax = ln.plot_difference(a, b, NODES, labels=("before", "after"), colors=("tab:green", "tab:purple"))
    texts = [t.get_text() for t in ax.get_legend().get_texts()]
    assert "stronger for before" in texts and "stronger for after" in texts
    for connection, line in lines_by_connection(ax).items():
        assert is_shade_of(line.get_color(), "tab:green")  # a - b = a / 2 > 0 everywhere
        assert line.get_linewidth() == pytest.approx(
            _plotting.MAX_WIDTH * WEIGHTS[connection] / WEIGHTS.max(), rel=ROUNDING)


def test_the_difference_of_unnamed_networks_names_them_a_and_b():
    ax = ln.plot_difference(WEIGHTS.rename(None), WEIGHTS.rename(None) * 2, NODES)
    texts = [t.get_text() for t in ax.get_legend().get_texts()]
    assert texts[:1] + texts[2:3] == ["stronger for a", "stronger for b"]


def test_equal_networks_draw_no_line_and_still_a_legend():
    ax = ln.plot_difference(WEIGHTS, WEIGHTS, NODES)
    assert lines_by_connection(ax) == {}
    assert "stronger for one" in [t.get_text() for t in ax.get_legend().get_texts()]
    assert_texts_inside_figure(ax.figure)


# --------------------------------------------------------------------------------------------------------------
# plot_points

POINTS = pd.DataFrame({"dim 1": [-1.0, -0.5, -0.8, -0.2, 0.9, 0.6, 1.1, 5.0],
                       "dim 2": [0.1, -0.2, 0.0, 0.4, 0.3, -0.1, 0.2, 5.0]},
                      index=pd.Index([f"S{k}" for k in range(1, 9)], name="speaker"))
GROUPS = pd.Series(["novices"] * 4 + ["experts"] * 3 + ["others"], index=POINTS.index, name="group")


def errorbars(ax):
    return [c for c in ax.containers if isinstance(c, ErrorbarContainer)]


def t_interval(values, conf_level):
    """mean ± t(1 - α/2, n - 1) s / √n, from SciPy's quantile."""
    n = len(values)
    half = stats.t.ppf(1 - (1 - conf_level) / 2, n - 1) * np.std(values, ddof=1) / np.sqrt(n)
    return np.mean(values) - half, np.mean(values) + half


@pytest.mark.parametrize("conf_level, shown", [(0.95, "95%"), (0.5, "50%"), (0.975, "97.5%")])
def test_each_group_mean_has_its_t_interval_on_both_dimensions(conf_level, shown):
    ax = ln.plot_points(POINTS, GROUPS, between=PAIR, conf_level=conf_level)
    bars = errorbars(ax)
    assert len(bars) == 2
    for group, bar in zip(PAIR, bars):
        members = POINTS[GROUPS == group]
        mean = members.mean().to_numpy()
        line, _, (xbars, ybars) = bar
        assert [line.get_xdata()[0], line.get_ydata()[0]] == pytest.approx(mean, rel=1e-14)
        for segments, column in ((xbars, "dim 1"), (ybars, "dim 2")):
            [segment] = segments.get_segments()
            along = 0 if column == "dim 1" else 1
            low, high = t_interval(members[column].to_numpy(), conf_level)
            # The quantile of the core and SciPy's agree to about 1e-13 relative (both near full precision).
            assert sorted(segment[:, along]) == pytest.approx([low, high], rel=1e-12)
            assert segment[0, 1 - along] == segment[1, 1 - along] == pytest.approx(mean[1 - along], rel=1e-14)
        assert is_shade_of(line.get_color(), "C0" if group == PAIR[0] else "C1")
    assert f"mean, {shown} CI" in [t.get_text() for t in ax.get_legend().get_texts()]


def test_unit_points_are_drawn_by_group_in_the_groups_colours():
    ax = ln.plot_points(POINTS, GROUPS, between=PAIR, colors=("tab:red", "tab:gray"))
    scatters = {c.get_label(): c for c in ax.collections if isinstance(c, PathCollection)}
    assert set(scatters) == {"novices (n = 4)", "experts (n = 3)"}  # units of other groups are left out
    for label, group, color in (("novices (n = 4)", "novices", "tab:red"), ("experts (n = 3)", "experts", "tab:gray")):
        np.testing.assert_array_equal(scatters[label].get_offsets(), POINTS[GROUPS == group].to_numpy())
        assert mcolors.to_rgb(scatters[label].get_facecolor()[0]) == mcolors.to_rgb(color)
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("dim 1", "dim 2")
    assert ax.get_aspect() == 1.0


def test_two_groups_are_taken_in_sorted_order_without_between():
    groups = GROUPS[GROUPS != "others"]
    ax = ln.plot_points(POINTS.loc[groups.index], groups.sample(frac=1, random_state=1))  # groups aligned by unit
    labels = [c.get_label() for c in ax.collections if isinstance(c, PathCollection)]
    assert labels == ["experts (n = 3)", "novices (n = 4)"]  # "experts" first, in C0
    first = [c for c in ax.collections if isinstance(c, PathCollection)][0]
    assert mcolors.to_rgb(first.get_facecolor()[0]) == mcolors.to_rgb("C0")


@pytest.mark.parametrize("call, error, message", [
    (lambda: ln.plot_points(POINTS.to_numpy(), GROUPS), TypeError,
     "points must be a pandas DataFrame (units x dimensions), not ndarray"),
    (lambda: ln.plot_points(POINTS, GROUPS.to_dict()), TypeError,
     'groups must be a pandas Series (unit -> group), such as acc.groups, not dict'),
    (lambda: ln.plot_points(POINTS, GROUPS), ValueError,
     "the data holds 3 groups ('experts', 'novices', 'others'): the picture compares two; pass between=(a, b) to pick "
     "them"),
    (lambda: ln.plot_points(POINTS, GROUPS, between=("novices", "masters")), ValueError,
     "between: there is no group 'masters'; did you mean 'others'? (the groups: 'experts', 'novices', 'others')"),
    (lambda: ln.plot_points(POINTS, GROUPS, between=("novices", "novices")), ValueError,
     "between names group 'novices' twice: give two different groups"),
    (lambda: ln.plot_points(POINTS, GROUPS, between="novices"), TypeError,
     "between must be a pair of groups (a, b), not str 'novices'"),
    (lambda: ln.plot_points(POINTS, GROUPS, between=("novices", "others")), ValueError,
     "group 'others' has 1 unit ('S8'); its mean's interval needs at least two"),
    (lambda: ln.plot_points(POINTS, GROUPS.drop("S2"), between=PAIR), ValueError,
     "groups has no group for unit 'S2' of points: every unit needs one (groups is aligned on the units)"),
    (lambda: ln.plot_points(POINTS, GROUPS, between=PAIR, conf_level=1.0), ValueError,
     'conf_level must lie strictly between 0 and 1 (such as 0.95), not 1.0'),
    (lambda: ln.plot_points(POINTS, GROUPS, between=PAIR, conf_level="95%"), TypeError,
     "conf_level must be a number between 0 and 1, such as 0.95, not str '95%'"),
    (lambda: ln.plot_points(POINTS.assign(**{"dim 1": [0, 1, np.inf, 2, 3, 4, 5, 6]}), GROUPS, between=PAIR),
     ValueError,
     "points: unit 'S3' has a missing or infinite value in column 'dim 1'"),
    (lambda: ln.plot_points(POINTS, GROUPS, between=PAIR, dims=["dim 2"]), ValueError,
     "dims must be a pair of column names of points, not ['dim 2']"),
])
def test_faulty_points_inputs_are_refused_before_drawing(call, error, message):
    figures = plt.get_fignums()
    with pytest.raises(error, match=re.escape(message) + "$"):
        call()
    assert plt.get_fignums() == figures


# --------------------------------------------------------------------------------------------------------------
# plot_trajectories


def stand_in_trajectories(time_name="stage"):
    """The documented attributes of a Trajectories: two groups' points at three times and their curves."""
    index = pd.MultiIndex.from_tuples([("b", 1), ("b", 2), ("b", 3), ("a", 1), ("a", 3)], names=["group", time_name])
    points = pd.DataFrame({"dim 1": [0.0, 0.5, 1.0, -1.0, -0.2], "dim 2": [0.0, 0.3, 0.2, 0.5, -0.5]},
                          index=index)
    t = np.linspace(0.0, 1.0, 101)
    curves = pd.concat([pd.DataFrame({"dim 1": t, "dim 2": 0.2 * t}, index=pd.MultiIndex.from_product(
                            [["b"], t], names=["group", "t"])),
                        pd.DataFrame({"dim 1": -1 + 0.8 * t, "dim 2": 0.5 - t}, index=pd.MultiIndex.from_product(
                            [["a"], t], names=["group", "t"]))])
    return SimpleNamespace(between=("a", "b"), points=points, curves=curves)


def test_trajectories_draw_each_groups_points_and_curve_in_its_colour():
    traj = stand_in_trajectories()
    ax = ln.plot_trajectories(traj)
    curves = [line for line in ax.lines if len(line.get_xdata()) == 101]
    scatters = [c for c in ax.collections if isinstance(c, PathCollection)]
    for group, color, curve, scatter in zip(("a", "b"), ("C0", "C1"), curves, scatters):
        expected = traj.curves.loc[group].to_numpy()
        np.testing.assert_array_equal(np.column_stack([curve.get_xdata(), curve.get_ydata()]), expected)
        assert mcolors.to_rgb(curve.get_color()) == mcolors.to_rgb(color)
        np.testing.assert_array_equal(scatter.get_offsets(), traj.points.loc[group].to_numpy())
        assert all(is_shade_of(c[:3], color) for c in scatter.get_facecolors())
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["a", "b"]
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("dim 1", "dim 2")


def test_the_first_and_last_time_of_each_group_are_written_at_its_points():
    traj = stand_in_trajectories()
    ax = ln.plot_trajectories(traj)
    written = {(t.get_text(), tuple(t.xy)) for t in ax.texts if isinstance(t, Annotation) and t.get_text()}
    points = traj.points
    expected = {(f"stage {time}", tuple(points.loc[(group, time)])) for group, time in
                [("a", 1), ("a", 3), ("b", 1), ("b", 3)]}
    assert written == expected
    assert_texts_inside_figure(ax.figure)


def test_trajectories_of_the_example_are_drawn_with_the_accumulations_time_name(acc, space):
    traj = ln.trajectories(acc, space, between=PAIR)
    ax = ln.plot_trajectories(traj)
    texts = sorted(t.get_text() for t in ax.texts if isinstance(t, Annotation) and t.get_text())
    assert texts == ["turn 1", "turn 1", "turn 8", "turn 8"]
    assert [t.get_text() for t in ax.get_legend().get_texts()] == list(PAIR)
    for group, line in zip(PAIR, [line for line in ax.lines if len(line.get_xdata()) == 101]):
        np.testing.assert_array_equal(line.get_xydata(), traj.curves.loc[group].to_numpy())
    assert_texts_inside_figure(ax.figure)
    for label in (t for t in ax.texts if t.get_text()):
        assert_inside(label.get_window_extent(), ax.bbox, label.get_text())


@pytest.mark.parametrize("traj, error, message", [
    (object(), TypeError, "traj must be a Trajectories (from lumo_networks.trajectories), not object"),
    (SimpleNamespace(between=("a", "c"), points=stand_in_trajectories().points,
                     curves=stand_in_trajectories().curves), ValueError, "traj.points has no rows for group 'c'"),
    (SimpleNamespace(between=("a", "b"), points=stand_in_trajectories().points.droplevel(0),
                     curves=stand_in_trajectories().curves), ValueError,
     "traj.points must be indexed by (group, time), not by 1 level(s)"),
])
def test_faulty_trajectories_are_refused(traj, error, message):
    with pytest.raises(error, match=re.escape(message) + "$"):
        ln.plot_trajectories(traj)


# --------------------------------------------------------------------------------------------------------------
# plot_comparison


def loop_mean_networks(acc):
    """Each group's mean of its units' counts scaled to unit length, one unit at a time."""
    sums, sizes = {}, {}
    for unit, counts in acc.counts.iterrows():
        group = acc.groups[unit]
        values = counts.to_numpy()
        norm = np.sqrt(sum(v * v for v in values))
        sums[group] = sums.get(group, 0) + (values / norm if norm > 0 else values)
        sizes[group] = sizes.get(group, 0) + 1
    return {g: pd.Series(sums[g] / sizes[g], index=acc.connections) for g in sums}


def test_the_groups_panels_share_one_scale_and_the_third_is_their_difference(acc, space):
    fig = ln.plot_comparison(acc, space, between=PAIR)
    assert len(fig.axes) == 3
    means = loop_mean_networks(acc)
    scale = max(means[g].max() for g in PAIR)
    per_weight = []
    for ax, group, color in zip(fig.axes, PAIR, ("C0", "C1")):
        drawn = lines_by_connection(ax)
        assert set(drawn) == set(acc.connections)
        for connection, line in drawn.items():
            # Normalised in the core and in the loop: a few ulps apart, far inside 1e-12.
            assert line.get_linewidth() == pytest.approx(
                _plotting.MAX_WIDTH * means[group][connection] / scale, rel=1e-12)
            assert is_shade_of(line.get_color(), color)
            per_weight.append(line.get_linewidth() / means[group][connection])
    # One width per weight in both panels; the strongest connection of either group at the full width.
    assert np.ptp(per_weight) <= ROUNDING * max(per_weight)
    widest = [max(line.get_linewidth() for line in ax.lines) for ax in fig.axes[:2]]
    assert max(widest) == pytest.approx(_plotting.MAX_WIDTH, rel=ROUNDING) and min(widest) < _plotting.MAX_WIDTH
    difference = means[PAIR[0]] - means[PAIR[1]]
    for connection, line in lines_by_connection(fig.axes[2]).items():
        assert is_shade_of(line.get_color(), "C0" if difference[connection] > 0 else "C1")
        assert line.get_linewidth() == pytest.approx(
            _plotting.MAX_WIDTH * abs(difference[connection]) / difference.abs().max(), rel=1e-12)


def test_node_sizes_follow_each_groups_code_counts_on_one_scale(acc, space):
    fig = ln.plot_comparison(acc, space, between=PAIR)
    low, high = _plotting.NODE_AREA
    counts = {g: acc.code_counts[(acc.groups == g).to_numpy()].sum() for g in PAIR}
    largest = max(c.max() for c in counts.values())
    for ax, group in zip(fig.axes[:2], PAIR):
        [nodes] = [c for c in ax.collections if isinstance(c, PathCollection)]
        np.testing.assert_array_equal(nodes.get_offsets(), space.nodes_.to_numpy())
        assert (nodes.get_sizes() - low) / (high - low) == pytest.approx(
            counts[group].to_numpy() / largest, rel=ROUNDING)


def test_the_comparison_is_titled_labelled_and_inside_its_figure(acc, space):
    fig = ln.plot_comparison(acc, space, between=PAIR)
    assert [ax.get_title() for ax in fig.axes] == ["novices (12 units)", "experts (12 units)",
                                                   "novices \N{MINUS SIGN} experts"]
    assert fig.get_layout_engine().__class__.__name__ == "ConstrainedLayoutEngine"
    limits = {(ax.get_xlim(), ax.get_ylim()) for ax in fig.axes}
    assert len(limits) == 1  # a node sits at one place in every panel
    assert_texts_inside_figure(fig)
    for ax in fig.axes:
        labels = node_labels(ax)
        assert set(labels) == set(ln.EXAMPLE_CODES)
        for label in labels.values():
            assert_inside(label.get_window_extent(), ax.bbox, label.get_text())
        assert ax.get_legend() is not None


def test_the_comparison_without_between_takes_the_groups_sorted(acc, space):
    fig = ln.plot_comparison(acc, space)
    assert fig.axes[2].get_title() == "experts \N{MINUS SIGN} novices"
    assert all(is_shade_of(line.get_color(), "C0") for line in fig.axes[0].lines)


def test_the_comparison_draws_into_the_figure_it_is_given(acc, space):
    fig = plt.figure(figsize=(12, 4))
    assert ln.plot_comparison(acc, space, between=PAIR, fig=fig) is fig
    assert len(fig.axes) == 3
    assert_texts_inside_figure(fig)


def test_the_comparison_fills_a_subfigure_above_other_pictures(acc, space):
    fig = plt.figure(figsize=(14, 9), layout="constrained")
    top, bottom = fig.subfigures(2, 1)
    assert ln.plot_comparison(acc, space, between=PAIR, fig=top) is top
    left, right = bottom.subplots(1, 2)
    ln.plot_points(space.points_, acc.groups, between=PAIR, ax=left)
    ln.plot_trajectories(ln.trajectories(acc, space, between=PAIR), ax=right)
    assert len(top.axes) == 3
    assert_texts_inside_figure(fig)
    for ax in top.axes:
        top_box = top.bbox
        assert_inside(ax.get_tightbbox(), top_box, f"panel {ax.get_title()!r}")


@pytest.mark.parametrize("case, error, message", [
    ("not an accumulation", TypeError, "acc must be an Accumulation (from lumo_networks.accumulate), not DataFrame"),
    ("no groups", ValueError, "acc has no groups: accumulate with groups=<column> to compare groups"),
    ("unfitted space", ValueError, "space is not fitted: call space.fit(acc) first"),
    ("other codes", ValueError, "space was fitted on other connections (55) than those of acc (66): fit it on "
                                "the same codes"),
    ("unknown group", ValueError, "between: there is no group 'masters' (the groups: 'experts', 'novices')"),
    ("busy figure", ValueError, "fig already holds 1 axes: pass an empty figure (plt.figure())"),
    ("not a figure", TypeError, "fig must be a matplotlib Figure, a SubFigure or None, not Axes"),
])
def test_faulty_comparisons_are_refused(acc, space, case, error, message):
    table = ln.example_table()
    kwargs = {"between": PAIR}
    subject, fitted = acc, space
    if case == "not an accumulation":
        subject = acc.counts
    elif case == "no groups":
        subject = ln.accumulate(table, codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation")
    elif case == "unfitted space":
        fitted = ln.Space()
    elif case == "other codes":
        fitted = ln.Space().fit(ln.accumulate(table, codes=ln.EXAMPLE_CODES[:-1], units="speaker",
                                              conversations="conversation", groups="group"))
    elif case == "unknown group":
        kwargs = {"between": ("novices", "masters")}
    elif case == "busy figure":
        figure = plt.figure()
        figure.add_subplot()
        kwargs["fig"] = figure
    elif case == "not a figure":
        kwargs["fig"] = plt.figure().add_subplot()
    with pytest.raises(error, match=re.escape(message) + "$"):
        ln.plot_comparison(subject, fitted, **kwargs)


# --------------------------------------------------------------------------------------------------------------
# Axes in, axes out


@pytest.mark.parametrize("draw", [
    lambda ax: ln.plot_network(WEIGHTS, NODES, ax=ax),
    lambda ax: ln.plot_difference(WEIGHTS, WEIGHTS[::-1] * 0.3, NODES, ax=ax),
    lambda ax: ln.plot_points(POINTS, GROUPS, between=PAIR, ax=ax),
    lambda ax: ln.plot_trajectories(stand_in_trajectories(), ax=ax),
], ids=["network", "difference", "points", "trajectories"])
def test_the_given_axes_are_drawn_on_and_returned(draw):
    fig, (left, right) = plt.subplots(1, 2, layout="constrained")
    figures = plt.get_fignums()
    assert draw(right) is right
    assert plt.get_fignums() == figures  # no new figure
    assert right.lines or right.collections
    assert not left.lines and not left.collections and not left.texts
    assert_texts_inside_figure(fig)


@pytest.mark.parametrize("draw", [
    lambda: ln.plot_network(WEIGHTS, NODES),
    lambda: ln.plot_points(POINTS, GROUPS, between=PAIR),
    lambda: ln.plot_trajectories(stand_in_trajectories()),
], ids=["network", "points", "trajectories"])
def test_without_axes_each_picture_gets_a_figure_of_its_own(draw):
    before = set(plt.get_fignums())
    ax = draw()
    assert set(plt.get_fignums()) - before == {ax.figure.number}
    assert_texts_inside_figure(ax.figure)


def test_a_network_drawn_over_points_keeps_them_all_in_view():
    ax = ln.plot_points(POINTS * 10, GROUPS, between=PAIR)  # points far beyond the nodes
    ln.plot_network(WEIGHTS, NODES, ax=ax)
    x0, x1 = ax.get_xlim()
    y0, y1 = ax.get_ylim()
    drawn = (POINTS * 10)[GROUPS.isin(PAIR)]
    for xy in (drawn.to_numpy(), NODES.to_numpy()):
        assert x0 < xy[:, 0].min() and xy[:, 0].max() < x1 and y0 < xy[:, 1].min() and xy[:, 1].max() < y1
