#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

void register_modeling(nb::module_ &) {}

} // namespace lumo
