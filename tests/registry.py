"""The public surface of _lumo, written out once for every test that needs it: the module's and the
submodules' help texts, every function and result class in registration order, the functions'
parameters, defaults and result types as the type stubs render them, the classes' properties, the typed
dicts of the dict results, and the help text of every function and class (the contract's exact texts, an
independent copy that test_module compares with the module's).

A parameter is (name, annotation) when it is required and (name, annotation, default) otherwise; the
annotation and the default are Python source text, compared after parsing.
"""

from dataclasses import dataclass

MODULE_HELP = "lumo \u2014 Python bindings for zadurov numerics"

# The submodules in the order the module creates them, with their help texts.
SUBMODULE_HELP = {
    "adjacency": "Adjacency utilities: upper-triangle conversions, index helpers",
    "normalization": "Row-wise L2 normalization",
    "modeling": "Centering, confidence intervals and two-group statistics",
    "door": "Door temporal pooling and EMA smoothing",
    "trajectory": "Parametric curve fitting, derivatives, distance, and following",
    "nesting": "Nested-code candidates: which codes are coded on lines that also carry another",
}
SUBMODULES = tuple(SUBMODULE_HELP)

# The parameter types of the stubs: what the module converts, and not what it refuses. Every submodule's
# stub defines these aliases (a stub-only name, hence the underscore), in this order.
ALIASES = (
    ("_Real", "numpy.float64 | numpy.float32 | numpy.float16 | numpy.integer[Any] | numpy.bool_"),
    ("_RealVector", "Annotated[NDArray[_Real], dict(shape=(None,))]"),
    ("_RealMatrix", "Annotated[NDArray[_Real], dict(shape=(None, None))]"),
    ("_FloatLike", "SupportsFloat | SupportsIndex"),
    ("_SegmentIds", "Sequence[SupportsIndex] | NDArray[numpy.integer[Any]]"),
    ("_Names", "Sequence[str] | NDArray[numpy.str_]"),
)
VECTOR = "_RealVector"
MATRIX = "_RealMatrix"
INT = "SupportsIndex"
FLOAT = "_FloatLike"
SEGMENT_IDS = "_SegmentIds"
STRINGS = "_Names"

# How the stub generator writes the array results.
VECTOR_RESULT = "Annotated[NDArray[numpy.float64], dict(shape=(None,))]"
MATRIX_RESULT = "Annotated[NDArray[numpy.float64], dict(shape=(None, None))]"
INDEX_RESULT = "Annotated[NDArray[numpy.int64], dict(shape=(None, None))]"


@dataclass(frozen=True)
class Function:
    submodule: str
    name: str
    params: tuple
    returns: str

    @property
    def qualname(self):
        return f"{self.submodule}.{self.name}"


@dataclass(frozen=True)
class ResultClass:
    submodule: str
    name: str
    properties: tuple  # (name, getter result annotation), in registration order

    @property
    def qualname(self):
        return f"{self.submodule}.{self.name}"


def _f(submodule, name, returns, *params):
    return Function(submodule, name, params, returns)


# The result properties' arrays, as the stubs type them.
FLOAT_ARRAY = "NDArray[numpy.float64]"
INT_ARRAY = "NDArray[numpy.int64]"

# Every function and class, in registration order.
MEMBERS = (
    _f("adjacency", "choose_two", "int", ("n", INT)),
    _f("adjacency", "n_connections", "int", ("n", INT), ("diagonal", "bool", "False")),
    _f("adjacency", "connection_indices", INDEX_RESULT,
       ("len", INT), ("row", INT, "-1"), ("diagonal", "bool", "False")),
    _f("adjacency", "code_connections", VECTOR_RESULT, ("v", VECTOR)),
    _f("adjacency", "fold_directed_network", VECTOR_RESULT, ("v", VECTOR), ("diagonal", "bool", "False")),
    _f("adjacency", "network_to_vector", VECTOR_RESULT,
       ("x", MATRIX), ("full", "bool", "True"), ("diagonal", "bool", "False")),
    _f("adjacency", "connection_names", "list[str]", ("v", STRINGS), ("diagonal", "bool", "False")),
    _f("normalization", "normalize_networks", MATRIX_RESULT, ("m", MATRIX)),
    _f("normalization", "scale_networks", MATRIX_RESULT, ("m", MATRIX)),
    _f("modeling", "center_points", MATRIX_RESULT, ("values", MATRIX)),
    _f("modeling", "mean_ci", MATRIX_RESULT, ("points", MATRIX), ("conf_level", FLOAT, "0.95")),
    _f("modeling", "outlier_ci", MATRIX_RESULT, ("points", MATRIX), ("iqr_factor", FLOAT, "1.5")),
    ResultClass("modeling", "GroupStatsResult", (
        ("n1", "int"), ("n2", "int"), ("t", FLOAT_ARRAY), ("df", FLOAT_ARRAY), ("pvalue_t", FLOAT_ARRAY),
        ("cohens_d", FLOAT_ARRAY), ("means", FLOAT_ARRAY), ("sds", FLOAT_ARRAY), ("U", FLOAT_ARRAY),
        ("pvalue_u", FLOAT_ARRAY), ("effect_r", FLOAT_ARRAY), ("medians", FLOAT_ARRAY))),
    _f("modeling", "group_stats", "GroupStatsResult", ("g1", MATRIX), ("g2", MATRIX)),
    _f("door", "lookback_block", MATRIX_RESULT,
       ("block", MATRIX), ("lookback_size", INT, "20"), ("aggregate_mean", "bool", "False"),
       ("weighting_linear", "bool", "False"), ("segment_ids", SEGMENT_IDS, "[]")),
    _f("door", "ema_block", MATRIX_RESULT,
       ("block", MATRIX), ("alpha", FLOAT, "0.1"), ("segment_ids", SEGMENT_IDS, "[]")),
    _f("trajectory", "fit_poly", "_FitPolyResult",
       ("points", MATRIX), ("t", f"{VECTOR} | None", "None"), ("max_degree", INT, "3"),
       ("fixed_degree", INT, "0"), ("criterion", "str", "'loocv'"), ("basis", "str", "'orthogonal'")),
    _f("trajectory", "eval_curve", MATRIX_RESULT, ("coeffs_x", VECTOR), ("coeffs_y", VECTOR), ("t_eval", VECTOR)),
    _f("trajectory", "eval_derivatives", "_Derivatives",
       ("coeffs_x", VECTOR), ("coeffs_y", VECTOR), ("t_eval", VECTOR)),
    _f("trajectory", "integrated_distance", "float",
       ("coeffs_ax", VECTOR), ("coeffs_ay", VECTOR), ("coeffs_bx", VECTOR), ("coeffs_by", VECTOR),
       ("t_start", FLOAT, "0.0"), ("t_end", FLOAT, "1.0")),
    _f("trajectory", "lagged_distance", "float",
       ("coeffs_fol_x", VECTOR), ("coeffs_fol_y", VECTOR), ("coeffs_ldr_x", VECTOR), ("coeffs_ldr_y", VECTOR),
       ("lag", FLOAT, "0.0")),
    _f("trajectory", "signed_turn_lag", "_SignedTurnLag",
       ("pts_a", MATRIX), ("pts_b", MATRIX), ("times_a", VECTOR), ("times_b", VECTOR), ("delta", INT)),
    _f("trajectory", "sweep_signed_turn_lags", "_SignedTurnLagSweep",
       ("pts_a", MATRIX), ("pts_b", MATRIX), ("times_a", VECTOR), ("times_b", VECTOR), ("max_lag", INT, "15")),
    _f("trajectory", "dist_dist_correlation", "float", ("X", MATRIX), ("Y", MATRIX)),
    ResultClass("nesting", "NestingCandidatesResult", (
        ("cooccurrence", INT_ARRAY), ("pairs", INT_ARRAY), ("containment", FLOAT_ARRAY), ("duplicates", INT_ARRAY))),
    _f("nesting", "nesting_candidates", "NestingCandidatesResult",
       ("codes", MATRIX), ("threshold", FLOAT, "0.95"), ("min_rows", INT, "5")),
)
FUNCTIONS = tuple(m for m in MEMBERS if isinstance(m, Function))
CLASSES = tuple(m for m in MEMBERS if isinstance(m, ResultClass))
# Each result class's properties by the class's name, in registration order.
PROPERTIES = {c.name: tuple(name for name, _ in c.properties) for c in CLASSES}

# The dict results, as the stubs type them: a TypedDict of the stubs alone (its name starts with an
# underscore), with its keys and value types in the order the function inserts them.
TYPED_DICTS = {
    "_FitPolyResult": (
        ("degree", "int"), ("coeffs_x", FLOAT_ARRAY), ("coeffs_y", FLOAT_ARRAY), ("basis", "str"),
        ("basis_alpha", FLOAT_ARRAY), ("basis_norm2", FLOAT_ARRAY), ("cv_error", "float"), ("aic", "float"),
        ("t", FLOAT_ARRAY), ("fitted_points", FLOAT_ARRAY)),
    "_Derivatives": tuple((key, FLOAT_ARRAY) for key in
                          ("t", "vx", "vy", "speed", "ax", "ay", "heading_rate", "curvature")),
    "_SignedTurnLag": (("mean_distance", "float"), ("valid_count", "int")),
    "_SignedTurnLagSweep": (
        ("best_lag", "int"), ("min_mean_distance", "float"), ("lags", FLOAT_ARRAY),
        ("mean_distances", FLOAT_ARRAY), ("valid_counts", FLOAT_ARRAY)),
}


# The help text of every function and class, as the contract words it; None for a function that has none
# (its help shows the signature alone).
HELP = {
    "adjacency.choose_two": "Return n*(n-1)/2 (number of unique pairs in a set of n elements).",
    "adjacency.n_connections": "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.",
    "adjacency.connection_indices": (
        "Upper-triangle index pairs for an len\u00d7len matrix.\n"
        "row=-1: 2\u00d7k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ..."),
    "adjacency.code_connections": "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).",
    "adjacency.fold_directed_network": (
        "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
        "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ..."),
    "adjacency.network_to_vector": (
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A"),
    "adjacency.connection_names": (
        "Return 'A & B' pair names for every upper-triangle position.\n"
        "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
        "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']"),
    "normalization.normalize_networks": (
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged."),
    "normalization.scale_networks": (
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows."),
    "modeling.center_points": "Subtract column means (center each column to zero).",
    "modeling.mean_ci": """\
t-based confidence interval for the mean of a group of VUR unit points.

For each dimension computes: mean ± t(α/2, n-1) × (SD / sqrt(n))
where α = 1 - conf_level.

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit in the group
conf_level : float  confidence level, e.g. 0.95 (default)

Returns (n_dims × 3) array: columns are [mean, ci_lower, ci_upper].
When n_units == 1 the CI bounds are ±inf.""",
    "modeling.outlier_ci": """\
Outlier interval based on IQR (Tukey fence) for a group of VUR unit points.

For each dimension d:
  lower[d] = -iqr_factor * IQR(points[:, d])
  upper[d] = +iqr_factor * IQR(points[:, d])

Symmetric around 0, matching trevane's formula:
  oi = IQR(each dim) * iqr_factor
  result = matrix([[−oi], [+oi]])

IQR uses type-7 / Hyndman-Fan #7 quantile (R default,
identical to numpy's percentile(method='linear')).

Parameters
----------
points     : ndarray (n_units × n_dims)  — one row per unit
iqr_factor : float  multiplier applied to IQR (default 1.5)

Returns (n_dims × 2) array: columns are [lower, upper].
All entries are NaN when n_units == 0.""",
    "modeling.GroupStatsResult": """\
Two-group comparison statistics returned by group_stats().

Attributes
----------
n1, n2       : int  — sample sizes
Parametric (Welch t-test):
  t          : ndarray (n_dims,)  — t-statistics
  df         : ndarray (n_dims,)  — Welch–Satterthwaite degrees of freedom
  pvalue_t   : ndarray (n_dims,)  — two-tailed p-values
  cohens_d   : ndarray (n_dims,)  — Cohen's d (pooled SD)
  means      : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2
  sds        : ndarray (2 × n_dims)  — sample standard deviations
Non-parametric (Wilcoxon rank-sum):
  U          : ndarray (n_dims,)  — U for group 1 (= R's W statistic)
  pvalue_u   : ndarray (n_dims,)  — two-tailed p-values (normal approx)
  effect_r   : ndarray (n_dims,)  — rank-biserial: 1 − 2·U / (n1·n2)
  medians    : ndarray (2 × n_dims)  — row 0 = group1, row 1 = group2""",
    "modeling.group_stats": """\
Per-dimension two-group comparison statistics.

Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and
Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)
for each dimension independently.

Parameters
----------
g1 : ndarray (n1 × n_dims)  — unit points for group 1
g2 : ndarray (n2 × n_dims)  — unit points for group 2

Returns GroupStatsResult.

Notes
-----
Parametric entries are NaN when n < 2 for either group.
Wilcoxon p-values use the normal approximation (tie + continuity
correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).
Equivalent to dudidoz-azu's group.stats().""",
    "door.lookback_block": "Apply sliding lookback window pool over a block of connection counts.",
    "door.ema_block": "Apply Exponential Moving Average (EMA) smoothing over a block of connection counts.",
    "trajectory.fit_poly": "Fit 2D parametric polynomial curve with R-compatible orthogonal or raw basis.",
    "trajectory.eval_curve": None,
    "trajectory.eval_derivatives": None,
    "trajectory.integrated_distance": None,
    "trajectory.lagged_distance": None,
    "trajectory.signed_turn_lag": None,
    "trajectory.sweep_signed_turn_lags": None,
    "trajectory.dist_dist_correlation": None,
    "nesting.NestingCandidatesResult": """\
Nested-code candidates returned by nesting_candidates().

Attributes
----------
cooccurrence : ndarray int64 (n_codes \u00d7 n_codes)  \u2014 (i, i) = lines with code i,
               (i, j) = lines with both
pairs        : ndarray int64 (k \u00d7 2)  \u2014 (sub, parent) column indices, by sub then parent
containment  : ndarray (k,)  \u2014 cooccurrence[sub, parent] / cooccurrence[sub, sub]
duplicates   : ndarray int64 (d \u00d7 2)  \u2014 (i, j), i < j, identical presence; never nested""",
    "nesting.nesting_candidates": """\
Pairs of codes where one is (nearly) always coded with another.

A value is present when it is finite and > 0 (NaN is absent). A pair
(sub, parent) is reported when the sub occurs on at least min_rows lines,
at least `threshold` of them also carry the parent, and the parent occurs
on more lines than the two share. Codes with identical presence are
duplicates, never pairs. Nesting is applied before accumulation, so this
signal is shared by every model; codebook and name signals are the caller's.

Parameters
----------
codes     : ndarray (lines \u00d7 codes)  \u2014 0/1 or counts
threshold : float in (0, 1], default 0.95
min_rows  : int, default 5

Returns NestingCandidatesResult.""",
}


def is_built(qualname):
    """Whether the installed module already has this function or class (others are still being built)."""
    import _lumo

    submodule, name = qualname.split(".")
    return hasattr(getattr(_lumo, submodule), name)
