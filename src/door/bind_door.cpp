#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

void register_door(nb::module_ &) {}

} // namespace lumo
