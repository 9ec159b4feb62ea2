#include "module/convert.hpp"
#include "module/registry.hpp"

namespace lumo {

void register_normalization(nb::module_ &) {}

} // namespace lumo
