#include "module/convert.hpp"

namespace lumo {

void register_lag_functions(nb::module_ &) {}

} // namespace lumo
