"""The public surface of _lumo as its type stubs render it: every function with its parameters, defaults
and result type, both result classes with their properties, and the typed dicts of the dict results,
submodule by submodule.

A parameter is (name, annotation) when it is required and (name, annotation, default) otherwise; the
annotation and the default are Python source text, compared after parsing.
"""

from dataclasses import dataclass

SUBMODULES = ("adjacency", "normalization", "modeling", "door", "trajectory", "nesting")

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


FUNCTIONS = (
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
    _f("nesting", "nesting_candidates", "NestingCandidatesResult",
       ("codes", MATRIX), ("threshold", FLOAT, "0.95"), ("min_rows", INT, "5")),
)

# The result properties' arrays, as the stubs type them.
FLOAT_ARRAY = "NDArray[numpy.float64]"
INT_ARRAY = "NDArray[numpy.int64]"

CLASSES = (
    ResultClass("modeling", "GroupStatsResult", (
        ("n1", "int"), ("n2", "int"), ("t", FLOAT_ARRAY), ("df", FLOAT_ARRAY), ("pvalue_t", FLOAT_ARRAY),
        ("cohens_d", FLOAT_ARRAY), ("means", FLOAT_ARRAY), ("sds", FLOAT_ARRAY), ("U", FLOAT_ARRAY),
        ("pvalue_u", FLOAT_ARRAY), ("effect_r", FLOAT_ARRAY), ("medians", FLOAT_ARRAY))),
    ResultClass("nesting", "NestingCandidatesResult", (
        ("cooccurrence", INT_ARRAY), ("pairs", INT_ARRAY), ("containment", FLOAT_ARRAY), ("duplicates", INT_ARRAY))),
)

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


def is_built(qualname):
    """Whether the installed module already has this function or class (others are still being built)."""
    import _lumo

    submodule, name = qualname.split(".")
    return hasattr(getattr(_lumo, submodule), name)
