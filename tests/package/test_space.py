"""lumo_networks.Space: the rotations against independent references (the covariance's eigenvectors, the
group means), the sign rule, the exact agreement of fit and transform, the node positions and centroids against
their definitions written as plain loops, and the checks at the door."""

import itertools
import pickle
import re

import numpy as np
import pandas as pd
import pytest
from scipy import stats

import lumo_networks as ln
from _lumo import modeling, normalization
from lumo_networks._space import NotFittedError, _correlations

EPS = np.finfo(np.float64).eps
CODES = ["A", "B", "C", "D"]
# The core's pair order: by the second code, then the first.
PAIRS = sorted(itertools.combinations(range(len(CODES)), 2), key=lambda p: (p[1], p[0]))
CONNECTIONS = [f"{CODES[a]} & {CODES[b]}" for a, b in PAIRS]


def counts_frame(rows, units=None):
    units = units or [f"u{k + 1}" for k in range(len(rows))]
    return pd.DataFrame(np.array(rows, dtype=float), index=pd.Index(units, name="unit"),
                        columns=pd.Index(CONNECTIONS, name="connection"))


@pytest.fixture
def counts():
    """Seven units over the six connections of four codes; two groups; counts of different sizes."""
    return counts_frame([
        # A&B, A&C, B&C, A&D, B&D, C&D
        [3, 0, 1, 0, 2, 0],
        [0, 2, 1, 1, 0, 0],
        [1, 1, 0, 0, 0, 4],
        [5, 0, 0, 2, 1, 0],
        [0, 0, 3, 0, 1, 2],
        [2, 2, 2, 0, 0, 1],
        [0, 1, 0, 3, 3, 0],
    ])


@pytest.fixture
def groups(counts):
    return pd.Series(["x", "y", "y", "x", "y", "x", "x"], index=counts.index, name="team")


@pytest.fixture(scope="module")
def example():
    return ln.accumulate(ln.example_table(), codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                         groups="group", time="turn")


def networks_of(frame):
    return normalization.normalize_networks(frame.to_numpy(dtype=float))


def loop_centroid_weights(frame, n_codes, pairs):
    """A_u[a] = (sum of w_ul over the connections l that touch a) / (2 sum_l w_ul), one edge at a time."""
    weights = np.full((len(frame), n_codes), np.nan)
    for u, w in enumerate(networks_of(frame)):
        total = sum(w)
        if total == 0:
            continue
        row = [0.0] * n_codes
        for weight, (a, b) in zip(w, pairs):
            row[a] += weight / (2 * total)
            row[b] += weight / (2 * total)
        weights[u] = row
    return weights


def loop_centroids(frame, nodes, pairs):
    """The mean of the edges' midpoints weighted by the network, one edge at a time."""
    out = np.full((len(frame), nodes.shape[1]), np.nan)
    for u, w in enumerate(networks_of(frame)):
        if sum(w) == 0:
            continue
        midpoints = [weight * (nodes[a] + nodes[b]) / 2 for weight, (a, b) in zip(w, pairs)]
        out[u] = sum(midpoints) / sum(w)
    return out


# The labels, the bits that must agree, and the mean.

def test_labels_of_the_results(counts, groups):
    space = ln.Space(n_dims=3, rotation="means").fit(counts, groups=groups, codes=CODES)
    dims = pd.Index(["dim 1", "dim 2", "dim 3"], name="dimension")
    for frame in (space.points_, space.centroids_):
        pd.testing.assert_index_equal(frame.columns, dims)
        pd.testing.assert_index_equal(frame.index, counts.index)
    pd.testing.assert_index_equal(space.nodes_.index, pd.Index(CODES, name="code"))
    pd.testing.assert_index_equal(space.nodes_.columns, dims)
    pd.testing.assert_index_equal(space.components_.index, dims)
    pd.testing.assert_index_equal(space.components_.columns, pd.Index(CONNECTIONS, name="connection"))
    pd.testing.assert_index_equal(space.mean_.index, pd.Index(CONNECTIONS, name="connection"))
    for series in (space.node_fit_, space.explained_variance_ratio_):
        pd.testing.assert_index_equal(series.index, dims)
    assert space.codes_ == CODES and space.connections_ == CONNECTIONS
    assert space.between_ == ("x", "y")


def test_mean_is_the_mean_that_the_core_centres_with(counts):
    space = ln.Space().fit(counts, codes=CODES)
    networks = networks_of(counts)
    assert np.array_equal(networks - space.mean_.to_numpy(), modeling.center_points(networks))
    # A mean of seven values in [0, 1]: off by a few ulps at most, whichever way it is summed.
    np.testing.assert_allclose(space.mean_.to_numpy(), networks.mean(axis=0), rtol=0, atol=8 * EPS)


@pytest.mark.parametrize("rotation", ["svd", "means"])
def test_transform_of_the_fitted_units_gives_their_points_exactly(counts, groups, rotation):
    space = ln.Space(n_dims=3, rotation=rotation).fit(counts, groups=groups, codes=CODES)
    assert np.array_equal(space.transform(counts).to_numpy(), space.points_.to_numpy())
    placed = ln.Space(n_dims=3, rotation=rotation).fit_transform(counts, groups=groups, codes=CODES)
    assert np.array_equal(placed.to_numpy(), space.points_.to_numpy())


def test_transform_places_new_units_with_the_fitted_mean(counts):
    space = ln.Space(n_dims=3).fit(counts, codes=CODES)
    new = counts_frame([[1, 0, 0, 0, 0, 0], [0, 0, 0, 0, 0, 0], [2, 2, 0, 0, 0, 7]], units=["n1", "n2", "n3"])
    placed = space.transform(new)
    rows = new.to_numpy()
    norms = np.sqrt((rows ** 2).sum(axis=1, keepdims=True))
    networks = np.divide(rows, norms, out=np.zeros_like(rows), where=norms > 0)
    expected = (networks - space.mean_.to_numpy()) @ space.components_.to_numpy().T
    # Each coordinate is a dot product of a unit direction with a vector of norm at most 2 over six terms.
    np.testing.assert_allclose(placed.to_numpy(), expected, rtol=0, atol=16 * EPS)
    pd.testing.assert_index_equal(placed.index, new.index)
    # The unit without any connection sits at -D m, the place of the zero network.
    np.testing.assert_allclose(placed.loc["n2"].to_numpy(), -space.components_.to_numpy() @ space.mean_.to_numpy(),
                               rtol=0, atol=16 * EPS)


def test_transform_does_not_centre_on_the_new_data(counts):
    space = ln.Space(n_dims=2).fit(counts, codes=CODES)
    some = counts.iloc[[0, 3]]
    # Two units centred on their own mean would sit at opposite points; placed in the fitted space they sit
    # where the fit put them.
    np.testing.assert_allclose(space.transform(some).to_numpy(), space.points_.iloc[[0, 3]].to_numpy(), rtol=0,
                               atol=16 * EPS)


def test_a_network_counts_by_its_direction_only(counts):
    space = ln.Space(n_dims=2).fit(counts, codes=CODES)
    np.testing.assert_allclose(space.transform(counts * 7.5).to_numpy(), space.points_.to_numpy(), rtol=0,
                               atol=16 * EPS)


def test_does_not_change_its_argument(counts, groups):
    before, groups_before = counts.copy(), groups.copy()
    ln.Space(rotation="means").fit(counts, groups=groups, codes=CODES).transform(counts)
    pd.testing.assert_frame_equal(counts, before)
    pd.testing.assert_series_equal(groups, groups_before)


# rotation="svd"

def test_principal_directions_are_the_covariance_eigenvectors(example):
    n_dims = 5
    space = ln.Space(n_dims=n_dims).fit(example)
    centred = modeling.center_points(example.networks().to_numpy())
    eigenvalues, eigenvectors = np.linalg.eigh(centred.T @ centred)
    eigenvalues, eigenvectors = eigenvalues[::-1], eigenvectors[:, ::-1]
    n, k = centred.shape
    # Forming ZᵀZ, eigh and the SVD are backward stable, each with an error of order (n + k) eps ||Z||_F^2 in
    # ZᵀZ; by Davis-Kahan a direction then moves by at most that error over its eigengap, and an eigenvalue
    # by that error itself. 10x covers the constants.
    error = 10 * (n + k) * EPS * (centred ** 2).sum()
    for d in range(n_dims):
        gap = min(eigenvalues[d] - eigenvalues[d + 1], eigenvalues[d - 1] - eigenvalues[d] if d else np.inf)
        direction = space.components_.iloc[d].to_numpy()
        v = eigenvectors[:, d]
        assert min(np.linalg.norm(direction - v), np.linalg.norm(direction + v)) <= error / gap
    np.testing.assert_allclose(space.explained_variance_ratio_.to_numpy(), eigenvalues[:n_dims] / eigenvalues.sum(),
                               rtol=0, atol=error / (centred ** 2).sum())


def test_shares_of_all_the_directions_add_up_to_one(counts):
    space = ln.Space(n_dims=6).fit(counts, codes=CODES)
    ratios = space.explained_variance_ratio_.to_numpy()
    assert np.all(np.diff(ratios) <= 0)
    np.testing.assert_allclose(ratios.sum(), 1.0, rtol=0, atol=16 * EPS)
    # Each share is the variance of the points on its dimension over the total.
    total = (modeling.center_points(networks_of(counts)) ** 2).sum()
    np.testing.assert_allclose(ratios, (space.points_.to_numpy() ** 2).sum(axis=0) / total, rtol=0, atol=64 * EPS)


@pytest.mark.parametrize("rotation", ["svd", "means"])
def test_directions_are_orthonormal(counts, groups, rotation):
    directions = ln.Space(n_dims=4, rotation=rotation).fit(counts, groups=groups, codes=CODES).components_.to_numpy()
    # Householder and SVD directions are orthonormal to a few ulps per component.
    np.testing.assert_allclose(directions @ directions.T, np.eye(4), rtol=0, atol=64 * EPS)


# The sign rule

@pytest.mark.parametrize("rotation", ["svd", "means"])
def test_largest_component_of_each_principal_direction_is_positive(example, rotation):
    directions = ln.Space(n_dims=5, rotation=rotation).fit(example).components_.to_numpy()
    principal = directions if rotation == "svd" else directions[1:]
    largest = principal[np.arange(len(principal)), np.abs(principal).argmax(axis=1)]
    assert np.all(largest > 0)


@pytest.mark.parametrize("rotation", ["svd", "means"])
def test_does_not_depend_on_the_sign_that_lapack_picks(example, monkeypatch, rotation):
    expected = ln.Space(n_dims=4, rotation=rotation).fit(example)
    svd = np.linalg.svd

    def flipped_svd(a, full_matrices=True):
        u, s, vt = svd(a, full_matrices=full_matrices)
        signs = np.where(np.arange(len(s)) % 2 == 0, -1.0, 1.0)
        return u * signs, s, vt * signs[:, None]

    monkeypatch.setattr(np.linalg, "svd", flipped_svd)
    space = ln.Space(n_dims=4, rotation=rotation).fit(example)
    for name in ("components_", "points_", "nodes_"):
        assert np.array_equal(getattr(space, name).to_numpy(), getattr(expected, name).to_numpy()), name


def test_first_of_two_equal_components_decides_the_sign(monkeypatch):
    # Two units make the direction (1, -1, 0, ...)/sqrt(2): its two components are equal in magnitude, and a
    # LAPACK build may return either sign, with the magnitudes apart in the last bit.
    two = counts_frame([[1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0]])
    svd = np.linalg.svd

    def negative_second_larger(a, full_matrices=True):
        u, s, vt = svd(a, full_matrices=full_matrices)
        vt = -vt * np.sign(vt[:, :1])  # the first component negative
        vt[0, 1] = np.nextafter(vt[0, 1], 2.0 * vt[0, 1])  # and the second one ulp larger in magnitude
        return u, s, vt

    monkeypatch.setattr(np.linalg, "svd", negative_second_larger)
    direction = ln.Space(n_dims=1).fit(two, codes=CODES).components_.to_numpy()[0]
    assert direction[0] > 0 > direction[1]
    np.testing.assert_allclose(direction[:2], [0.5 ** 0.5, -(0.5 ** 0.5)], rtol=4 * EPS)


# rotation="means"

@pytest.mark.parametrize("between", [("x", "y"), ("y", "x")])
def test_dimension_one_runs_between_the_group_means(counts, groups, between):
    a, b = between
    space = ln.Space(n_dims=4, rotation="means", between=between).fit(counts, groups=groups, codes=CODES)
    networks = networks_of(counts)
    difference = networks[(groups == a).to_numpy()].mean(axis=0) - networks[(groups == b).to_numpy()].mean(axis=0)
    np.testing.assert_allclose(space.components_.iloc[0].to_numpy(), difference / np.linalg.norm(difference),
                               rtol=0, atol=16 * EPS)
    means = space.points_.groupby(groups).mean()
    assert means.loc[a, "dim 1"] > 0 > means.loc[b, "dim 1"]
    # The other directions are orthogonal to the difference: the group means differ by rounding there, a few
    # ulps of the points' size (at most 2).
    gaps = (means.loc[a] - means.loc[b]).to_numpy()
    np.testing.assert_allclose(gaps[1:], 0.0, rtol=0, atol=64 * EPS)
    assert space.between_ == between


def test_rest_of_the_means_rotation_is_the_principal_directions_of_the_residual(counts, groups):
    space = ln.Space(n_dims=4, rotation="means").fit(counts, groups=groups, codes=CODES)
    first = space.components_.iloc[0].to_numpy()
    centred = modeling.center_points(networks_of(counts))
    residual = centred - np.outer(centred @ first, first)
    eigenvalues, eigenvectors = np.linalg.eigh(residual.T @ residual)
    eigenvalues, eigenvectors = eigenvalues[::-1], eigenvectors[:, ::-1]
    error = 10 * sum(centred.shape) * EPS * (centred ** 2).sum()  # as for the svd rotation, Davis-Kahan
    for d in range(3):
        gap = min(eigenvalues[d] - eigenvalues[d + 1], eigenvalues[d - 1] - eigenvalues[d] if d else np.inf)
        direction, v = space.components_.iloc[d + 1].to_numpy(), eigenvectors[:, d]
        assert min(np.linalg.norm(direction - v), np.linalg.norm(direction + v)) <= error / gap
    total = (centred ** 2).sum()
    np.testing.assert_allclose(space.explained_variance_ratio_.to_numpy(),
                               (space.points_.to_numpy() ** 2).sum(axis=0) / total, rtol=0, atol=64 * EPS)
    np.testing.assert_allclose(space.explained_variance_ratio_.iloc[1:].to_numpy(), eigenvalues[:3] / total,
                               rtol=0, atol=error / total)


def test_means_rotation_stays_orthogonal_when_the_data_span_fewer_directions():
    # Two networks, each repeated: the centred networks span one direction, n_dims=3 asks for three.
    repeated = counts_frame([[3, 1, 0, 0, 0, 0], [3, 1, 0, 0, 0, 0], [0, 0, 1, 0, 2, 2], [0, 0, 1, 0, 2, 2]])
    groups = pd.Series(["x", "x", "y", "y"], index=repeated.index)
    space = ln.Space(n_dims=3, rotation="means").fit(repeated, groups=groups, codes=CODES)
    directions = space.components_.to_numpy()
    np.testing.assert_allclose(directions @ directions.T, np.eye(3), rtol=0, atol=64 * EPS)
    # All the variance lies on dimension 1: the other dimensions carry none.
    np.testing.assert_allclose(space.explained_variance_ratio_.to_numpy(), [1.0, 0.0, 0.0], rtol=0, atol=64 * EPS)


def test_means_rotation_takes_two_groups_in_sorted_order(counts):
    groups = pd.Series(["zeta", "alpha", "alpha", "zeta", "alpha", "zeta", "zeta"], index=counts.index)
    space = ln.Space(rotation="means").fit(counts, groups=groups, codes=CODES)
    assert space.between_ == ("alpha", "zeta")
    assert space.points_.groupby(groups).mean().loc["alpha", "dim 1"] > 0


def test_between_picks_two_of_several_groups(counts):
    groups = pd.Series(["a", "b", "c", "a", "b", "c", "a"], index=counts.index)
    space = ln.Space(n_dims=3, rotation="means", between=("c", "a")).fit(counts, groups=groups, codes=CODES)
    means = space.points_.groupby(groups).mean()
    np.testing.assert_allclose((means.loc["c"] - means.loc["a"]).to_numpy()[1:], 0.0, rtol=0, atol=64 * EPS)
    assert means.loc["c", "dim 1"] > means.loc["a", "dim 1"]
    # The units of the third group are placed, and centre the networks with the others.
    assert len(space.points_) == 7
    np.testing.assert_allclose(space.points_.mean().to_numpy(), 0.0, rtol=0, atol=64 * EPS)


def test_groups_argument_replaces_those_of_an_accumulation(example):
    flipped = example.groups.map({"novices": "experts", "experts": "novices"})
    space = ln.Space(rotation="means", between=("novices", "experts")).fit(example, groups=flipped)
    assert space.points_.groupby(flipped).mean().loc["novices", "dim 1"] > 0
    assert space.points_.groupby(example.groups).mean().loc["novices", "dim 1"] < 0


def test_example_separates_novices_from_experts_on_dimension_one(example):
    space = ln.Space(rotation="means", between=("novices", "experts")).fit(example)
    first = space.points_["dim 1"]
    novices, experts = first[example.groups == "novices"], first[example.groups == "experts"]
    assert len(novices) == len(experts) == 12
    assert novices.min() > experts.max()
    assert stats.ttest_ind(novices, experts, equal_var=False).pvalue < 1e-6
    # Dimension 2 is orthogonal to the difference of the means: the groups do not differ there.
    second = space.points_["dim 2"]
    assert abs(second[example.groups == "novices"].mean() - second[example.groups == "experts"].mean()) < 1e-14


# Node positions and centroids

def test_centroids_are_the_weighted_mean_of_the_edge_midpoints(example):
    space = ln.Space(n_dims=3).fit(example)
    nodes = space.nodes_.to_numpy()
    pairs = sorted(itertools.combinations(range(len(ln.EXAMPLE_CODES)), 2), key=lambda p: (p[1], p[0]))
    expected = loop_centroids(example.counts, nodes, pairs)
    # A centroid is a convex combination of node coordinates: rounded by a few ulps of the largest, per term.
    atol = 4 * len(pairs) * EPS * np.abs(nodes).max()
    np.testing.assert_allclose(space.centroids_.to_numpy(), expected, rtol=0, atol=atol)
    np.testing.assert_allclose(space.centroids(example).to_numpy(), expected, rtol=0, atol=atol)


def test_node_positions_solve_the_least_squares_problem(example):
    space = ln.Space(n_dims=3).fit(example)
    pairs = sorted(itertools.combinations(range(len(ln.EXAMPLE_CODES)), 2), key=lambda p: (p[1], p[0]))
    a = loop_centroid_weights(example.counts, len(ln.EXAMPLE_CODES), pairs)
    nodes, points = space.nodes_.to_numpy(), space.points_.to_numpy()
    residual = a @ nodes - points
    # lstsq is backward stable: the computed N solves a problem whose A and X are off by O(eps) relative, so the
    # normal equations hold to c eps ||A|| (||A|| ||N|| + ||X|| + ||AN - X||), with c of the order of the size.
    norm = np.linalg.norm
    bound = 10 * max(a.shape) * EPS * norm(a) * (norm(a) * norm(nodes) + norm(points) + norm(residual))
    assert np.abs(a.T @ residual).max() <= bound

    def loss(n):
        return ((a @ n - points) ** 2).sum()

    rng = np.random.default_rng(7)
    for _ in range(5):
        assert loss(nodes) < loss(nodes + 1e-3 * rng.standard_normal(nodes.shape))


def test_node_positions_are_the_minimum_norm_solution():
    # Three codes, all units' networks over the same two connections in proportion: many positions give the
    # same centroids, and the fit is the one of least norm, orthogonal to A's null space.
    frame = pd.DataFrame({"A & B": [1.0, 2.0, 1.0], "A & C": [0.0, 0.0, 3.0], "B & C": [2.0, 0.0, 0.0]},
                         index=["u1", "u2", "u3"])
    space = ln.Space(n_dims=2).fit(frame, codes=["A", "B", "C"])
    a = loop_centroid_weights(frame, 3, [(0, 1), (0, 2), (1, 2)])
    null_space = np.linalg.svd(a)[2][np.linalg.matrix_rank(a):]
    np.testing.assert_allclose(null_space @ space.nodes_.to_numpy(), 0.0, rtol=0, atol=64 * EPS)


def test_a_unit_without_any_connection_has_no_centroid_and_is_left_out_of_the_fit(counts):
    with_empty = pd.concat([counts, counts_frame([[0] * 6], units=["silent"])])
    space = ln.Space(n_dims=3).fit(with_empty, codes=CODES)
    assert space.centroids_.loc["silent"].isna().all()
    assert space.centroids_.drop(index="silent").notna().all().all()
    assert space.node_fit_.notna().all()
    # The node positions fit the other units' points only.
    a = loop_centroid_weights(counts, len(CODES), PAIRS)
    points = space.points_.drop(index="silent").to_numpy()
    expected = np.linalg.lstsq(a, points, rcond=None)[0]
    np.testing.assert_allclose(space.nodes_.to_numpy(), expected, rtol=0, atol=1e-12 * np.abs(expected).max())
    # It has a point all the same: -D m, where a zero network lies.
    np.testing.assert_allclose(space.points_.loc["silent"].to_numpy(),
                               -space.components_.to_numpy() @ space.mean_.to_numpy(), rtol=0, atol=16 * EPS)


def test_a_code_without_any_connection_sits_at_the_origin():
    # Code D is in no connection of any unit.
    frame = counts_frame([[3, 0, 1, 0, 0, 0], [0, 2, 1, 0, 0, 0], [1, 1, 0, 0, 0, 0], [1, 0, 2, 0, 0, 0]])
    space = ln.Space(n_dims=2).fit(frame, codes=CODES)
    assert np.array_equal(space.nodes_.loc["D"].to_numpy(), [0.0, 0.0])
    a = loop_centroid_weights(frame, 3, PAIRS[:3])
    expected = np.linalg.lstsq(a, space.points_.to_numpy(), rcond=None)[0]
    np.testing.assert_allclose(space.nodes_.loc[["A", "B", "C"]].to_numpy(), expected, rtol=0,
                               atol=1e-12 * np.abs(expected).max())


def test_node_fit_is_the_correlation_of_points_and_centroids(example):
    space = ln.Space(n_dims=4).fit(example)
    for dim in space.points_.columns:
        expected = stats.pearsonr(space.points_[dim], space.centroids_[dim]).statistic
        assert space.node_fit_[dim] == pytest.approx(expected, abs=1e-12)
    assert space.node_fit_.iloc[0] > 0.9


@pytest.mark.parametrize("points, centroids, expected", [
    ([[1.0], [2.0], [4.0]], [[2.0], [2.5], [5.0]], stats.pearsonr([1, 2, 4], [2, 2.5, 5]).statistic),
    ([[1.0], [2.0], [4.0]], [[3.0], [3.0], [3.0]], np.nan),          # constant centroids
    ([[1.0], [1.0], [1.0]], [[2.0], [0.0], [5.0]], np.nan),          # constant points
    ([[1.0], [9.0], [2.0], [4.0]], [[2.0], [np.nan], [2.5], [5.0]],  # the unit without a centroid left out
     stats.pearsonr([1, 2, 4], [2, 2.5, 5]).statistic),
])
def test_correlation_of_points_and_centroids(points, centroids, expected):
    np.testing.assert_allclose(_correlations(np.array(points), np.array(centroids)), [expected], rtol=1e-14)


# Inputs

def test_counts_frame_with_codes_gives_the_same_space_as_the_accumulation(example):
    expected = ln.Space(n_dims=3).fit(example)
    shuffled = example.counts[example.counts.columns[::-1]]
    space = ln.Space(n_dims=3).fit(shuffled, codes=ln.EXAMPLE_CODES)
    for name in ("points_", "components_", "nodes_", "mean_"):
        assert np.array_equal(getattr(space, name).to_numpy(), getattr(expected, name).to_numpy()), name
    assert space.connections_ == example.connections
    pd.testing.assert_frame_equal(space.transform(shuffled), expected.points_)


def test_transform_keeps_the_units_of_a_multiindex(example):
    space = ln.Space().fit(example)
    placed = space.transform(example.time_counts)
    pd.testing.assert_index_equal(placed.index, example.time_counts.index)
    assert placed.notna().all().all()


def test_transform_of_no_units_gives_an_empty_table(counts):
    space = ln.Space().fit(counts, codes=CODES)
    placed = space.transform(counts.iloc[:0])
    assert placed.shape == (0, 2)
    assert list(placed.columns) == ["dim 1", "dim 2"]


def test_codes_that_are_not_strings(counts):
    frame = counts.set_axis([c.replace("A", "1").replace("B", "2").replace("C", "3").replace("D", "4")
                             for c in CONNECTIONS], axis=1)
    space = ln.Space().fit(frame, codes=[1, 2, 3, 4])
    assert space.nodes_.index.tolist() == [1, 2, 3, 4]
    assert space.connections_[0] == "1 & 2"


@pytest.mark.parametrize("n_rows, n_dims", [(4, 3), (8, 6)])
def test_largest_n_dims_is_min_of_units_minus_one_and_connections(counts, n_rows, n_dims):
    frame = pd.concat([counts, counts.iloc[:1] + 1]).iloc[:n_rows]
    frame.index = [f"v{k}" for k in range(len(frame))]
    assert ln.Space(n_dims=n_dims).fit(frame, codes=CODES).points_.shape == (n_rows, n_dims)
    message = (f"n_dims={n_dims + 1} is more than the {n_dims} directions that {n_rows} units over 6 connections "
               "span (min(units - 1, connections))")
    with pytest.raises(ValueError, match=re.escape(message)):
        ln.Space(n_dims=n_dims + 1).fit(frame, codes=CODES)


# The object

def test_repr_shows_the_settings():
    assert repr(ln.Space()) == "Space(n_dims=2, rotation='svd', between=None)"
    assert repr(ln.Space(3, rotation="means", between=("novices", "experts"))) == \
        "Space(n_dims=3, rotation='means', between=('novices', 'experts'))"


def test_init_only_stores_the_settings():
    space = ln.Space(n_dims=-4, rotation="nonsense", between=["b", "a"])
    assert (space.n_dims, space.rotation, space.between) == (-4, "nonsense", ["b", "a"])
    assert not hasattr(space, "points_")


def test_fit_returns_itself_and_a_refit_replaces_what_it_learned(counts, example):
    space = ln.Space()
    assert space.fit(counts, codes=CODES) is space
    space.fit(example)
    assert space.codes_ == ln.EXAMPLE_CODES and len(space.points_) == 24


def test_fitted_space_pickles(example):
    space = ln.Space(n_dims=3, rotation="means", between=("novices", "experts")).fit(example)
    copy = pickle.loads(pickle.dumps(space))
    assert repr(copy) == repr(space)
    assert np.array_equal(copy.transform(example).to_numpy(), space.points_.to_numpy())
    pd.testing.assert_frame_equal(copy.nodes_, space.nodes_)


# Checks at the door

def test_placing_units_before_fit_is_an_error(counts):
    for method in (ln.Space().transform, ln.Space().centroids):
        with pytest.raises(NotFittedError, match=re.escape("this Space is not fitted yet: call fit(...) before "
                                                           "placing units in it")):
            method(counts)
    assert issubclass(NotFittedError, ValueError)


@pytest.mark.parametrize("settings, error, message", [
    (dict(n_dims=0), ValueError, "n_dims must be a positive int, not 0"),
    (dict(n_dims=2.0), TypeError, "n_dims must be a positive int, not float 2.0"),
    (dict(n_dims=True), TypeError, "n_dims must be a positive int, not bool True"),
    (dict(rotation="pca"), ValueError, "rotation must be one of 'svd', 'means', not 'pca'"),
    (dict(between=("x", "y")), ValueError,
     "between picks the groups of rotation='means'; rotation='svd' does not use it (got between=('x', 'y'))"),
    (dict(rotation="means", between="xy"), ValueError, "between must be a pair of groups (a, b), not 'xy'"),
    (dict(rotation="means", between=("x", "x")), ValueError,
     "between must name two different groups, not ('x', 'x')"),
    (dict(rotation="means", between=("x", "z")), ValueError, "between: there is no group 'z' (the groups: 'x', 'y')"),
])
def test_bad_settings(counts, groups, settings, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ln.Space(**settings).fit(counts, groups=groups, codes=CODES)


def modified(frame, row, column, value):
    out = frame.copy()
    out.iloc[row, column] = value
    return out


@pytest.mark.parametrize("change, error, message", [
    (lambda f: modified(f, 2, 1, np.nan), ValueError,
     "X: unit 'u3' has a missing value in connection 'A & C': counts are non-negative numbers"),
    (lambda f: modified(f, 0, 4, -1.0), ValueError,
     "X: unit 'u1' has a negative value (-1) in connection 'B & D': counts are non-negative numbers"),
    (lambda f: modified(f, 6, 5, np.inf), ValueError,
     "X: unit 'u7' has an infinite value in connection 'C & D': counts are non-negative numbers"),
    (lambda f: f.assign(**{"A & C": "2"}), ValueError,
     "X: column 'A & C' is not numeric (dtype str): counts are non-negative numbers"),
    (lambda f: f.drop(columns=["B & C", "C & D"]), ValueError,
     "X: the columns are not the 6 connections of the codes: missing 'B & C', 'C & D'"),
    (lambda f: f.rename(columns={"B & C": "C & B"}), ValueError,
     "X: the columns are not the 6 connections of the codes: missing 'B & C'; unexpected 'C & B'"),
    (lambda f: f.set_axis(list(f.index[:-1]) + ["u1"]), ValueError, "X: unit 'u1' is named by more than one row"),
    (lambda f: f.iloc[:1], ValueError, "X: a space needs at least two units, got 1"),
    (lambda f: f.to_numpy(), TypeError,
     "X must be an Accumulation or a DataFrame of counts (units x connections), not ndarray"),
    (lambda f: pd.concat([f.iloc[:1]] * 3).set_axis(["a", "b", "c"]), ValueError,
     "X: every unit has the same network, so there is no direction in which they differ"),
])
def test_bad_counts(counts, change, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ln.Space().fit(change(counts), codes=CODES)


@pytest.mark.parametrize("codes, error, message", [
    (None, TypeError, "a DataFrame of counts needs codes=[...]: the code names, in the order that made its "
                      "connections"),
    ("ABCD", TypeError, "codes must be a list of code names, not str"),
    (["A"], ValueError, "codes: a network needs at least two codes, got 1"),
    (["A", "B", "A", "D"], ValueError, "codes: 'A' is named more than once"),
    (["A", "B", "D", "C"], ValueError,
     "X: the columns are not the 6 connections of the codes: missing 'D & C'; unexpected 'C & D'"),
    (["A & B", "C", "A", "B & C"], ValueError,
     "codes: the codes ['A & B', 'C', 'A', 'B & C'] make the connection 'A & B & C' twice; give codes whose names "
     "make distinct connections"),
])
def test_bad_codes(counts, codes, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ln.Space().fit(counts, codes=codes)


def test_an_accumulation_brings_its_own_codes(example):
    assert ln.Space().fit(example, codes=ln.EXAMPLE_CODES).codes_ == ln.EXAMPLE_CODES
    with pytest.raises(ValueError, match=re.escape("codes: an Accumulation brings its own codes")):
        ln.Space().fit(example, codes=ln.EXAMPLE_CODES[::-1])


@pytest.mark.parametrize("make_groups, error, message", [
    (lambda c: None, ValueError, "rotation='means' needs each unit's group: pass groups=<Series unit -> group> or an "
                                 "Accumulation made with groups=<column>"),
    (lambda c: ["x", "y"] * 3 + ["x"], TypeError,
     'groups must be a pandas Series (unit -> group), such as acc.groups, not list'),
    (lambda c: pd.Series(["x", "y"] * 3, index=c.index[:6]), ValueError,
     "groups has no group for unit 'u7' of X: every unit needs one (groups is aligned on the units)"),
    (lambda c: pd.Series(["x", "y"] * 4, index=list(c.index) + ["u1"]), ValueError,
     "groups has unit 'u1' more than once: give each unit one group"),
    (lambda c: pd.Series(list("xyzxyzx"), index=c.index), ValueError,
     "the data holds 3 groups ('x', 'y', 'z'): rotation='means' runs between two; pass between=(a, b) to pick them"),
    (lambda c: pd.Series(["x"] * 7, index=c.index), ValueError,
     "the data holds 1 group ('x'): rotation='means' runs between two; pass between=(a, b) to pick them"),
])
def test_bad_groups(counts, make_groups, error, message):
    with pytest.raises(error, match=re.escape(message)):
        ln.Space(rotation="means").fit(counts, groups=make_groups(counts), codes=CODES)


def test_groups_with_the_same_mean_network_have_no_direction():
    # Each group holds the same two networks: their means are equal.
    frame = counts_frame([[1, 0, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [0, 1, 0, 0, 0, 0], [1, 0, 0, 0, 0, 0]])
    groups = pd.Series(["x", "x", "y", "y"], index=frame.index)
    message = "rotation='means': groups 'x' and 'y' have the same mean network, so there is no direction between them"
    with pytest.raises(ValueError, match=re.escape(message)):
        ln.Space(n_dims=1, rotation="means").fit(frame, groups=groups, codes=CODES)


def test_groups_are_not_read_by_the_svd_rotation(counts):
    expected = ln.Space().fit(counts, codes=CODES)
    space = ln.Space().fit(counts, groups=pd.Series(["x"], index=["u1"]), codes=CODES)
    assert np.array_equal(space.points_.to_numpy(), expected.points_.to_numpy())
    assert space.between_ is None


@pytest.mark.parametrize("change, message", [
    (lambda f: f.drop(columns=["A & B"]), "X: the columns are not the 6 connections of the codes: missing 'A & B'"),
    (lambda f: modified(f, 1, 0, -2.0), "X: unit 'u2' has a negative value (-2) in connection 'A & B'"),
])
def test_bad_counts_to_transform(counts, change, message):
    space = ln.Space().fit(counts, codes=CODES)
    with pytest.raises(ValueError, match=re.escape(message)):
        space.transform(change(counts))
    with pytest.raises(ValueError, match=re.escape(message)):
        space.centroids(change(counts))


def test_means_rotation_takes_groups_named_by_several_columns():
    # A group of two columns is a tuple; the units of each group must be found by comparing whole tuples.
    table = ln.example_table().assign(year=2024)
    acc = ln.accumulate(table, codes=ln.EXAMPLE_CODES, units="speaker", conversations="conversation",
                        groups=["group", "year"])
    space = ln.Space(rotation="means", between=(("novices", 2024), ("experts", 2024))).fit(acc)
    novice = np.array([g == ("novices", 2024) for g in acc.groups])
    dim1 = space.points_["dim 1"].to_numpy()
    assert dim1[novice].mean() > 0 > dim1[~novice].mean()
