#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

void register_nesting(nb::module_ &) {}

} // namespace lumo
