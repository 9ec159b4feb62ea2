#include "module/convert.hpp"

namespace lumo {

void register_curve_functions(nb::module_ &) {}

} // namespace lumo
