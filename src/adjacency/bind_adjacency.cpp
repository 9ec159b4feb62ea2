#include "adjacency/adjacency.hpp"
#include "module/convert.hpp"
#include "module/registry.hpp"

#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

namespace lumo {

using namespace nb::literals;

void register_adjacency(nb::module_ &m) {
    m.def("choose_two", &choose_two, "n"_a,
          "Return n*(n-1)/2 (number of unique pairs in a set of n elements).");

    m.def("n_connections", &n_connections, "n"_a, "diagonal"_a = false,
          "Number of undirected connection columns: n*(n-1)/2, or n*(n+1)/2 with diagonal.");

    m.def(
        "connection_indices",
        [](std::int32_t len, std::int32_t row, bool diagonal) {
            return index_matrix_to_array(connection_indices(len, row, diagonal));
        },
        "len"_a, "row"_a = -1, "diagonal"_a = false,
        "Upper-triangle index pairs for an len\u00d7len matrix.\n"
        "row=-1: 2\u00d7k array of [row_idx; col_idx]  row=0: row indices only  row=1: col indices only\n"
        "diagonal=True includes (i, i): (0,0), (0,1), (1,1), (0,2), ...");

    m.def(
        "code_connections",
        [](const VectorArg &v) { return vector_to_array(code_connections(vector_from_array(v))); }, "v"_a,
        "Compute pairwise products v[j]*v[i] for all j < i (upper-triangle vector).");

    m.def(
        "fold_directed_network",
        [](const VectorArg &v, bool diagonal) {
            return vector_to_array(fold_directed_network(vector_from_array(v), diagonal));
        },
        "v"_a, "diagonal"_a = false,
        "Fold a directed n*n flat vector to upper-triangle by summing A\u2192B + B\u2192A.\n"
        "diagonal=True keeps each self-connection (A\u2192A) once: A & A, A & B, B & B, ...");

    m.def(
        "network_to_vector",
        [](const MatrixArg &x, bool full, bool diagonal) {
            return vector_to_array(network_to_vector(matrix_from_array(x), full, diagonal));
        },
        "x"_a, "full"_a = true, "diagonal"_a = false,
        "Flatten an adjacency matrix to a vector.\n"
        "full=True: full n*n vector (directed)  full=False: upper-triangle only (undirected); "
        "diagonal=True includes A & A");

    m.def("connection_names", &connection_names, "v"_a, "diagonal"_a = false,
          "Return 'A & B' pair names for every upper-triangle position.\n"
          "Example: ['X','Y','Z'] \u2192 ['X & Y', 'X & Z', 'Y & Z']; with diagonal=True\n"
          "['X & X', 'X & Y', 'Y & Y', 'X & Z', 'Y & Z', 'Z & Z']");
}

} // namespace lumo
