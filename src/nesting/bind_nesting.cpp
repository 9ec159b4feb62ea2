/*
 * Binds the nesting computation to Python as one function and one result class. A call checks its
 * arguments, counts the co-occurrences, sizes the candidate arrays from those counts, fills them
 * and wraps the finished arrays in a result object. Pickling takes the same four arrays out as a
 * tuple and rebuilds the object from it, checking the shapes against each other on the way in. The
 * writer and the reader of that tuple share its item order, so they have to change together.
 */
#include "module/convert.hpp"
#include "module/pickling.hpp"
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
    // Parallel to pairs: entry r belongs to row r there.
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
    // Sets the whole matrix to zero before it adds, so the buffer needs no clearing here.
    count_cooccurrence(codes, cooccurrence.data());

    // Both passes take the same rules and counts. The second writes through bare pointers with no
    // bounds check, so it must find exactly as many candidates as the first: 3 pairs mean room for
    // 6 indices and 3 containments.
    const NestingRules rules{threshold, min_rows};
    // For example, a sub on 20 lines that shares 19 with a parent on 30 counts as a pair: 19/20
    // meets 0.95 and 30 > 19.
    const CandidateCounts found = count_candidates(cooccurrence.data(), m, rules);
    ResultBuffer<std::int64_t> pairs(found.pairs, 2), duplicates(found.duplicates, 2);
    VectorOut containment(found.pairs);
    list_candidates(cooccurrence.data(), m, rules, pairs.data(), containment.data(), duplicates.data());

    // Comes last, since the buffers are given up here and the raw pointers into them must be
    // finished with.
    return PyNestingCandidates{nb::cast(cooccurrence.release<2>()), nb::cast(pairs.release<2>()),
                               nb::cast(containment.to_numpy()), nb::cast(duplicates.release<2>())};
}

// The length of a k x 2 array is its first extent, so this prints k and d, not the number of
// cells.
std::string repr(const PyNestingCandidates &r) {
    return "<NestingCandidatesResult pairs=" + std::to_string(nb::len(r.pairs)) +
           " duplicates=" + std::to_string(nb::len(r.duplicates)) + ">";
}

// The state of a result: the format, then the four arrays; k pairs have k containments.
nb::tuple nesting_state(const PyNestingCandidates &r) {
    // nesting_from_state reads the arrays back by position, as items 1 to 4.
    return nb::make_tuple(state_format, r.cooccurrence, r.pairs, r.containment, r.duplicates);
}

// Each state_array call fills in the extents that the following expect_shape reads, so the two
// stay in this order.
PyNestingCandidates nesting_from_state(nb::handle state) {
    constexpr const char *cls = "NestingCandidatesResult";
    const nb::tuple items = state_items(state, cls, 5);
    std::size_t codes[2], pairs[2], containment[1], duplicates[2];
    PyNestingCandidates r;
    r.cooccurrence = state_array(items[1], cls, "cooccurrence", Element::int64, 2, codes);
    // The first extent is compared with itself and so is free; the second must equal it. 4 x 4
    // fits, 4 x 3 does not.
    expect_shape(cls, "cooccurrence", codes, {codes[0], codes[0]});
    r.pairs = state_array(items[2], cls, "pairs", Element::int64, 2, pairs);
    expect_shape(cls, "pairs", pairs, {pairs[0], 2});
    r.containment = state_array(items[3], cls, "containment", Element::float64, 1, containment);
    // Uses the extent read from pairs, which therefore has to be restored first.
    expect_shape(cls, "containment", containment, {pairs[0]});
    r.duplicates = state_array(items[4], cls, "duplicates", Element::int64, 2, duplicates);
    expect_shape(cls, "duplicates", duplicates, {duplicates[0], 2});
    return r;
}

} // namespace

void register_nesting(nb::module_ &m) {
    // Registered before the function so that the function's signature can name it.
    nb::class_<PyNestingCandidates> result(
        m, "NestingCandidatesResult",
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
        "identical presence; never nested");
    // The getters return the handle by value, which takes a new reference, so an array read from a
    // result can outlive it.
    result.def_prop_ro("cooccurrence", [](const PyNestingCandidates &r) { return r.cooccurrence; })
        .def_prop_ro("pairs", [](const PyNestingCandidates &r) { return r.pairs; })
        .def_prop_ro("containment", [](const PyNestingCandidates &r) { return r.containment; })
        .def_prop_ro("duplicates", [](const PyNestingCandidates &r) { return r.duplicates; })
        .def("__repr__", &repr);
    def_pickling(result, "NestingCandidatesResult", &nesting_state, &nesting_from_state);

    // With the defaults, a sub on 5 lines must share all 5, as 4/5 is only 0.8. A min_rows of 0
    // still skips codes present on no line.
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
