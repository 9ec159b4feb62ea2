// Each subsystem registers its own functions and classes into its submodule, in registry order.
#pragma once

#include <nanobind/nanobind.h>

namespace lumo {

void register_adjacency(nanobind::module_ &m);
void register_normalization(nanobind::module_ &m);
void register_modeling(nanobind::module_ &m);
void register_door(nanobind::module_ &m);
void register_trajectory(nanobind::module_ &m);
void register_nesting(nanobind::module_ &m);

} // namespace lumo
