#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

// Curves (fit, evaluation, distances) come first in the registry, then the point-sequence comparisons.
void register_curve_functions(nb::module_ &m);
void register_lag_functions(nb::module_ &m);

void register_trajectory(nb::module_ &m) {
    register_curve_functions(m);
    register_lag_functions(m);
}

} // namespace lumo
