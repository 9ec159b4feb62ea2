#include "modeling/group_stats.hpp"
#include "modeling/intervals.hpp"
#include "module/convert.hpp"
#include "module/pickling.hpp"
#include "module/registry.hpp"

#include <nanobind/stl/string.h>

#include <cstdint>
#include <string>

namespace lumo {

using namespace nb::literals;

namespace {

// GroupStatsResult: a GroupStats whose vectors and matrices are already NumPy arrays, made once when the
// result is built, so that every read of a property hands out the same array object.
struct PyGroupStats {
    std::int32_t n1, n2;
    nb::object t, df, pvalue_t, cohens_d, means, sds, U, pvalue_u, effect_r, medians;
};

// The ten result arrays of one call, allocated before the computation writes them; they become NumPy
// arrays only once it has finished, so a failure in any dimension returns nothing.
struct GroupStatsBuffers {
    VectorOut t, df, pvalue_t, cohens_d;
    MatrixOut means, sds;
    VectorOut U, pvalue_u, effect_r;
    MatrixOut medians;

    explicit GroupStatsBuffers(std::size_t dims)
        : t(dims), df(dims), pvalue_t(dims), cohens_d(dims), means(2, dims), sds(2, dims), U(dims),
          pvalue_u(dims), effect_r(dims), medians(2, dims) {}

    GroupStatsOut views() const {
        return {t.view(),   df.view(), pvalue_t.view(), cohens_d.view(), means.view(),
                sds.view(), U.view(),  pvalue_u.view(), effect_r.view(), medians.view()};
    }
};

PyGroupStats compare_groups(const MatrixArg &a, const MatrixArg &b) {
    const ConstMatrixView g1 = view_of(a), g2 = view_of(b);
    GroupStatsBuffers r(g1.cols);
    group_stats(g1, g2, r.views());
    const auto array = [](auto &buffer) { return nb::cast(buffer.to_numpy()); };
    return {static_cast<std::int32_t>(g1.rows),
            static_cast<std::int32_t>(g2.rows),
            array(r.t),
            array(r.df),
            array(r.pvalue_t),
            array(r.cohens_d),
            array(r.means),
            array(r.sds),
            array(r.U),
            array(r.pvalue_u),
            array(r.effect_r),
            array(r.medians)};
}

// Interval functions: one row of the result per dimension of the argument.
template <std::size_t Columns, void (*compute)(ConstMatrixView, double, MatrixView)>
MatrixResult per_dimension(const MatrixArg &points, double parameter) {
    const ConstMatrixView x = view_of(points);
    MatrixOut out(x.cols, Columns);
    compute(x, parameter, out.view());
    return out.to_numpy();
}

const char *mean_ci_doc =
    "t-based confidence interval for the mean of a group of VUR unit points.\n"
    "\n"
    "For each dimension computes: mean \u00b1 t(\u03b1/2, n-1) \u00d7 (SD / sqrt(n))\n"
    "where \u03b1 = 1 - conf_level.\n"
    "\n"
    "Parameters\n"
    "----------\n"
    "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit in the group\n"
    "conf_level : float  confidence level, e.g. 0.95 (default)\n"
    "\n"
    "Returns (n_dims \u00d7 3) array: columns are [mean, ci_lower, ci_upper].\n"
    "When n_units == 1 the CI bounds are \u00b1inf.";

const char *outlier_ci_doc = "Outlier interval based on IQR (Tukey fence) for a group of VUR unit points.\n"
                             "\n"
                             "For each dimension d:\n"
                             "  lower[d] = -iqr_factor * IQR(points[:, d])\n"
                             "  upper[d] = +iqr_factor * IQR(points[:, d])\n"
                             "\n"
                             "Symmetric around 0, matching trevane's formula:\n"
                             "  oi = IQR(each dim) * iqr_factor\n"
                             "  result = matrix([[\u2212oi], [+oi]])\n"
                             "\n"
                             "IQR uses type-7 / Hyndman-Fan #7 quantile (R default,\n"
                             "identical to numpy's percentile(method='linear')).\n"
                             "\n"
                             "Parameters\n"
                             "----------\n"
                             "points     : ndarray (n_units \u00d7 n_dims)  \u2014 one row per unit\n"
                             "iqr_factor : float  multiplier applied to IQR (default 1.5)\n"
                             "\n"
                             "Returns (n_dims \u00d7 2) array: columns are [lower, upper].\n"
                             "All entries are NaN when n_units == 0.";

const char *group_stats_result_doc =
    "Two-group comparison statistics returned by group_stats().\n"
    "\n"
    "Attributes\n"
    "----------\n"
    "n1, n2       : int  \u2014 sample sizes\n"
    "Parametric (Welch t-test):\n"
    "  t          : ndarray (n_dims,)  \u2014 t-statistics\n"
    "  df         : ndarray (n_dims,)  \u2014 Welch\u2013Satterthwaite degrees of freedom\n"
    "  pvalue_t   : ndarray (n_dims,)  \u2014 two-tailed p-values\n"
    "  cohens_d   : ndarray (n_dims,)  \u2014 Cohen's d (pooled SD)\n"
    "  means      : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2\n"
    "  sds        : ndarray (2 \u00d7 n_dims)  \u2014 sample standard deviations\n"
    "Non-parametric (Wilcoxon rank-sum):\n"
    "  U          : ndarray (n_dims,)  \u2014 U for group 1 (= R's W statistic)\n"
    "  pvalue_u   : ndarray (n_dims,)  \u2014 two-tailed p-values (normal approx)\n"
    "  effect_r   : ndarray (n_dims,)  \u2014 rank-biserial: 1 \u2212 2\u00b7U / (n1\u00b7n2)\n"
    "  medians    : ndarray (2 \u00d7 n_dims)  \u2014 row 0 = group1, row 1 = group2";

const char *group_stats_doc = "Per-dimension two-group comparison statistics.\n"
                              "\n"
                              "Computes Welch t-test (t, df, p-value, Cohen's d, means, SDs) and\n"
                              "Wilcoxon rank-sum test (U, p-value, rank-biserial effect, medians)\n"
                              "for each dimension independently.\n"
                              "\n"
                              "Parameters\n"
                              "----------\n"
                              "g1 : ndarray (n1 \u00d7 n_dims)  \u2014 unit points for group 1\n"
                              "g2 : ndarray (n2 \u00d7 n_dims)  \u2014 unit points for group 2\n"
                              "\n"
                              "Returns GroupStatsResult.\n"
                              "\n"
                              "Notes\n"
                              "-----\n"
                              "Parametric entries are NaN when n < 2 for either group.\n"
                              "Wilcoxon p-values use the normal approximation (tie + continuity\n"
                              "correction), matching R's wilcox.test(..., exact=FALSE, correct=TRUE).\n"
                              "Equivalent to dudidoz-azu's group.stats().";

// A read-only property that hands out the stored array itself (a new reference, not a copy).
template <nb::object PyGroupStats::*field> nb::object stored(const PyGroupStats &s) { return s.*field; }

// The state of a result: the format, n1 and n2, then the ten arrays in the record's order, each of
// shape (n_dims,) or (2, n_dims).
struct StateArray {
    const char *name;
    nb::object PyGroupStats::*member;
    bool per_group; // (2, n_dims): a row per group
};
constexpr StateArray group_stats_arrays[] = {
    {"t", &PyGroupStats::t, false},
    {"df", &PyGroupStats::df, false},
    {"pvalue_t", &PyGroupStats::pvalue_t, false},
    {"cohens_d", &PyGroupStats::cohens_d, false},
    {"means", &PyGroupStats::means, true},
    {"sds", &PyGroupStats::sds, true},
    {"U", &PyGroupStats::U, false},
    {"pvalue_u", &PyGroupStats::pvalue_u, false},
    {"effect_r", &PyGroupStats::effect_r, false},
    {"medians", &PyGroupStats::medians, true},
};
constexpr std::size_t group_stats_state_size = 3 + std::size(group_stats_arrays);

nb::tuple group_stats_state(const PyGroupStats &s) {
    static_assert(group_stats_state_size == 13);
    return nb::make_tuple(state_format, s.n1, s.n2, s.t, s.df, s.pvalue_t, s.cohens_d, s.means, s.sds, s.U,
                          s.pvalue_u, s.effect_r, s.medians);
}

// Every array is checked before any is copied beyond the one at hand; n_dims is the length of t.
PyGroupStats group_stats_from_state(nb::handle state) {
    constexpr const char *cls = "GroupStatsResult";
    const nb::tuple items = state_items(state, cls, group_stats_state_size);
    PyGroupStats s{state_count(items[1], cls, "n1"),
                   state_count(items[2], cls, "n2"),
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {},
                   {}};
    std::size_t n_dims = 0;
    for (std::size_t i = 0; i < std::size(group_stats_arrays); ++i) {
        const StateArray &a = group_stats_arrays[i];
        std::size_t shape[2] = {0, 0};
        nb::object copy =
            state_array(items[3 + i], cls, a.name, Element::float64, a.per_group ? 2 : 1, shape);
        if (i == 0)
            n_dims = shape[0];
        if (a.per_group)
            expect_shape(cls, a.name, shape, {2, n_dims});
        else
            expect_shape(cls, a.name, shape, {n_dims});
        s.*a.member = std::move(copy);
    }
    return s;
}

} // namespace

void register_modeling(nb::module_ &m) {
    m.def(
        "center_points",
        [](const MatrixArg &values) {
            const ConstMatrixView x = view_of(values);
            MatrixOut out(x.rows, x.cols);
            center_points(x, out.view());
            return out.to_numpy();
        },
        "values"_a, "Subtract column means (center each column to zero).");

    m.def("mean_ci", &per_dimension<3, &mean_ci>, "points"_a, "conf_level"_a = 0.95, mean_ci_doc);

    m.def("outlier_ci", &per_dimension<2, &outlier_ci>, "points"_a, "iqr_factor"_a = 1.5, outlier_ci_doc);

    // No constructor: instances come only from group_stats.
    nb::class_<PyGroupStats> group_stats_result(m, "GroupStatsResult", group_stats_result_doc);
    group_stats_result.def_prop_ro("n1", [](const PyGroupStats &s) { return s.n1; })
        .def_prop_ro("n2", [](const PyGroupStats &s) { return s.n2; })
        .def_prop_ro("t", &stored<&PyGroupStats::t>)
        .def_prop_ro("df", &stored<&PyGroupStats::df>)
        .def_prop_ro("pvalue_t", &stored<&PyGroupStats::pvalue_t>)
        .def_prop_ro("cohens_d", &stored<&PyGroupStats::cohens_d>)
        .def_prop_ro("means", &stored<&PyGroupStats::means>)
        .def_prop_ro("sds", &stored<&PyGroupStats::sds>)
        .def_prop_ro("U", &stored<&PyGroupStats::U>)
        .def_prop_ro("pvalue_u", &stored<&PyGroupStats::pvalue_u>)
        .def_prop_ro("effect_r", &stored<&PyGroupStats::effect_r>)
        .def_prop_ro("medians", &stored<&PyGroupStats::medians>)
        .def("__repr__", [](const PyGroupStats &s) {
            return "<GroupStatsResult n1=" + std::to_string(s.n1) + " n2=" + std::to_string(s.n2) + ">";
        });
    def_pickling(group_stats_result, "GroupStatsResult", &group_stats_state, &group_stats_from_state);

    m.def("group_stats", &compare_groups, "g1"_a, "g2"_a, group_stats_doc);
}

} // namespace lumo
