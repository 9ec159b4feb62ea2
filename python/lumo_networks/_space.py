"""The space of unit networks: a rotation of the normalised, centred networks that places every unit at a
point, and node positions for the codes so that a unit's network drawn on them sits near its point."""

from __future__ import annotations

from collections.abc import Hashable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt
import pandas as pd

from _lumo import adjacency, modeling, normalization

from . import _accumulate, _checks

Array = npt.NDArray[np.float64]

ROTATIONS = ("svd", "means")
# Components of a direction whose magnitudes agree to this relative tolerance count as tied for the sign
# rule: a direction that symmetric data make with two equal components comes out of LAPACK with them equal
# only up to the last bits, and which of them is larger must not decide the sign.
TIE_TOLERANCE = 1e-10


class NotFittedError(ValueError, AttributeError):
    """A :class:`Space` was asked to place units before it was fitted.

    A ValueError (and an AttributeError, as a learned attribute that is not there yet would be), so that
    ``except ValueError`` catches it as it catches scikit-learn's error of the same name.
    """


class Space:
    """A space of unit networks: each unit at a point, each code at a node position.

    Parameters
    ----------
    n_dims : int, default 2
        The number of dimensions kept. At most min(units - 1, connections) of the fitted data: centred
        networks of n units span at most n - 1 directions, and they have one coordinate per connection.
    rotation : {"svd", "means"}, default "svd"
        "svd": the principal directions of the centred networks. "means": dimension 1 runs from the mean
        network of one group to that of the other, the others are the principal directions of what is left.
    between : tuple of two groups, optional
        With ``rotation="means"``: the groups (a, b) whose mean networks give dimension 1, group a on its
        positive side. Without it the units must belong to exactly two groups, taken in sorted order.

    Attributes
    ----------
    points_ : pandas.DataFrame
        The fitted units' points: one row per unit, one column per dimension (``"dim 1"``, ``"dim 2"``, ...;
        the columns' name is ``"dimension"``).
    nodes_ : pandas.DataFrame
        The node position of each code (rows, named ``"code"``) on each dimension.
    centroids_ : pandas.DataFrame
        The fitted units' centroids on the node positions (NaN for a unit without any connection).
    node_fit_ : pandas.Series
        Per dimension, the Pearson correlation of the points and the centroids.
    explained_variance_ratio_ : pandas.Series
        Per dimension, the share of the centred networks' variance that it carries.
    components_ : pandas.DataFrame
        The unit directions of the dimensions (rows) in the space of connections (columns).
    mean_ : pandas.Series
        The mean normalised network of the fitted units, per connection.
    codes_ : list
        The codes, in the order that made the connections.
    connections_ : list of str
        The connection names (``"A & B"``), in the core's pair order.
    between_ : tuple of two groups or None
        With ``rotation="means"``, the groups (a, b) of dimension 1; None with ``"svd"``.

    See Also
    --------
    lumo_networks.accumulate : makes the counts that a space is fitted on.
    lumo_networks.compare_groups : compares two groups' points dimension by dimension.

    Notes
    -----
    Let c_u be unit u's counts over the K connections, n the number of fitted units.

    *Networks.* w_u = c_u / ||c_u|| (``normalization.normalize_networks``); a unit without any connection
    (c_u = 0) keeps w_u = 0. The mean m = (1/n) sum_u w_u is ``mean_`` and the centred networks are
    z_u = w_u - m (``modeling.center_points``).

    *rotation="svd".* With Z = U S V^T the thin singular value decomposition of the centred networks (rows
    z_u), dimension k is the k-th right singular vector v_k. Its share of variance is
    s_k^2 / sum_j s_j^2.

    *rotation="means".* With g_a and g_b the mean networks of the units of groups a and b,
    dimension 1 is d_1 = (g_a - g_b) / ||g_a - g_b||, so that group a's mean point lies on the positive side.
    Dimensions 2, 3, ... are the principal directions of the centred networks after their component along d_1
    is removed, Z (I - d_1 d_1^T); they are orthogonal to d_1, so the two groups' mean points differ on
    dimension 1 only. The share of variance of dimension k is sum_u x_uk^2 / sum_u ||z_u||^2.

    *Signs.* A singular vector is defined up to its sign. Each direction but the means rotation's d_1 is
    turned so that its largest-magnitude component is positive; of components whose magnitudes agree within a
    relative 1e-10 the first decides. The space then does not depend on the sign that a LAPACK build picks.

    *Points.* x_u = D z_u, with D the directions (``components_``, one row per dimension). ``transform``
    places new units with the fitted mean: x = D (w - m), so a new unit without any connection lies at -D m.

    *Node positions.* The centroid of unit u on node positions N (codes x dimensions) is the mean of the
    midpoints of its connections' edges, weighted by its network's weights:
    c_u = sum_l w_ul (N_a(l) + N_b(l)) / 2 / sum_l w_ul, where a(l) and b(l) are the codes that connection l
    joins. It is linear in N, c_u = A_u N with A_u[a] = (sum of w_ul over the connections l that touch code a)
    / (2 sum_l w_ul). N is the minimum-norm least-squares solution of min_N sum_u ||x_u - A_u N||^2 over the
    fitted units that have a connection (``numpy.linalg.lstsq``). A unit without any connection has no
    centroid (NaN) and is left out of the fit; a code that no fitted unit connects sits at the origin.
    ``node_fit_`` is, per dimension, the Pearson correlation of x_uk and c_uk over the units with a centroid:
    NaN when either is constant.

    *Reproducibility.* The normalised and centred networks and ``mean_`` are the core's and give the same
    bits on every machine. The directions, points, shares of variance, node positions and centroids come from
    NumPy's LAPACK (singular value decomposition, least squares) and may differ in their last bits between
    machines. When the data span fewer directions than ``n_dims`` (units that repeat one network), the extra
    dimensions carry no variance and their directions are arbitrary.

    Examples
    --------
    >>> import pandas as pd
    >>> import lumo_networks as ln
    >>> counts = pd.DataFrame({"A & B": [3.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0], "B & C": [1.0, 1.0, 0.0]},
    ...                       index=["u1", "u2", "u3"])
    >>> space = ln.Space(n_dims=1).fit(counts, codes=["A", "B", "C"])
    >>> space
    Space(n_dims=1, rotation='svd', between=None)
    >>> space.points_.round(3)
    dimension  dim 1
    u1         0.643
    u2        -0.667
    u3         0.025
    >>> bool((space.transform(counts) == space.points_).all().all())
    True

    The example table's novices and experts, apart on dimension 1:

    >>> acc = ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker",
    ...                     conversations="conversation", groups="group")
    >>> space = ln.Space(rotation="means", between=("novices", "experts")).fit(acc)
    >>> means = space.points_.groupby(acc.groups).mean()
    >>> means["dim 1"].round(2).to_dict()
    {'experts': -0.2, 'novices': 0.2}
    >>> bool(abs(means.loc["novices", "dim 2"] - means.loc["experts", "dim 2"]) < 1e-12)
    True
    """

    def __init__(self, n_dims: int = 2, *, rotation: str = "svd", between: Sequence[Hashable] | None = None) -> None:
        self.n_dims = n_dims
        self.rotation = rotation
        self.between = between

    def __repr__(self) -> str:
        return f"Space(n_dims={self.n_dims!r}, rotation={self.rotation!r}, between={self.between!r})"

    def fit(self, X: _accumulate.Accumulation | pd.DataFrame, groups: pd.Series | None = None,
            codes: Sequence[Hashable] | None = None) -> Space:
        """Learns the space of the units of `X`.

        Parameters
        ----------
        X : Accumulation or pandas.DataFrame
            An :class:`Accumulation` (its ``counts``, ``codes`` and ``groups`` are used), or counts: one row
            per unit, one column per connection, named ``"A & B"`` as ``adjacency.connection_names(codes)``
            names them (in any order), no value missing, infinite or negative.
        groups : pandas.Series, optional
            Each unit's group, indexed by the units; read by ``rotation="means"`` only. It replaces the
            groups of an Accumulation.
        codes : list, optional
            With a counts DataFrame, the code names in the order that made its connections; with an
            Accumulation, None (or its own codes).

        Returns
        -------
        Space
            self, fitted.

        Raises
        ------
        ValueError
            A setting out of range (``n_dims`` above min(units - 1, connections), an unknown ``rotation``,
            ``between`` groups that are not there or ``between`` with ``rotation="svd"``); fewer than two
            units or a unit named twice; counts that are missing, infinite or negative, or columns that are
            not the connections of `codes`; ``rotation="means"`` without groups, with a unit without a group,
            with other than two groups and no ``between``, or with two groups of the same mean network;
            networks that are all the same.
        TypeError
            `X` is neither an Accumulation nor a DataFrame, a counts DataFrame without `codes`, `groups`
            that is not a Series, or ``n_dims`` that is not an int.

        See Also
        --------
        Space.transform : places new units in the fitted space.

        Examples
        --------
        >>> import pandas as pd
        >>> import lumo_networks as ln
        >>> counts = pd.DataFrame({"A & B": [3.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0],
        ...                        "B & C": [1.0, 1.0, 0.0]}, index=["u1", "u2", "u3"])
        >>> space = ln.Space(n_dims=2).fit(counts, codes=["A", "B", "C"])
        >>> space.nodes_.index.tolist(), space.components_.shape
        (['A', 'B', 'C'], (2, 3))
        """
        n_dims, rotation = _check_settings(self.n_dims, self.rotation, self.between)
        frame, codes_, acc_groups = _fit_input(X, codes)
        connections = [str(c) for c in frame.columns]
        values = _count_values(frame, "X")
        n_units, n_connections = values.shape
        _check_units(frame.index, n_dims, n_connections)
        between: tuple[Hashable, Hashable] | None = None
        in_a = in_b = np.zeros(n_units, dtype=bool)
        if rotation == "means":
            unit_groups = _unit_groups(groups if groups is not None else acc_groups, frame.index)
            between, in_a, in_b = _pick_between(unit_groups, self.between)

        networks = normalization.normalize_networks(values)
        mean = modeling.mean_ci(networks)[:, 0]
        centred = modeling.center_points(networks)
        if rotation == "svd":
            _require_spread(centred)
            directions, shares = _svd_directions(centred, n_dims)
        else:
            difference = networks[in_a].mean(axis=0) - networks[in_b].mean(axis=0)
            _require_difference(difference, n_units, between)
            directions = _means_directions(centred, difference, n_dims)
            shares = None

        dims = dimension_index(n_dims)
        connection_index = pd.Index(connections, name="connection")
        self.codes_ = list(codes_)
        self.connections_ = connections
        self.between_ = between
        self.mean_ = pd.Series(mean, index=connection_index, name="mean")
        self.components_ = pd.DataFrame(directions, index=dims, columns=connection_index)
        points = self._project(centred)
        if shares is None:
            shares = (points ** 2).sum(axis=0) / (centred ** 2).sum()
        self.explained_variance_ratio_ = pd.Series(shares, index=dims, name="explained_variance_ratio")
        self.points_ = pd.DataFrame(points, index=frame.index, columns=dims)

        weights = _centroid_weights(networks, len(self.codes_))
        nodes = _node_positions(weights, points)
        self.nodes_ = pd.DataFrame(nodes, index=pd.Index(self.codes_, name="code"), columns=dims)
        centroids = weights @ nodes
        self.centroids_ = pd.DataFrame(centroids, index=frame.index, columns=dims)
        self.node_fit_ = pd.Series(_correlations(points, centroids), index=dims, name="node_fit")
        return self

    def transform(self, X: _accumulate.Accumulation | pd.DataFrame) -> pd.DataFrame:
        """Places units in the fitted space.

        Parameters
        ----------
        X : Accumulation or pandas.DataFrame
            Counts of the fitted connections, one row per unit (columns in any order, named as
            ``connections_``); a unit without any connection may be a row of zeros.

        Returns
        -------
        pandas.DataFrame
            One row per unit of `X`, one column per dimension: D (w - m) with the fitted directions D and
            mean m (``components_``, ``mean_``).

        Raises
        ------
        NotFittedError
            The space has not been fitted (a ValueError).
        ValueError
            Counts that are missing, infinite or negative, or columns that are not the fitted connections.
        TypeError
            `X` is neither an Accumulation nor a DataFrame.

        See Also
        --------
        Space.fit_transform : fits and gives the fitted units' points.
        Space.centroids : the centroids of new units on the node positions.

        Examples
        --------
        >>> import pandas as pd
        >>> import lumo_networks as ln
        >>> counts = pd.DataFrame({"A & B": [3.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0],
        ...                        "B & C": [1.0, 1.0, 0.0]}, index=["u1", "u2", "u3"])
        >>> space = ln.Space(n_dims=1).fit(counts, codes=["A", "B", "C"])
        >>> new = pd.DataFrame({"B & C": [2.0], "A & B": [6.0], "A & C": [0.0]}, index=["u4"])
        >>> space.transform(new).round(3)
        dimension  dim 1
        u4         0.643
        """
        frame = self._new_counts(X)
        networks = normalization.normalize_networks(_count_values(frame, "X"))
        points = self._project(networks - self.mean_.to_numpy())
        return pd.DataFrame(points, index=frame.index, columns=self.components_.index.copy())

    def fit_transform(self, X: _accumulate.Accumulation | pd.DataFrame, groups: pd.Series | None = None,
                      codes: Sequence[Hashable] | None = None) -> pd.DataFrame:
        """Fits the space on `X` and gives its units' points.

        Parameters
        ----------
        X, groups, codes
            As for :meth:`fit`.

        Returns
        -------
        pandas.DataFrame
            ``points_``, a copy.

        Raises
        ------
        ValueError, TypeError
            As :meth:`fit`.

        See Also
        --------
        Space.fit, Space.transform

        Examples
        --------
        >>> import pandas as pd
        >>> import lumo_networks as ln
        >>> counts = pd.DataFrame({"A & B": [3.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0],
        ...                        "B & C": [1.0, 1.0, 0.0]}, index=["u1", "u2", "u3"])
        >>> ln.Space(n_dims=1).fit_transform(counts, codes=["A", "B", "C"]).shape
        (3, 1)
        """
        return self.fit(X, groups=groups, codes=codes).points_.copy()

    def centroids(self, X: _accumulate.Accumulation | pd.DataFrame) -> pd.DataFrame:
        """The centroids of units' networks on the fitted node positions.

        Parameters
        ----------
        X : Accumulation or pandas.DataFrame
            Counts of the fitted connections, as for :meth:`transform`.

        Returns
        -------
        pandas.DataFrame
            One row per unit, one column per dimension: c_u = A_u N (see the class's Notes); NaN for a unit
            without any connection.

        Raises
        ------
        NotFittedError
            The space has not been fitted (a ValueError).
        ValueError
            Counts that are missing, infinite or negative, or columns that are not the fitted connections.
        TypeError
            `X` is neither an Accumulation nor a DataFrame.

        See Also
        --------
        Space.transform : the units' points.

        Examples
        --------
        >>> import pandas as pd
        >>> import lumo_networks as ln
        >>> counts = pd.DataFrame({"A & B": [3.0, 0.0, 1.0], "A & C": [0.0, 2.0, 1.0],
        ...                        "B & C": [1.0, 1.0, 0.0]}, index=["u1", "u2", "u3"])
        >>> space = ln.Space(n_dims=1).fit(counts, codes=["A", "B", "C"])
        >>> space.centroids(pd.DataFrame({"A & B": [0.0], "A & C": [0.0], "B & C": [0.0]}))
        dimension  dim 1
        0            NaN
        """
        frame = self._new_counts(X)
        networks = normalization.normalize_networks(_count_values(frame, "X"))
        centroids = _centroid_weights(networks, len(self.codes_)) @ self.nodes_.to_numpy()
        return pd.DataFrame(centroids, index=frame.index, columns=self.components_.index.copy())

    def _project(self, centred: Array) -> Array:
        """D z for every row z: one path, so that fitted units placed again land on the same bits."""
        directions = np.ascontiguousarray(self.components_.to_numpy(dtype=np.float64))
        return np.asarray(np.ascontiguousarray(centred) @ directions.T, dtype=np.float64)

    def _new_counts(self, X: Any) -> pd.DataFrame:
        if not hasattr(self, "components_"):
            raise NotFittedError("this Space is not fitted yet: call fit(...) before placing units in it")
        frame = _frame_of(X)
        return _match_columns(frame, self.connections_, "X")


def dimension_index(n_dims: int) -> pd.Index:
    """The labels of the dimensions: "dim 1", "dim 2", ..., named "dimension"."""
    return pd.Index([f"dim {k}" for k in range(1, n_dims + 1)], name="dimension")


def _check_settings(n_dims: Any, rotation: Any, between: Any) -> tuple[int, str]:
    n_dims = _checks.positive_int(n_dims, "n_dims")
    rotation = _checks.one_of(rotation, ROTATIONS, "rotation")
    if between is not None:
        if rotation != "means":
            raise ValueError(f"between picks the groups of rotation='means'; rotation={rotation!r} does not "
                             f"use it (got between={between!r})")
        if isinstance(between, (str, bytes)) or not isinstance(between, (tuple, list)) or len(between) != 2:
            raise ValueError(f"between must be a pair of groups (a, b), not {between!r}")
        if between[0] == between[1]:
            raise ValueError(f"between must name two different groups, not {between!r}")
    return int(n_dims), rotation


def _frame_of(X: Any) -> pd.DataFrame:
    if isinstance(X, _accumulate.Accumulation):
        return X.counts
    if isinstance(X, pd.DataFrame):
        return X
    raise TypeError(f"X must be an Accumulation or a DataFrame of counts (units x connections), not "
                    f"{type(X).__name__}")


def _fit_input(X: Any, codes: Any) -> tuple[pd.DataFrame, list[Hashable], pd.Series | None]:
    """The counts (columns in the order of the codes' connections), the codes and the Accumulation's groups."""
    frame = _frame_of(X)
    if isinstance(X, _accumulate.Accumulation):
        if codes is not None and list(codes) != X.codes:
            raise ValueError(f"codes: an Accumulation brings its own codes {X.codes!r}; leave codes=None "
                             f"(got {list(codes)!r})")
        code_list, groups = X.codes, X.groups
    else:
        if codes is None:
            raise TypeError("a DataFrame of counts needs codes=[...]: the code names, in the order that made "
                            "its connections")
        code_list, groups = _code_list(codes), None
    connections = adjacency.connection_names([str(c) for c in code_list])
    repeated = sorted({c for c in connections if connections.count(c) > 1})
    if repeated:
        raise ValueError(f"codes: the codes {code_list!r} make the connection {repeated[0]!r} twice; give codes "
                         "whose names make distinct connections")
    return _match_columns(frame, connections, "X"), code_list, groups


def _code_list(codes: Any) -> list[Hashable]:
    if isinstance(codes, (str, bytes)) or not isinstance(codes, (Sequence, pd.Index, np.ndarray)):
        raise TypeError(f"codes must be a list of code names, not {type(codes).__name__}")
    code_list = list(codes)
    if len(code_list) < 2:
        raise ValueError(f"codes: a network needs at least two codes, got {len(code_list)}")
    repeated = sorted({repr(c) for c in code_list if code_list.count(c) > 1})
    if repeated:
        raise ValueError(f"codes: {', '.join(repeated)} is named more than once")
    return code_list


def _shown(names: Sequence[str], limit: int = 5) -> str:
    return ", ".join(repr(n) for n in names[:limit]) + (", ..." if len(names) > limit else "")


def _match_columns(frame: pd.DataFrame, connections: list[str], what: str) -> pd.DataFrame:
    """The frame's columns, named as `connections` (their str), put in that order."""
    names = [str(c) for c in frame.columns]
    repeated = sorted({n for n in names if names.count(n) > 1})
    if repeated:
        raise ValueError(f"{what}: the column {repeated[0]!r} appears more than once")
    expected = set(connections)
    missing = [c for c in connections if c not in set(names)]
    unexpected = [n for n in names if n not in expected]
    if missing or unexpected:
        parts = ([f"missing {_shown(missing)}"] if missing else []) + \
                ([f"unexpected {_shown(unexpected)}"] if unexpected else [])
        raise ValueError(f"{what}: the columns are not the {len(connections)} connections of the codes: "
                         f"{'; '.join(parts)}")
    position = {n: k for k, n in enumerate(names)}
    ordered = frame.iloc[:, [position[c] for c in connections]]
    ordered.columns = pd.Index(connections, name="connection")
    return ordered


def _count_values(frame: pd.DataFrame, what: str) -> Array:
    """The counts as a C-ordered float64 array, after checking that they are numbers, none missing, infinite
    or negative."""
    for name, column in frame.items():
        if not pd.api.types.is_numeric_dtype(column.dtype) or pd.api.types.is_complex_dtype(column.dtype):
            raise ValueError(f"{what}: column {name!r} is not numeric (dtype {column.dtype}): counts are "
                             "non-negative numbers")
    values = np.ascontiguousarray(frame.to_numpy(dtype=np.float64, na_value=np.nan))
    bad = ~np.isfinite(values) | (values < 0)
    if bad.any():
        i, j = (int(k) for k in np.argwhere(bad)[0])
        value = values[i, j]
        detail = "a missing value" if np.isnan(value) else \
            "an infinite value" if np.isinf(value) else f"a negative value ({value:g})"
        raise ValueError(f"{what}: unit {_checks.describe_key(frame.index[i])} has {detail} in connection "
                         f"{str(frame.columns[j])!r}: counts are non-negative numbers")
    return values


def _check_units(units: pd.Index, n_dims: int, n_connections: int) -> None:
    if len(units) < 2:
        raise ValueError(f"X: a space needs at least two units, got {len(units)}")
    if not units.is_unique:
        repeated = units[units.duplicated()][0]
        raise ValueError(f"X: unit {_checks.describe_key(repeated)} is named by more than one row")
    bound = min(len(units) - 1, n_connections)
    if n_dims > bound:
        raise ValueError(f"n_dims={n_dims} is more than the {bound} directions that {len(units)} units over "
                         f"{n_connections} connections span (min(units - 1, connections))")


def _unit_groups(groups: Any, units: pd.Index) -> pd.Series:
    """Each unit's group, read from a Series indexed by the units."""
    if groups is None:
        raise ValueError("rotation='means' needs each unit's group: pass groups=<Series unit -> group> or an "
                         "Accumulation made with groups=<column>")
    return _checks.groups_of_units(groups, units, "X")


def _pick_between(unit_groups: pd.Series, between: Any) -> tuple[tuple[Hashable, Hashable], Any, Any]:
    """The groups (a, b) and the masks of their units."""
    pair = _checks.pick_two_groups(list(pd.unique(unit_groups.to_numpy())), between,
                                   "rotation='means' runs between two")
    # Compared one unit at a time: a group named by several columns is a tuple, which NumPy would broadcast.
    values = unit_groups.to_list()
    return pair, np.array([v == pair[0] for v in values]), np.array([v == pair[1] for v in values])


def _require_spread(centred: Array) -> None:
    # Normalised values lie in [0, 1]: a mean of n of them is off by at most n ulps of 1.
    if np.abs(centred).max() <= len(centred) * np.finfo(np.float64).eps:
        raise ValueError("X: every unit has the same network, so there is no direction in which they differ")


def _require_difference(difference: Array, n_units: int, between: Any) -> None:
    if np.abs(difference).max() <= n_units * np.finfo(np.float64).eps:
        a, b = (_checks.describe_key(g) for g in between)
        raise ValueError(f"rotation='means': groups {a} and {b} have the same mean network, so there is no "
                         "direction between them")


def orient(directions: Array) -> Array:
    """Each row turned so that its largest-magnitude component is positive (the first of near-ties)."""
    magnitudes = np.abs(directions)
    largest = magnitudes.max(axis=1, keepdims=True)
    first = np.argmax(magnitudes >= largest * (1 - TIE_TOLERANCE), axis=1)
    signs = np.where(directions[np.arange(len(directions)), first] < 0, -1.0, 1.0)
    return np.asarray(directions * signs[:, None], dtype=np.float64)


def _svd_directions(centred: Array, n_dims: int) -> tuple[Array, Array]:
    """The first n_dims principal directions and their shares of variance."""
    _, singular, vt = np.linalg.svd(centred, full_matrices=False)
    squares = singular ** 2
    return orient(vt[:n_dims]), squares[:n_dims] / squares.sum()


def _means_directions(centred: Array, difference: Array, n_dims: int) -> Array:
    """d_1 along the difference of the means, then the principal directions of the rest.

    The rest is taken in an orthonormal basis of the complement of d_1, the columns of the Householder
    reflection H (H e_j = -d_1) other than j: its directions are then orthogonal to d_1 to rounding even
    where the data have fewer directions than asked for, where an SVD of Z (I - d_1 d_1^T) may hand back d_1.
    """
    first = difference / np.linalg.norm(difference)
    if n_dims == 1:
        return first[None, :]
    j = int(np.argmax(np.abs(first)))
    v = first.copy()
    v[j] += np.sign(first[j])  # no cancellation: |v_j| = 1 + |d_1j|
    beta = 2.0 / float(v @ v)
    others = np.delete(np.arange(len(first)), j)
    reflected = centred - beta * np.outer(centred @ v, v)
    _, _, wt = np.linalg.svd(reflected[:, others], full_matrices=False)
    padded = np.zeros((n_dims - 1, len(first)))
    padded[:, others] = wt[:n_dims - 1]
    rest = padded - beta * np.outer(padded @ v, v)
    return np.vstack([first, orient(rest)])


def _centroid_weights(networks: Array, n_codes: int) -> Array:
    """A (units x codes): A_u[a] = (sum of w_ul over the connections l that touch a) / (2 sum_l w_ul); a row of
    NaN for a unit without any connection."""
    rows, cols = adjacency.connection_indices(n_codes)
    incidence = np.zeros((len(rows), n_codes))
    incidence[np.arange(len(rows)), rows] = 1.0
    incidence[np.arange(len(cols)), cols] = 1.0
    totals = networks.sum(axis=1, keepdims=True)
    with np.errstate(invalid="ignore", divide="ignore"):
        weights = (networks @ incidence) / (2.0 * totals)
    weights[totals[:, 0] == 0] = np.nan
    return np.asarray(weights, dtype=np.float64)


def _node_positions(weights: Array, points: Array) -> Array:
    """The minimum-norm N of min sum_u ||x_u - A_u N||^2 over the units with a centroid; codes that none of
    them connects at the origin."""
    fitted = ~np.isnan(weights[:, 0])
    a = weights[fitted]
    used = np.flatnonzero(a.any(axis=0))
    nodes = np.zeros((weights.shape[1], points.shape[1]))
    nodes[used] = np.linalg.lstsq(a[:, used], points[fitted], rcond=None)[0]
    return nodes


def _correlations(points: Array, centroids: Array) -> Array:
    """Per column, the Pearson correlation of points and centroids over the rows with a centroid."""
    fitted = ~np.isnan(centroids[:, 0])
    x = points[fitted] - points[fitted].mean(axis=0)
    c = centroids[fitted] - centroids[fitted].mean(axis=0)
    scale = np.sqrt((x ** 2).sum(axis=0) * (c ** 2).sum(axis=0))
    with np.errstate(invalid="ignore", divide="ignore"):
        r = (x * c).sum(axis=0) / scale
    return np.asarray(np.where(scale > 0, np.clip(r, -1.0, 1.0), np.nan), dtype=np.float64)
