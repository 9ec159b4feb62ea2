#include "module/convert.hpp"
#include "module/registry.hpp"
#include "nesting/nesting.hpp"

#include <nanobind/stl/string.h>

#include <string>
#include <utility>

namespace lumo {

using namespace nb::literals;

namespace {

// The Python face of a nesting_candidates result: its four arrays, made once. Copies share the arrays,
// moves hand them over, and every property read returns the stored array itself.
struct PyNestingCandidates {
    nb::object cooccurrence;
    nb::object pairs;
    nb::object containment;
    nb::object duplicates;
};

// Every array is written once, into the buffer that becomes it: the counts first, then the pairs and
// duplicates, whose arrays are sized by a first pass over the counts.
PyNestingCandidates nesting_candidates_result(const MatrixArg &arg, double threshold, std::int32_t min_rows) {
    check_nesting_arguments(threshold, min_rows); // before the count matrix is allocated
    const ConstMatrixView codes = view_of(arg);
    const std::size_t m = codes.cols;
    ResultBuffer<std::int64_t> cooccurrence(m, m);
    count_cooccurrence(codes, cooccurrence.data());

    const NestingRules rules{threshold, min_rows};
    const CandidateCounts found = count_candidates(cooccurrence.data(), m, rules);
    ResultBuffer<std::int64_t> pairs(found.pairs, 2), duplicates(found.duplicates, 2);
    VectorOut containment(found.pairs);
    list_candidates(cooccurrence.data(), m, rules, pairs.data(), containment.data(), duplicates.data());

    return PyNestingCandidates{nb::cast(cooccurrence.release<2>()), nb::cast(pairs.release<2>()),
                               nb::cast(containment.to_numpy()), nb::cast(duplicates.release<2>())};
}

std::string repr(const PyNestingCandidates &r) {
    return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(r.pairs)) +
           " duplicates=" + std::to_string(nb::len(r.duplicates)) + ">";
}

} // namespace

void register_nesting(nb::module_ &m) {
    // Registered before the function so that the function's signature can name it.
    nb::class_<PyNestingCandidates>(m, "NestingCandidatesResult",
                                    "Nested-code candidates returned by nesting_candidates().\n"
                                    "\n"
                                    "Attributes\n"
                                    "----------\n"
                                    "cooccurrence : ndarray int64 (n_codes \u00d7 n_codes)  \u2014 (i, i) = "
                                    "lines with code i,\n"
                                    "               (i, j) = lines with both\n"
                                    "pairs        : ndarray int64 (k \u00d7 2)  \u2014 (sub, parent) column "
                                    "indices, by sub then parent\n"
                                    "containment  : ndarray (k,)  \u2014 cooccurrence[sub, parent] / "
                                    "cooccurrence[sub, sub]\n"
                                    "duplicates   : ndarray int64 (d \u00d7 2)  \u2014 (i, j), i < j, "
                                    "identical presence; never nested")
        .def_prop_ro("cooccurrence", [](const PyNestingCandidates &r) { return r.cooccurrence; })
        .def_prop_ro("pairs", [](const PyNestingCandidates &r) { return r.pairs; })
        .def_prop_ro("containment", [](const PyNestingCandidates &r) { return r.containment; })
        .def_prop_ro("duplicates", [](const PyNestingCandidates &r) { return r.duplicates; })
        .def("__repr__", &repr);

    m.def("nesting_candidates", &nesting_candidates_result, "codes"_a, "threshold"_a = 0.95, "min_rows"_a = 5,
          "Pairs of codes where one is (nearly) always coded with another.\n"
          "\n"
          "A value is present when it is finite and > 0 (NaN is absent). A pair\n"
          "(sub, parent) is reported when the sub occurs on at least min_rows lines,\n"
          "at least `threshold` of them also carry the parent, and the parent occurs\n"
          "on more lines than the two share. Codes with identical presence are\n"
          "duplicates, never pairs. Nesting is applied before accumulation, so this\n"
          "signal is shared by every model; codebook and name signals are the caller's.\n"
          "\n"
          "Parameters\n"
          "----------\n"
          "codes     : ndarray (lines \u00d7 codes)  \u2014 0/1 or counts\n"
          "threshold : float in (0, 1], default 0.95\n"
          "min_rows  : int, default 5\n"
          "\n"
          "Returns NestingCandidatesResult.");
}

} // namespace lumo
