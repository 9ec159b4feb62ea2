"""Pictures for a paper: a network drawn on the space's node positions, the difference of two networks, the
units' points with their groups' means, the groups' trajectories, and the comparison of two groups in one
figure. Each takes ``ax=`` (a new figure when None) and returns the Axes, as seaborn's functions do.

Colours follow the groups: the first group of ``between`` is drawn in "C0", the second in "C1", in every
picture, unless the caller passes ``colors``.
"""

from __future__ import annotations

from collections import Counter
from collections.abc import Hashable, Mapping, Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, overload

import matplotlib.pyplot as plt
import numpy as np
import pandas as pd
from matplotlib import colors as mcolors
from matplotlib import patheffects, ticker
from matplotlib import transforms as mtransforms
from matplotlib.axes import Axes
from matplotlib.figure import Figure, SubFigure
from matplotlib.legend import Legend
from matplotlib.lines import Line2D
from matplotlib.text import Annotation
from matplotlib.typing import ColorType

from _lumo import adjacency, modeling

from . import _checks
from ._accumulate import Accumulation

if TYPE_CHECKING:
    from ._space import Space
    from ._trajectories import Trajectories

GROUP_COLORS = ("C0", "C1")
NETWORK_COLOR = "C0"
NODE_COLOR = "0.25"
# Line widths in points: the widest line is a network's strongest connection (or the given scale).
MAX_WIDTH = 5.0
# Node marker areas in points²: from a code that is never marked to the most frequent one.
NODE_AREA = (10.0, 260.0)
NODE_AREA_UNWEIGHTED = 90.0
# The weakest line keeps this share of its colour's strength against white, so that it stays visible.
SHADE_FLOOR = 0.3
LABEL_SIZE = 8.0
LABEL_GAP = 2.0  # points between a node's rim and its label
# A label sits beside its node when the direction away from the centre is within about 25 degrees of
# horizontal (|cos| above this), else above or below it.
SIDEWAYS = 0.9
# Room, in pixels, that the axes' limits keep around the outermost label or marker.
LIMIT_PAD = 6.0
KEY_GAP = 4.0  # points between the x axis' label and the key below it
FIT_ROUNDS = 8
# Limits that would grow beyond this many times the extent of the data give up labels beside the nodes.
MAX_GROWTH = 3.0
CURVE_POINTS_SIZE = 5.0
# A key is a legend in one or two rows, centred below the axes (see _place_key).
KEY_STYLE: dict[str, Any] = dict(loc="upper center", bbox_to_anchor=(0.5, 0.0), borderaxespad=0.0, frameon=False,
                                 fontsize=LABEL_SIZE, title_fontsize=LABEL_SIZE + 1, handlelength=2.2,
                                 columnspacing=1.2)


# --------------------------------------------------------------------------------------------------------------
# Public functions


def plot_network(weights: pd.Series, nodes: pd.DataFrame, *, node_weights: pd.Series | None = None,
                 scale: float | None = None, node_scale: float | None = None, color: ColorType | None = None,
                 dims: Sequence[Hashable] | None = None, labels: bool = True, key: bool = True,
                 ax: Axes | None = None) -> Axes:
    """Draws a network on the space's node positions.

    One line per connection, from the node of one of its codes to the node of the other (the names are
    matched against the node names, so a code name may itself hold " & "). With r = weight / scale, a line
    is 5·r points wide (``MAX_WIDTH``) and its colour, mixed with white, keeps 0.3 + 0.7·r of its strength,
    so that a line of one width means one weight wherever the same ``scale`` is used; the strongest lines
    are drawn on top. A node's marker area is 10 + 250·w / node_scale points² for its code's weight w.
    Each label sits just outside its node's marker on the side away from the centre of the nodes (beside
    it, or above or below it when it would otherwise not fit), labels of nodes at one place are moved apart,
    and the axes' limits are widened until every label and marker lies inside them. A key below the axes
    shows two to four round weights.

    Parameters
    ----------
    weights : pandas.Series
        One non-negative weight per connection, indexed by the connection names ``"A & B"`` (a row of
        ``acc.mean_networks()`` or of ``acc.networks()``). Connections with weight 0 are not drawn; the
        nodes' connections that ``weights`` leaves out are not drawn either.
    nodes : pandas.DataFrame
        The node positions, one row per code (``space.nodes_``); the columns ``dims`` are drawn.
    node_weights : pandas.Series, optional
        A weight per code, such as its number of lines (``acc.code_counts.sum()``), indexed by the codes of
        ``nodes``. Without it all nodes are drawn alike.
    scale : float, optional
        The weight drawn at the full width, at least the largest weight. Default: the largest weight. Pass
        the same scale to compare networks drawn on several axes.
    node_scale : float, optional
        The node weight drawn at the largest marker, at least the largest node weight (default).
    color : matplotlib colour, default "C0"
        The colour of the lines.
    dims : pair of column names, optional
        The two columns of ``nodes`` that give the horizontal and vertical position; default the first two.
    labels : bool, default True
        Whether to write the code names beside the nodes.
    key : bool, default True
        Whether to add the key of line widths (a legend below the axes).
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure (constrained layout) when None.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on. Each line's ``get_gid()`` is its connection's name.

    Raises
    ------
    TypeError
        ``weights`` is not a Series, ``nodes`` not a DataFrame, ``ax`` not an Axes.
    ValueError
        A weight that is negative, missing or infinite; a connection name that no two nodes make (or that two
        pairs of nodes make alike); node positions that are missing or infinite; a ``scale`` below the
        largest weight; ``node_weights`` that miss a node or name a code that is not one.

    See Also
    --------
    plot_difference : the difference of two networks.
    plot_comparison : two groups' mean networks on one scale and their difference.

    Notes
    -----
    The limits are fitted to the labels for the figure's size at the time of the call: draw into a figure
    of its final size (and with ``layout="constrained"`` when ``ax`` is given, so that the key stays inside
    the figure). The limits hold what the axes held before too, but they are set, not autoscaled: to draw
    units' points and a network on one axes, draw the points first.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> nodes = pd.DataFrame({"dim 1": [-1.0, 1.0, 0.0], "dim 2": [0.0, 0.0, 1.0]},
    ...                      index=pd.Index(["Cost", "Design", "Testing"], name="code"))
    >>> weights = pd.Series([0.6, 0.2, 0.1], index=["Cost & Design", "Cost & Testing", "Design & Testing"])
    >>> ax = ln.plot_network(weights, nodes, node_weights=pd.Series([12, 7, 3], index=nodes.index))
    >>> [line.get_gid() for line in ax.lines]  # the weakest first, the strongest on top
    ['Design & Testing', 'Cost & Testing', 'Cost & Design']
    >>> plt.close(ax.figure)
    """
    layout = _NodeLayout.of(nodes, dims)
    values = _weights(weights, "weights", layout, signed=False)
    sizes = _node_sizes(node_weights, node_scale, layout)
    scale = _scale(scale, float(np.max(values.to_numpy(), initial=0.0)), "scale", "the largest weight")
    color = _color(color if color is not None else NETWORK_COLOR, "color")
    ax = _axes(ax)
    panel = _draw_network(ax, layout, values, sizes, scale, (color, color), labels=labels)
    if key and scale > 0:
        _width_key(panel, scale, color)
    _fit_limits([panel])
    return ax


def plot_difference(weights_a: pd.Series, weights_b: pd.Series, nodes: pd.DataFrame, *,
                    labels: Sequence[str] | None = None, colors: Sequence[ColorType] | None = None,
                    scale: float | None = None, node_weights: pd.Series | None = None,
                    node_scale: float | None = None, dims: Sequence[Hashable] | None = None,
                    node_labels: bool = True, key: bool = True, ax: Axes | None = None) -> Axes:
    """Draws the difference of two networks, a - b, on the space's node positions.

    A connection stronger in a is drawn in a's colour, one stronger in b in b's, with r = |a - b| / scale
    giving its width and shade as in :func:`plot_network`; connections of equal weight are not drawn. A
    legend below the axes says which colour is which and shows a few round differences.

    Parameters
    ----------
    weights_a, weights_b : pandas.Series
        The two networks, over the same connections (names ``"A & B"``), as for :func:`plot_network`.
    nodes : pandas.DataFrame
        The node positions, one row per code (``space.nodes_``).
    labels : pair of str, optional
        The names of a and b in the legend; default the Series' names (or "a" and "b").
    colors : pair of matplotlib colours, default ("C0", "C1")
        The colours of a and b.
    scale : float, optional
        The absolute difference drawn at the full width, at least the largest one (default).
    node_weights, node_scale, dims
        As for :func:`plot_network`.
    node_labels : bool, default True
        Whether to write the code names beside the nodes.
    key : bool, default True
        Whether to add the legend (colours and widths) below the axes.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure when None.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on. Each line's ``get_gid()`` is its connection's name.

    Raises
    ------
    TypeError
        A network that is not a Series, ``nodes`` not a DataFrame, ``ax`` not an Axes.
    ValueError
        The two networks over different connections; a weight that is missing or infinite; a connection no
        two nodes make; ``labels`` or ``colors`` that are not two; the faults of :func:`plot_network`.

    See Also
    --------
    plot_network : one network.
    plot_comparison : two groups' mean networks and their difference in one figure.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> nodes = pd.DataFrame({"dim 1": [-1.0, 1.0, 0.0], "dim 2": [0.0, 0.0, 1.0]},
    ...                      index=["Cost", "Design", "Testing"])
    >>> names = ["Cost & Design", "Cost & Testing", "Design & Testing"]
    >>> a = pd.Series([0.6, 0.2, 0.1], index=names, name="novices")
    >>> b = pd.Series([0.3, 0.5, 0.1], index=names, name="experts")
    >>> ax = ln.plot_difference(a, b, nodes)
    >>> [line.get_gid() for line in ax.lines]  # equal weights draw no line
    ['Cost & Design', 'Cost & Testing']
    >>> plt.close(ax.figure)
    """
    layout = _NodeLayout.of(nodes, dims)
    a = _weights(weights_a, "weights_a", layout, signed=True)
    b = _weights(weights_b, "weights_b", layout, signed=True)
    _same_connections(a, b)
    names = _pair(labels, "labels", (_series_label(weights_a, "a"), _series_label(weights_b, "b")))
    pair_colors = _colors_pair(colors)
    sizes = _node_sizes(node_weights, node_scale, layout)
    # Names that two pairs of nodes spell alike repeat in the index: then both are in the nodes' pair order.
    difference = a - b if list(a.index) == list(b.index) else a - b.reindex(a.index)
    largest = float(np.max(np.abs(difference.to_numpy()), initial=0.0))
    scale = _scale(scale, largest, "scale", "the largest absolute difference")
    ax = _axes(ax)
    panel = _draw_network(ax, layout, difference, sizes, scale, pair_colors, labels=node_labels)
    if key:
        _difference_key(panel, scale, names, pair_colors)
    _fit_limits([panel])
    return ax


def plot_points(points: pd.DataFrame, groups: pd.Series, *, between: Sequence[Hashable] | None = None,
                conf_level: float = 0.95, dims: Sequence[Hashable] | None = None,
                colors: Sequence[ColorType] | None = None, ax: Axes | None = None) -> Axes:
    """Draws the units' points of two groups and each group's mean with its t-interval on both dimensions.

    The interval of a group's mean on a dimension is mean ± t(1 - α/2, n - 1) · SD / √n with
    α = 1 - ``conf_level`` (``modeling.mean_ci``), drawn as error bars through the mean's marker.

    Parameters
    ----------
    points : pandas.DataFrame
        One row per unit (``space.points_`` or ``space.transform(...)``), one column per dimension.
    groups : pandas.Series
        Each unit's group, indexed by unit (``acc.groups``); every unit of ``points`` must have one. Units
        of other groups than ``between`` are left out.
    between : pair of groups, optional
        The two groups to draw, in this order (colours "C0" and "C1"). Default: the two groups there are,
        sorted.
    conf_level : float in (0, 1), default 0.95
    dims : pair of column names, optional
        The two columns of ``points`` to draw; default the first two.
    colors : pair of matplotlib colours, default ("C0", "C1")
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure when None.

    Returns
    -------
    matplotlib.axes.Axes
        The axes, labelled with the two dimensions' names, with equal aspect.

    Raises
    ------
    TypeError
        ``points`` not a DataFrame, ``groups`` not a Series, ``ax`` not an Axes.
    ValueError
        A unit without a group; a missing or infinite coordinate; a group of ``between`` that is not there,
        or not exactly two groups when ``between`` is not given; a group with fewer than two units (its
        interval is not defined); ``conf_level`` outside (0, 1).

    See Also
    --------
    compare_groups : the statistics of the same comparison.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> points = pd.DataFrame({"dim 1": [-1.0, -0.5, -0.8, 0.9, 0.6], "dim 2": [0.1, -0.2, 0.0, 0.3, -0.1]},
    ...                       index=["S1", "S2", "S3", "S4", "S5"])
    >>> groups = pd.Series(["novices", "novices", "novices", "experts", "experts"], index=points.index)
    >>> ax = ln.plot_points(points, groups, between=("novices", "experts"))
    >>> ax.get_xlabel(), ax.get_ylabel()
    ('dim 1', 'dim 2')
    >>> plt.close(ax.figure)
    """
    if not isinstance(points, pd.DataFrame):
        raise TypeError(f"points must be a pandas DataFrame (units x dimensions), not {type(points).__name__}")
    columns = _dims(points, dims, "points")
    xy = _finite_frame(points[columns], "points", "unit")
    unit_groups = _checks.groups_of_units(groups, points.index, "points")
    pair = _two_groups(unit_groups, between)
    conf_level = _checks.conf_level(conf_level)
    members = {g: _group_members(unit_groups, g) for g in pair}
    pair_colors = _colors_pair(colors)
    ax = _axes(ax)
    _origin_lines(ax)
    for group, color in zip(pair, pair_colors):
        _draw_group_points(ax, xy.loc[members[group]].to_numpy(), group, color, conf_level)
    _mean_legend(ax, conf_level)
    ax.set_xlabel(str(columns[0]))
    ax.set_ylabel(str(columns[1]))
    ax.set_aspect("equal", adjustable="datalim")
    return ax


def plot_trajectories(traj: Trajectories, *, colors: Sequence[ColorType] | None = None,
                      ax: Axes | None = None) -> Axes:
    """Draws each group's network at each time and the curve fitted through them.

    Each group's points (``traj.points``) are drawn as markers and its fitted curve (``traj.curves``) as a
    line in the group's colour; the first and the last time of each group are written beside its points.

    Parameters
    ----------
    traj : Trajectories
        The result of :func:`trajectories`: ``between``, ``points`` (index (group, time)) and ``curves``
        (index (group, t)), both with the two dimensions as columns.
    colors : pair of matplotlib colours, default ("C0", "C1")
        The colours of ``traj.between[0]`` and ``traj.between[1]``.
    ax : matplotlib.axes.Axes, optional
        Where to draw; a new figure when None.

    Returns
    -------
    matplotlib.axes.Axes
        The axes, labelled with the two dimensions' names, with equal aspect and a legend.

    Raises
    ------
    TypeError
        ``traj`` lacks the attributes of a Trajectories, or ``ax`` is not an Axes.
    ValueError
        A group of ``traj.between`` without points or without a curve; missing or infinite coordinates.

    See Also
    --------
    trajectories : fits the curves and measures their distances.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group", time="turn")
    >>> space = ln.Space(rotation="means").fit(acc)
    >>> ax = ln.plot_trajectories(ln.trajectories(acc, space))
    >>> [text.get_text() for text in ax.get_legend().get_texts()]
    ['experts', 'novices']
    >>> plt.close(ax.figure)
    """
    pair, points, curves = _trajectory_parts(traj)
    pair_colors = _colors_pair(colors)
    ax = _axes(ax)
    _origin_lines(ax)
    panel = _Panel(ax)
    time_name = _time_name(traj, points)
    for group, color in zip(pair, pair_colors):
        _draw_trajectory(ax, panel, group, _rows_of(points, group), _rows_of(curves, group), color, time_name)
    ax.legend(loc="best", fontsize=LABEL_SIZE + 1, frameon=False)
    ax.set_xlabel(str(points.columns[0]))
    ax.set_ylabel(str(points.columns[1]))
    ax.set_aspect("equal", adjustable="box")
    _fit_limits([panel])
    return ax


@overload
def plot_comparison(acc: Accumulation, space: Space, *, between: Sequence[Hashable] | None = None,
                    colors: Sequence[ColorType] | None = None, dims: Sequence[Hashable] | None = None,
                    fig: Figure | None = None) -> Figure: ...


@overload
def plot_comparison(acc: Accumulation, space: Space, *, between: Sequence[Hashable] | None = None,
                    colors: Sequence[ColorType] | None = None, dims: Sequence[Hashable] | None = None,
                    fig: SubFigure) -> SubFigure: ...


def plot_comparison(acc: Accumulation, space: Space, *, between: Sequence[Hashable] | None = None,
                    colors: Sequence[ColorType] | None = None, dims: Sequence[Hashable] | None = None,
                    fig: Figure | SubFigure | None = None) -> Figure | SubFigure:
    """Draws two groups' mean networks on one scale, and their difference, side by side.

    Panel 1 is group a's mean network (``acc.mean_networks()``), panel 2 group b's with the same width
    scale (the larger of the two strongest connections), so that a line of one width means one weight in
    both; panel 3 is their difference a - b. Node sizes follow each group's code counts (the lines that
    carry each code; in the difference, both groups' lines), on one scale for the first two panels. The
    three panels share their limits, so that a node sits at the same place in each.

    Parameters
    ----------
    acc : Accumulation
        Accumulated with ``groups=``.
    space : Space
        A fitted space (its ``nodes_`` give the positions).
    between : pair of groups, optional
        Groups a and b, in this order; default the two groups there are, sorted.
    colors : pair of matplotlib colours, default ("C0", "C1")
    dims : pair of column names, optional
        The two columns of ``space.nodes_`` to draw; default the first two.
    fig : matplotlib.figure.Figure or SubFigure, optional
        An empty figure, or subfigure, to draw into (its figure gets a constrained layout unless it has a
        layout already); a new figure when None.

    Returns
    -------
    matplotlib.figure.Figure or SubFigure
        ``fig`` (or the new figure), with its three axes in ``fig.axes``.

    Raises
    ------
    TypeError
        ``acc`` is not an Accumulation, ``fig`` not a Figure or SubFigure.
    ValueError
        ``acc`` without groups; a space that is not fitted, or fitted on other connections; a group of
        ``between`` not in ``acc.groups``, or not exactly two groups when ``between`` is not given; ``fig``
        already holds axes.

    See Also
    --------
    plot_network, plot_difference : the panels.
    compare_connections : the statistics of the same comparison.

    Examples
    --------
    >>> import matplotlib.pyplot as plt
    >>> import lumo_networks as ln
    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group")
    >>> fig = ln.plot_comparison(acc, ln.Space().fit(acc), between=("novices", "experts"))
    >>> [ax.get_title() for ax in fig.axes]
    ['novices (12 units)', 'experts (12 units)', 'novices − experts']
    >>> plt.close(fig)
    """
    if not isinstance(acc, Accumulation):
        raise TypeError(f"acc must be an Accumulation (from lumo_networks.accumulate), not {type(acc).__name__}")
    if acc.groups is None:
        raise ValueError("acc has no groups: accumulate with groups=<column> to compare groups")
    pair = _two_groups(acc.groups, between)
    layout = _NodeLayout.of(_fitted_nodes(space, acc), dims)
    pair_colors = _colors_pair(colors)
    means = acc.mean_networks()
    networks = [_weights(_row(means, g), "mean network", layout, signed=False) for g in pair]
    code_counts = acc.code_counts.groupby(acc.groups.to_numpy()).sum()
    counts = [_row(code_counts, g) for g in pair]
    scale = max(float(w.max()) for w in networks)
    node_scale = max(float(c.max()) for c in counts)
    fig = _comparison_figure(fig)
    axes = fig.subplots(1, 3)
    panels = []
    for ax, group, weights, count, color in zip(axes, pair, networks, counts, pair_colors):
        panel = _draw_network(ax, layout, weights, _node_sizes(count, node_scale, layout), scale, (color, color),
                              labels=True)
        if scale > 0:
            _width_key(panel, scale, color)
        size = _group_size(acc.groups, group)
        ax.set_title(f"{group} ({size} unit{'' if size == 1 else 's'})")
        panels.append(panel)
    difference = networks[0] - networks[1]
    largest = float(np.max(np.abs(difference.to_numpy()), initial=0.0))
    both = counts[0] + counts[1]
    panel = _draw_network(axes[2], layout, difference, _node_sizes(both, None, layout), largest, pair_colors,
                          labels=True)
    _difference_key(panel, largest, (str(pair[0]), str(pair[1])), pair_colors)
    axes[2].set_title(f"{pair[0]} \N{MINUS SIGN} {pair[1]}")
    panels.append(panel)
    for ax in axes[1:]:  # the panels share their limits: one scale of dim 2 on the left is enough
        ax.tick_params(labelleft=False)
        ax.set_ylabel("")
    _fit_limits(panels, same_limits=True)
    return fig


# --------------------------------------------------------------------------------------------------------------
# Checks of the arguments


@dataclass(frozen=True)
class _NodeLayout:
    """The nodes' names (as connection names spell them), their codes and their positions."""
    names: list[str]
    codes: list[Hashable]
    xy: np.ndarray  # (codes, 2)
    dims: tuple[Hashable, Hashable]

    @classmethod
    def of(cls, nodes: Any, dims: Sequence[Hashable] | None) -> _NodeLayout:
        if not isinstance(nodes, pd.DataFrame):
            raise TypeError(f"nodes must be a pandas DataFrame (codes x dimensions, such as space.nodes_), "
                            f"not {type(nodes).__name__}")
        columns = _dims(nodes, dims, "nodes")
        xy = _finite_frame(nodes[columns], "nodes", "code").to_numpy()
        codes = list(nodes.index)
        names = [str(c) for c in codes]
        seen: dict[str, Hashable] = {}
        for code, name in zip(codes, names):
            if name in seen:
                raise ValueError(f"nodes: the codes {seen[name]!r} and {code!r} are both named {name!r} in "
                                 "connection names; give each node a distinct name")
            seen[name] = code
        return cls(names, codes, xy, (columns[0], columns[1]))


def _dims(frame: pd.DataFrame, dims: Sequence[Hashable] | None, what: str) -> list[Hashable]:
    """The two columns to draw: `dims`, or the first two."""
    if dims is None:
        if frame.shape[1] < 2:
            raise ValueError(f"{what} must have at least two columns (dimensions) to draw, not {frame.shape[1]}")
        return [frame.columns[0], frame.columns[1]]
    if isinstance(dims, (str, bytes)) or not isinstance(dims, Sequence) or len(dims) != 2:
        raise ValueError(f"dims must be a pair of column names of {what}, not {dims!r}")
    _checks.require_columns(frame, list(dims), "dims")
    if dims[0] == dims[1]:
        raise ValueError(f"dims must name two different columns, not {dims[0]!r} twice")
    return list(dims)


def _finite_frame(frame: pd.DataFrame, what: str, row_kind: str) -> pd.DataFrame:
    """The frame as float64, after checking that every value is a finite number."""
    for column in frame.columns:
        dtype = frame[column].dtype
        if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype) \
                or pd.api.types.is_complex_dtype(dtype):
            raise ValueError(f"{what}: column {column!r} is not numeric (dtype {dtype})")
    values = frame.to_numpy(dtype=np.float64, na_value=np.nan)
    bad = ~np.isfinite(values)
    if bad.any():
        i, j = (int(k) for k in np.argwhere(bad)[0])
        raise ValueError(f"{what}: {row_kind} {_checks.describe_key(frame.index[i])} has a missing or infinite "
                         f"value in column {frame.columns[j]!r}")
    return pd.DataFrame(values, index=frame.index, columns=frame.columns)


def _weights(weights: Any, what: str, layout: _NodeLayout, *, signed: bool) -> pd.Series:
    """The weights as float64, indexed by connection name, after checking that each names a pair of nodes."""
    if not isinstance(weights, pd.Series):
        raise TypeError(f"{what} must be a pandas Series over connections (such as a row of acc.mean_networks()), "
                        f"not {type(weights).__name__}")
    names = [str(c) for c in weights.index]
    dtype = weights.dtype
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype) \
            or pd.api.types.is_complex_dtype(dtype):
        raise ValueError(f"{what} must hold numbers (dtype {dtype} given)")
    values = weights.to_numpy(dtype=np.float64, na_value=np.nan)
    for name, value in zip(names, values):
        if not np.isfinite(value):
            raise ValueError(f"{what}: connection {name!r} has a missing or infinite weight ({value})")
        if not signed and value < 0:
            raise ValueError(f"{what}: connection {name!r} has a negative weight ({value:g}); a network's weights "
                             "are at least 0 (draw a difference with plot_difference)")
    _edge_ends(names, layout, what)  # every name is a pair of nodes
    return pd.Series(values, index=pd.Index(names, name="connection"), name=weights.name)


def _edge_ends(connections: list[str], layout: _NodeLayout, what: str) -> list[tuple[int, int]]:
    """The positions (in the nodes) of the two codes each connection joins.

    The names are matched against the node names, not split on " & ", since a code name may hold " & ".
    Names in the core's pair order over all the nodes are read by position, which settles any name that two
    pairs of nodes would spell alike."""
    names = layout.names
    if connections == adjacency.connection_names(names):
        rows, cols = adjacency.connection_indices(len(names))
        return [(int(r), int(c)) for r, c in zip(rows, cols)]
    repeated = [name for name, count in Counter(connections).items() if count > 1]
    if repeated:
        raise ValueError(f"{what}: connection {repeated[0]!r} appears more than once")
    pairs: dict[str, set[tuple[int, int]]] = {}
    for i, a in enumerate(names):
        for j, b in enumerate(names):
            if i != j:
                pairs.setdefault(f"{a} & {b}", set()).add((min(i, j), max(i, j)))
    ends: list[tuple[int, int]] = []
    met: dict[tuple[int, int], str] = {}
    for connection in connections:
        found = sorted(pairs.get(connection, set()))
        if not found:
            raise ValueError(f"{what}: connection {connection!r} does not join two of the nodes "
                             f"({_shown(names)})")
        if len(found) > 1:
            readings = " or ".join(f"{names[i]!r} and {names[j]!r}" for i, j in found)
            raise ValueError(f"{what}: connection {connection!r} could join {readings}; give the weights of all "
                             "the nodes' connections in their order to settle it")
        if found[0] in met:
            raise ValueError(f"{what}: {met[found[0]]!r} and {connection!r} are the same connection")
        met[found[0]] = connection
        ends.append(found[0])
    return ends


def _same_connections(a: pd.Series, b: pd.Series) -> None:
    only_a = [c for c in a.index if c not in b.index]
    only_b = [c for c in b.index if c not in a.index]
    if only_a or only_b:
        side, name = ("weights_a", only_a[0]) if only_a else ("weights_b", only_b[0])
        raise ValueError(f"weights_a and weights_b must be over the same connections: only {side} has {name!r}")


def _node_sizes(node_weights: Any, node_scale: float | None, layout: _NodeLayout) -> np.ndarray | None:
    """Each node's marker area, linear in its weight over `node_scale`; None draws all alike."""
    if node_weights is None:
        if node_scale is not None:
            raise ValueError("node_scale scales node_weights: give node_weights with it")
        return None
    if not isinstance(node_weights, pd.Series):
        raise TypeError(f"node_weights must be a pandas Series over the codes (such as acc.code_counts.sum()), "
                        f"not {type(node_weights).__name__}")
    dtype = node_weights.dtype
    if pd.api.types.is_bool_dtype(dtype) or not pd.api.types.is_numeric_dtype(dtype) \
            or pd.api.types.is_complex_dtype(dtype):
        raise ValueError(f"node_weights must hold numbers (dtype {dtype} given)")
    by_name = {str(c): v for c, v in node_weights.items()}
    missing = [n for n in layout.names if n not in by_name]
    if missing:
        raise ValueError(f"node_weights has no weight for the node {missing[0]!r}")
    extra = [n for n in by_name if n not in layout.names]
    if extra:
        raise ValueError(f"node_weights names {extra[0]!r}, which is not one of the nodes ({_shown(layout.names)})")
    values = np.array([float(by_name[n]) for n in layout.names])
    bad = ~np.isfinite(values) | (values < 0)
    if bad.any():
        k = int(np.argmax(bad))
        raise ValueError(f"node_weights: the node {layout.names[k]!r} has weight {values[k]}; node weights are "
                         "finite and at least 0")
    node_scale = _scale(node_scale, float(values.max(initial=0.0)), "node_scale", "the largest node weight",
                        "a node would be drawn larger than the largest marker")
    share = values / node_scale if node_scale > 0 else np.zeros_like(values)
    low, high = NODE_AREA
    sizes: np.ndarray = low + (high - low) * share
    return sizes


def _scale(scale: Any, largest: float, what: str, largest_name: str,
           consequence: str = "a line would be drawn wider than the widest line of the key") -> float:
    """The value drawn at full size: `scale`, at least `largest`, or `largest` itself."""
    if scale is None:
        return largest
    if isinstance(scale, bool) or not isinstance(scale, (int, float, np.integer, np.floating)):
        raise TypeError(f"{what} must be a positive number or None, not {type(scale).__name__} {scale!r}")
    if not np.isfinite(scale) or scale <= 0:
        raise ValueError(f"{what} must be a positive finite number, not {scale}")
    if scale < largest:
        raise ValueError(f"{what} ({scale:g}) is below {largest_name} ({largest:g}): {consequence}")
    return float(scale)


def _color(color: Any, what: str) -> ColorType:
    if not mcolors.is_color_like(color):
        raise ValueError(f"{what}: {color!r} is not a matplotlib colour")
    result: ColorType = color
    return result


def _colors_pair(colors: Sequence[ColorType] | None) -> tuple[ColorType, ColorType]:
    if colors is None:
        return GROUP_COLORS
    if isinstance(colors, str) or not isinstance(colors, Sequence) or len(colors) != 2:
        raise ValueError(f"colors must be a pair of matplotlib colours (one per group), not {colors!r}")
    return _color(colors[0], "colors"), _color(colors[1], "colors")


def _pair(values: Sequence[str] | None, what: str, default: tuple[str, str]) -> tuple[str, str]:
    if values is None:
        return default
    if isinstance(values, str) or not isinstance(values, Sequence) or len(values) != 2:
        raise ValueError(f"{what} must be a pair of names, not {values!r}")
    return str(values[0]), str(values[1])


def _series_label(series: pd.Series, fallback: str) -> str:
    return fallback if series.name is None else str(series.name)


def _two_groups(groups: pd.Series, between: Sequence[Hashable] | None) -> tuple[Hashable, Hashable]:
    return _checks.pick_two_groups(list(pd.unique(groups.to_numpy())), between, "the picture compares two")


def _group_members(groups: pd.Series, group: Hashable) -> pd.Index:
    """The units of a group, at least two (a t-interval needs two)."""
    members = groups.index[(groups == group).to_numpy()]
    if len(members) < 2:
        units = ", ".join(_checks.describe_key(u) for u in members)
        raise ValueError(f"group {_checks.describe_key(group)} has {len(members)} unit ({units}); its mean's "
                         "interval needs at least two")
    return members


def _group_size(groups: pd.Series, group: Hashable) -> int:
    return int((groups == group).sum())


def _fitted_nodes(space: Any, acc: Accumulation) -> pd.DataFrame:
    """The space's node positions, after checking that it was fitted on the connections of `acc`."""
    nodes = getattr(space, "nodes_", None)
    if not isinstance(nodes, pd.DataFrame):
        raise ValueError("space is not fitted: call space.fit(acc) first")
    connections = getattr(space, "connections_", None)
    if connections is not None and list(connections) != acc.connections:
        raise ValueError(f"space was fitted on other connections ({len(connections)}) than those of acc "
                         f"({len(acc.connections)}): fit it on the same codes")
    return nodes


def _trajectory_parts(traj: Any) -> tuple[tuple[Hashable, Hashable], pd.DataFrame, pd.DataFrame]:
    """The two groups, the points and the curves of a Trajectories, checked."""
    parts = [getattr(traj, name, None) for name in ("between", "points", "curves")]
    between, points, curves = parts
    if between is None or not isinstance(points, pd.DataFrame) or not isinstance(curves, pd.DataFrame):
        raise TypeError(f"traj must be a Trajectories (from lumo_networks.trajectories), not {type(traj).__name__}")
    for frame, what, second in ((points, "traj.points", "time"), (curves, "traj.curves", "t")):
        if frame.index.nlevels != 2:
            raise ValueError(f"{what} must be indexed by (group, {second}), not by {frame.index.nlevels} level(s)")
        if frame.shape[1] < 2:
            raise ValueError(f"{what} must have two columns (dimensions), not {frame.shape[1]}")
        _finite_frame(frame.iloc[:, :2], what, "row")
    pair = tuple(between)
    if len(pair) != 2:
        raise ValueError(f"traj.between must hold two groups, not {between!r}")
    for group in pair:
        for frame, what in ((points, "traj.points"), (curves, "traj.curves")):
            if group not in frame.index.get_level_values(0):
                raise ValueError(f"{what} has no rows for group {_checks.describe_key(group)}")
    return (pair[0], pair[1]), points.iloc[:, :2], curves.iloc[:, :2]


def _row(frame: pd.DataFrame, label: Hashable) -> pd.Series:
    """The row of a group (a label of the index) as a Series named by it."""
    row: pd.Series = frame.iloc[list(frame.index).index(label)]
    return row


def _rows_of(frame: pd.DataFrame, group: Hashable) -> pd.DataFrame:
    """The rows of a group (the first level of the index), indexed by the second level."""
    rows = frame[(frame.index.get_level_values(0) == group)]
    return rows.droplevel(0)


def _time_name(traj: Any, points: pd.DataFrame) -> Hashable:
    """What a time is called: the time column of the accumulation (``traj.settings["time"]``), else the name
    of the points' second index level."""
    settings = getattr(traj, "settings", None)
    if isinstance(settings, Mapping) and settings.get("time") is not None:
        name: Hashable = settings["time"]
        return name
    return points.index.names[1]


def _shown(names: Sequence[str], limit: int = 12) -> str:
    return ", ".join(repr(n) for n in names[:limit]) + (", ..." if len(names) > limit else "")


# --------------------------------------------------------------------------------------------------------------
# Drawing


@dataclass
class _Panel:
    """An axes whose limits must hold its labels and markers: the texts, their offsets before any were moved
    apart (points) and the direction each points to, the markers' centres (data) with their radii (points),
    and the key below the axes."""
    ax: Axes
    texts: list[Annotation] = field(default_factory=list)
    offsets: list[tuple[float, float]] = field(default_factory=list)
    aims: list[tuple[float, float, float]] = field(default_factory=list)  # away from the centre; gap in points
    marker_xy: np.ndarray = field(default_factory=lambda: np.zeros((0, 2)))
    marker_radius: np.ndarray = field(default_factory=lambda: np.zeros(0))
    key: Legend | None = None
    key_offset: float | None = None  # pixels below the axes where the key was put


def _axes(ax: Any) -> Axes:
    if ax is None:
        _, new = plt.subplots(figsize=(6.0, 4.8), layout="constrained")
        return new
    if not isinstance(ax, Axes):
        raise TypeError(f"ax must be a matplotlib Axes or None, not {type(ax).__name__}")
    return ax


def _comparison_figure(fig: Any) -> Figure | SubFigure:
    if fig is None:
        return plt.figure(figsize=(15.0, 5.0), layout="constrained")
    if not isinstance(fig, (Figure, SubFigure)):
        raise TypeError(f"fig must be a matplotlib Figure, a SubFigure or None, not {type(fig).__name__}")
    if fig.axes:
        raise ValueError(f"fig already holds {len(fig.axes)} axes: pass an empty figure (plt.figure())")
    root = _root_of(fig)
    if root.get_layout_engine() is None:
        root.set_layout_engine("constrained")
    return fig


def _shade(color: ColorType, share: np.ndarray) -> np.ndarray:
    """The colour mixed with white, from SHADE_FLOOR of its strength at share 0 to all of it at share 1."""
    rgb = np.array(mcolors.to_rgb(color))
    strength = SHADE_FLOOR + (1 - SHADE_FLOOR) * np.clip(share, 0.0, 1.0)
    shaded: np.ndarray = 1 - strength[:, None] * (1 - rgb[None, :])
    return shaded


def _draw_network(ax: Axes, layout: _NodeLayout, weights: pd.Series, sizes: np.ndarray | None, scale: float,
                  colors: tuple[ColorType, ColorType], *, labels: bool) -> _Panel:
    """The lines (positive weights in colors[0], negative in colors[1]), the nodes and their labels."""
    ends = _edge_ends(list(weights.index), layout, "weights")
    values = weights.to_numpy()
    drawn = np.flatnonzero(values != 0)
    drawn = drawn[np.argsort(np.abs(values[drawn]), kind="stable")]  # the strongest last, on top
    share = np.abs(values[drawn]) / scale if scale > 0 else np.zeros(len(drawn))
    shades = {True: _shade(colors[0], share), False: _shade(colors[1], share)}
    for k, (edge, part) in enumerate(zip(drawn, share)):
        i, j = ends[edge]
        x, y = layout.xy[[i, j], 0], layout.xy[[i, j], 1]
        ax.add_line(Line2D(x, y, linewidth=MAX_WIDTH * part, color=shades[bool(values[edge] > 0)][k],
                           solid_capstyle="round", zorder=1 + part, gid=str(weights.index[edge])))
    areas = np.full(len(layout.names), NODE_AREA_UNWEIGHTED) if sizes is None else sizes
    ax.scatter(layout.xy[:, 0], layout.xy[:, 1], s=areas, c=NODE_COLOR, edgecolors="white", linewidths=0.8,
               zorder=3)
    ax.update_datalim(layout.xy)
    panel = _Panel(ax, marker_xy=layout.xy, marker_radius=np.sqrt(areas) / 2)
    if labels:
        _node_labels(panel, layout.names, layout.xy, np.sqrt(areas) / 2)
    ax.set_xlabel(str(layout.dims[0]))
    ax.set_ylabel(str(layout.dims[1]))
    ax.set_aspect("equal", adjustable="box")
    ax.autoscale_view()
    return panel


def _node_labels(panel: _Panel, names: list[str], xy: np.ndarray, radius: np.ndarray) -> None:
    """Each name just outside its node's marker, on the side away from the centre of the nodes."""
    centre = xy.mean(axis=0)
    for name, point, r in zip(names, xy, radius):
        _add_label(panel, name, point, centre, float(r) + LABEL_GAP)


def _add_label(panel: _Panel, text: str, xy: np.ndarray, centre: np.ndarray, gap: float,
               color: ColorType = "0.1") -> None:
    """A label `gap` points from its anchor `xy`, on the side away from `centre` (above it when they are one
    place), with a white halo that keeps it readable over the lines."""
    away = xy - centre
    direction = (0.0, 1.0) if np.hypot(*away) == 0 else (float(away[0]), float(away[1]))
    label = panel.ax.annotate(text, (float(xy[0]), float(xy[1])), xytext=(0.0, 0.0), textcoords="offset points",
                              fontsize=LABEL_SIZE, color=color, zorder=4,
                              path_effects=[patheffects.withStroke(linewidth=2.5, foreground="white")])
    panel.texts.append(label)
    panel.aims.append((*direction, gap))
    panel.offsets.append((0.0, 0.0))
    _aim(panel, len(panel.texts) - 1, SIDEWAYS)


def _aim(panel: _Panel, k: int, sideways: float) -> None:
    """Places label k on its side of its anchor. Labels are wide and low: beside the anchor only when the
    direction away from the centre is within about 25 degrees of horizontal (|cos| above `sideways`), else
    centred above or below it, so that they reach out sideways by half their width, not all of it."""
    dx, dy, gap = panel.aims[k]
    label = panel.texts[k]
    offset: tuple[float, float]
    if abs(dx) > sideways * np.hypot(dx, dy):
        offset = (gap if dx > 0 else -gap, 0.0)
        label.set_horizontalalignment("left" if dx > 0 else "right")
        label.set_verticalalignment("center")
    else:
        offset = (0.0, -gap if dy < 0 else gap)
        label.set_horizontalalignment("center")
        label.set_verticalalignment("top" if dy < 0 else "bottom")
    label.xyann = offset
    panel.offsets[k] = offset


def _key_weights(scale: float) -> list[float]:
    """Two to four round weights up to `scale` (such as 0.05, 0.1, 0.15 for a scale of 0.17)."""
    weights: list[float] = []
    for bins in (3, 4, 5, 6):
        ticks = ticker.MaxNLocator(nbins=bins, steps=[1, 2, 2.5, 5, 10]).tick_values(0.0, scale)
        # A tick a hair above the scale by rounding is the scale itself.
        weights = [float(t) for t in ticks if 0 < t <= scale * (1 + 1e-9)]
        if len(weights) >= 2:
            break
    return weights


def _key_handles(scale: float, color: ColorType) -> tuple[list[Line2D], list[str]]:
    weights = _key_weights(scale)
    share = np.array(weights) / scale
    shades = _shade(color, share)
    handles = [Line2D([], [], linewidth=MAX_WIDTH * s, color=c, solid_capstyle="butt") for s, c in zip(share, shades)]
    return handles, [f"{w:g}" for w in weights]


def _width_key(panel: _Panel, scale: float, color: ColorType) -> None:
    """The key of line widths, in one row below the axes."""
    handles, names = _key_handles(scale, color)
    panel.key = panel.ax.legend(handles, names, title="weight", ncols=max(1, len(handles)), **KEY_STYLE)


def _difference_key(panel: _Panel, scale: float, names: tuple[str, str],
                    colors: tuple[ColorType, ColorType]) -> None:
    """Which colour is which network (first row) and a few round differences in a neutral grey (second row),
    below the axes."""
    colour_handles = [Line2D([], [], linewidth=MAX_WIDTH / 2, color=c) for c in colors]
    colour_names = [f"stronger for {names[0]}", f"stronger for {names[1]}"]
    width_handles, width_names = _key_handles(scale, "0.25") if scale > 0 else ([], [])
    columns = max(2, len(width_handles))
    blank = Line2D([], [], linestyle="none")
    handles: list[Line2D] = []
    texts: list[str] = []
    for k in range(columns):  # a legend fills its columns first: each column holds a colour over a width
        handles += [colour_handles[k] if k < 2 else blank, width_handles[k] if k < len(width_handles) else blank]
        texts += [colour_names[k] if k < 2 else "", width_names[k] if k < len(width_names) else ""]
    panel.key = panel.ax.legend(handles, texts, title="weight difference", ncols=columns, **KEY_STYLE)


def _place_key(panel: _Panel) -> bool:
    """Puts the key just below the axis' tick labels and label, wherever the layout puts the axes; True when
    it moved."""
    if panel.key is None:
        return False
    ax = panel.ax
    figure = _root_figure(ax)
    axis = ax.xaxis.get_tightbbox()
    below = (0.0 if axis is None else max(0.0, ax.bbox.y0 - axis.y0)) + KEY_GAP * figure.dpi / 72.0
    if panel.key_offset is not None and abs(below - panel.key_offset) < 0.5:
        return False
    shift = mtransforms.ScaledTranslation(0.0, -below / figure.dpi, figure.dpi_scale_trans)
    panel.key.set_bbox_to_anchor((0.5, 0.0), transform=ax.transAxes + shift)
    panel.key_offset = below
    return True


def _origin_lines(ax: Axes) -> None:
    ax.axhline(0.0, color="0.85", linewidth=0.8, zorder=0)
    ax.axvline(0.0, color="0.85", linewidth=0.8, zorder=0)


def _draw_group_points(ax: Axes, xy: np.ndarray, group: Hashable, color: ColorType, conf_level: float) -> None:
    ax.scatter(xy[:, 0], xy[:, 1], s=22, color=color, alpha=0.55, edgecolors="none", zorder=2,
               label=f"{group} (n = {len(xy)})")
    interval = modeling.mean_ci(np.ascontiguousarray(xy), conf_level=conf_level)  # rows: dims; mean, lower, upper
    mean, lower, upper = interval[:, 0], interval[:, 1], interval[:, 2]
    ax.errorbar(mean[0], mean[1], xerr=[[mean[0] - lower[0]], [upper[0] - mean[0]]],
                yerr=[[mean[1] - lower[1]], [upper[1] - mean[1]]], fmt="s", color=color, markersize=7,
                markeredgecolor="black", markeredgewidth=0.8, ecolor=color, elinewidth=1.6, capsize=4, zorder=4)


def _mean_legend(ax: Axes, conf_level: float) -> None:
    handles, names = ax.get_legend_handles_labels()
    mean = Line2D([], [], marker="s", color="0.4", markeredgecolor="black", markersize=6, linestyle="none")
    ax.legend([*handles, mean], [*names, f"mean, {100 * conf_level:g}% CI"], loc="best", fontsize=LABEL_SIZE + 1,
              frameon=False)


def _draw_trajectory(ax: Axes, panel: _Panel, group: Hashable, points: pd.DataFrame, curve: pd.DataFrame,
                     color: ColorType, time_name: Hashable) -> None:
    """A group's curve (with an arrowhead at its end), its points shaded from light at the first time to the
    full colour at the last, and the first and last time written beside them."""
    xy = points.to_numpy(dtype=np.float64)
    line = curve.to_numpy(dtype=np.float64)
    ax.plot(line[:, 0], line[:, 1], color=color, linewidth=2.0, zorder=2, solid_capstyle="round")
    if len(line) >= 2:
        ax.annotate("", xy=(float(line[-1, 0]), float(line[-1, 1])),
                    xytext=(float(line[-2, 0]), float(line[-2, 1])), zorder=2,
                    arrowprops=dict(arrowstyle="-|>", color=color, linewidth=2.0, mutation_scale=14, shrinkA=0,
                                    shrinkB=0))
    order = np.linspace(0.0, 1.0, len(xy)) if len(xy) > 1 else np.ones(1)
    ax.scatter(xy[:, 0], xy[:, 1], s=CURVE_POINTS_SIZE ** 2, c=_shade(color, order), edgecolors=color,
               linewidths=0.6, zorder=3)
    ax.add_line(Line2D([], [], color=color, linewidth=2.0, marker="o", markersize=CURVE_POINTS_SIZE,
                       markeredgecolor=color, label=str(group)))  # the legend's entry: points and curve
    panel.marker_xy = np.vstack([panel.marker_xy, xy, line])
    radii = [np.full(len(xy), CURVE_POINTS_SIZE / 2), np.full(len(line), 1.0)]
    panel.marker_radius = np.concatenate([panel.marker_radius, *radii])
    times = list(points.index)
    center = np.vstack([xy, line]).mean(axis=0)
    for k in sorted({0, len(times) - 1}):
        name = f"{time_name} {times[k]}" if time_name is not None else str(times[k])
        _add_label(panel, name, xy[k], center, CURVE_POINTS_SIZE / 2 + LABEL_GAP + 1, color=color)


# --------------------------------------------------------------------------------------------------------------
# Limits that hold the labels


def _root_figure(ax: Axes) -> Figure:
    figure = ax.figure
    if figure is None:
        raise ValueError("ax is not on a figure")
    return _root_of(figure)


def _root_of(figure: Figure | SubFigure) -> Figure:
    """The figure that a (sub)figure belongs to: the one that draws, and holds the layout."""
    while isinstance(figure, SubFigure):
        figure = figure.figure
    return figure


def _fit_limits(panels: list[_Panel], *, same_limits: bool = False) -> None:
    """Widens each axes' limits until its labels and markers lie inside them, moves apart labels that
    overlap, and lets the axes fill the place the layout gives them.

    A label's size is fixed in points, so the room it needs in data units shrinks as the limits grow: each
    round draws the figure (layout included), measures the labels and markers, sets the limits that hold
    them with LIMIT_PAD pixels to spare, and widens their shorter side until, at equal aspect, the axes fill
    their place (the room is then inside the frame rather than around it); it stops once nothing changes.
    Labels beside the outermost nodes may need more room than the axes have (the limits would grow without
    end): the labels then go above or below their nodes, where they need half as much."""
    if _fit_rounds(panels, same_limits, MAX_GROWTH):
        return
    for panel in panels:
        for k in range(len(panel.texts)):
            _aim(panel, k, sideways=1.0)
    _fit_rounds(panels, same_limits, np.inf)


def _fit_rounds(panels: list[_Panel], same_limits: bool, max_growth: float) -> bool:
    """The rounds of :func:`_fit_limits`; False when they do not settle, or the limits would grow beyond
    `max_growth` times the extent of the data."""
    figure = _root_figure(panels[0].ax)
    for _ in range(FIT_ROUNDS):
        for panel in panels:
            for text, offset in zip(panel.texts, panel.offsets):
                text.xyann = offset
        figure.draw_without_rendering()
        keys_moved = [_place_key(panel) for panel in panels]
        for panel in panels:
            _separate_labels(panel, figure.dpi)
        holding = [_holds(panel.ax, _needed_limits(panel, pad=0.0)) for panel in panels]
        if all(holding) and not any(keys_moved) and all(_fills_slot(panel.ax) for panel in panels):
            return True
        # From what is needed at the present scale, not from the present limits: they may shrink again.
        wanted = [_needed_limits(panel, pad=LIMIT_PAD) for panel in panels]
        ratios = [_slot_ratio(panel.ax) for panel in panels]
        if same_limits:
            union = np.array([min(w[0] for w in wanted), max(w[1] for w in wanted),
                              min(w[2] for w in wanted), max(w[3] for w in wanted)])
            wanted = [union] * len(panels)
            ratios = [float(np.mean(ratios))] * len(panels)
        if any(_grown(panel.ax, limits) > max_growth for panel, limits in zip(panels, wanted)):
            return False
        for panel, limits, ratio in zip(panels, wanted, ratios):
            x0, x1, y0, y1 = _filled(limits, ratio)
            panel.ax.set_xlim(x0, x1)
            panel.ax.set_ylim(y0, y1)
    return False


def _grown(ax: Axes, limits: np.ndarray) -> float:
    """How many times the larger side of the data the larger side of the limits is (0 for data at a point)."""
    data = max(ax.dataLim.width, ax.dataLim.height)
    return float(max(limits[1] - limits[0], limits[3] - limits[2]) / data) if data > 0 else 0.0


def _limits(ax: Axes) -> np.ndarray:
    return np.array([*ax.get_xlim(), *ax.get_ylim()])


def _slot_ratio(ax: Axes) -> float:
    """Height over width of the place the layout gives the axes (before equal aspect shrinks it)."""
    # The position is a fraction of the axes' own (sub)figure.
    figure = ax.figure
    if figure is None:
        raise ValueError("ax is not on a figure")
    slot = ax.get_position(original=True).transformed(figure.transSubfigure)
    return float(slot.height / slot.width)


def _fills_slot(ax: Axes) -> bool:
    x0, x1, y0, y1 = _limits(ax)
    # The layout moves the slot a little with the limits (tick labels change): within 3% the axes fill it.
    return bool(abs((y1 - y0) / (x1 - x0) / _slot_ratio(ax) - 1) < 0.03)


def _filled(limits: np.ndarray, ratio: float) -> tuple[float, float, float, float]:
    """The limits with their shorter side widened about its centre to height / width = `ratio`."""
    x0, x1, y0, y1 = (float(v) for v in limits)
    width, height = x1 - x0, y1 - y0
    if height < ratio * width:
        grow = (ratio * width - height) / 2
        return x0, x1, y0 - grow, y1 + grow
    grow = (height / ratio - width) / 2
    return x0 - grow, x1 + grow, y0, y1


def _needed_limits(panel: _Panel, pad: float) -> np.ndarray:
    """(x0, x1, y0, y1) in data units that hold the axes' data, its labels and its markers, `pad` pixels to
    spare, at the axes' present scale."""
    ax = panel.ax
    to_data = ax.transData.inverted()
    boxes = [ax.transData.transform(ax.dataLim.get_points())]
    for text in panel.texts:
        box = text.get_window_extent()
        boxes.append(box.get_points())
    if len(panel.marker_xy):
        centres = ax.transData.transform(panel.marker_xy)
        radius = (panel.marker_radius * _root_figure(ax).dpi / 72.0)[:, None]
        boxes.append(centres - radius)
        boxes.append(centres + radius)
    corners = np.vstack(boxes)
    low = corners.min(axis=0) - pad
    high = corners.max(axis=0) + pad
    (x0, y0), (x1, y1) = to_data.transform(np.array([low, high]))
    return np.array([x0, x1, y0, y1])


def _holds(ax: Axes, need: np.ndarray) -> bool:
    x0, x1 = sorted(ax.get_xlim())
    y0, y1 = sorted(ax.get_ylim())
    # A hair of slack for the rounding of the transforms between data and pixels.
    tol_x, tol_y = 1e-9 * (x1 - x0), 1e-9 * (y1 - y0)
    return bool(need[0] >= x0 - tol_x and need[1] <= x1 + tol_x and need[2] >= y0 - tol_y and need[3] <= y1 + tol_y)


def _separate_labels(panel: _Panel, dpi: float) -> None:
    """Moves apart, vertically, labels whose boxes overlap (such as those of two nodes at one place): each of
    the two moves by half the overlap, the higher one up."""
    if len(panel.texts) < 2:
        return
    boxes = np.array([t.get_window_extent().get_points().ravel() for t in panel.texts])  # x0, y0, x1, y1
    shift = np.zeros(len(boxes))  # pixels
    gap = 1.0
    for _ in range(50):
        moved = False
        for i in range(len(boxes)):
            for j in range(i + 1, len(boxes)):
                a, b = boxes[i], boxes[j]
                if a[0] >= b[2] or b[0] >= a[2]:
                    continue
                overlap = min(a[3], b[3]) - max(a[1], b[1]) + gap
                if overlap <= 0:
                    continue
                up, down = (j, i) if (b[1] + b[3]) >= (a[1] + a[3]) else (i, j)
                for k, sign in ((up, 1.0), (down, -1.0)):
                    boxes[k, [1, 3]] += sign * overlap / 2
                    shift[k] += sign * overlap / 2
                moved = True
        if not moved:
            break
    for text, offset, dy in zip(panel.texts, panel.offsets, shift):
        if dy:
            text.xyann = (offset[0], offset[1] + dy * 72.0 / dpi)
