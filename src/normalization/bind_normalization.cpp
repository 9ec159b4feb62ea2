#include "module/convert.hpp"
#include "module/registry.hpp"
#include "normalization/normalization.hpp"

namespace lumo {

using namespace nb::literals;

void register_normalization(nb::module_ &m) {
    m.def(
        "normalize_networks",
        [](const MatrixArg &x) { return matrix_to_array(normalize_networks(matrix_from_array(x))); }, "m"_a,
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.");

    m.def(
        "scale_networks",
        [](const MatrixArg &x) { return matrix_to_array(scale_networks(matrix_from_array(x))); }, "m"_a,
        "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

} // namespace lumo
