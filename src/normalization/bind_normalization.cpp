#include "module/convert.hpp"
#include "module/registry.hpp"
#include "normalization/normalization.hpp"

namespace lumo {

using namespace nb::literals;

namespace {

// Both functions read the argument in place and write the result once, in the argument's shape.
template <void (*compute)(ConstMatrixView, MatrixView)> MatrixResult row_rescaled(const MatrixArg &m) {
    const ConstMatrixView x = view_of(m);
    MatrixOut out(x.rows, x.cols);
    compute(x, out.view());
    return out.to_numpy();
}

} // namespace

void register_normalization(nb::module_ &m) {
    m.def(
        "normalize_networks", &row_rescaled<&normalize_networks>, "m"_a,
        "Divide each row by its own L2 norm (project onto unit hypersphere). Zero rows are left unchanged.");

    m.def("scale_networks", &row_rescaled<&scale_networks>, "m"_a,
          "Divide all entries by the *largest* row L2 norm. Preserves relative magnitudes across rows.");
}

} // namespace lumo
