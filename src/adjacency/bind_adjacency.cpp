#include "adjacency/adjacency.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace lumo {

using namespace nb::literals;

namespace {

IndexMatrixResult connection_indices_array(std::int32_t len, std::int32_t row, bool diagonal) {
    const std::size_t k = connection_index_count(len, diagonal);
    ResultBuffer<std::int64_t> out(row == -1 ? 2 : 1, k);
    connection_indices(len, row, diagonal, out.data(), k);
    return out.release<2>();
}

VectorResult code_connections_array(const VectorArg &arg) {
    const ConstVectorView v = view_of(arg);
    VectorOut out(code_connection_count(v.size()));
    code_connections(v, out.view());
    return out.to_numpy();
}

VectorResult fold_directed_network_array(const VectorArg &arg, bool diagonal) {
    const ConstVectorView v = view_of(arg);
    VectorOut out(folded_length(v.size(), diagonal));
    fold_directed_network(v, diagonal, out.view());
    return out.to_numpy();
}

VectorResult network_to_vector_array(const MatrixArg &arg, bool full, bool diagonal) {
    const ConstMatrixView x = view_of(arg);
    // on a cache line: a large full vector is streamed in whole lines
    VectorOut out(network_vector_length(x.rows, x.cols, full, diagonal), Alignment::cache_line);
    network_to_vector(x, full, diagonal, out.view());
    return out.to_numpy();
}

// The names go straight into the list as they are made, so no list of native strings is built first.
nb::typed<nb::list, nb::str> connection_names_list(const std::vector<std::string> &names, bool diagonal) {
    const std::size_t k = connection_name_count(names.size(), diagonal);
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(k)));
    if (!out.is_valid())
        throw nb::python_error();
    Py_ssize_t l = 0;
    for_each_connection_name(names, diagonal, [&](std::string_view name) {
        PyObject *str = PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), nullptr);
        if (!str)
            throw nb::python_error(); // the list, with its slots still empty, is released
        PyList_SET_ITEM(out.ptr(), l++, str);
    });
    return nb::typed<nb::list, nb::str>(std::move(out));
}

} // namespace

void register_adjacency(nb::module_ &m) {
    m.def("choose_two", &choose_two, "n"_a,
          "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

    m.def("n_connections", &n_connections, "n"_a, "diagonal"_a = false,
          "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

    m.def("connection_indices", &connection_indices_array, "len"_a, "row"_a = -1, "diagonal"_a = false,
          "Upper-triangle index pairs for an len\u00d7len matrix.\n"
          "row=-1: 2\u00d7k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
          "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");

    m.def("code_connections", &code_connections_array, "v"_a,
          "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

    m.def("fold_directed_network", &fold_directed_network_array, "v"_a, "diagonal"_a = false,
          "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
          "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ...");

    m.def("network_to_vector", &network_to_vector_array, "x"_a, "full"_a = true, "diagonal"_a = false,
          "Flatten an adjacency matrix to a vector.\n"
          "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
          "diagonal=True includes A & A");

    m.def("connection_names", &connection_names_list, "v"_a, "diagonal"_a = false,
          "Return 'A & B' pair names for every upper-triangle position.\n"
          "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
          "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

} // namespace lumo
