// Module entry: NB_MODULE gives the multi-phase definition whose per-module state holds nanobind's
// internals and which refuses sub-interpreters. The execution step sets the help text, then creates the
// six submodules in registry order and lets each subsystem register its functions.
#include "module/registry.hpp"

namespace nb = nanobind;

NB_MODULE(_lumo, m) {
    m.attr("__doc__") = "lumo \u2014 Python bindings for zadurov numerics";

    nb::module_ adjacency =
        m.def_submodule("adjacency", "Adjacency utilities: upper-triangle conversions, index helpers");
    lumo::register_adjacency(adjacency);

    nb::module_ normalization = m.def_submodule("normalization", "Row-wise L2 normalization");
    lumo::register_normalization(normalization);

    nb::module_ modeling =
        m.def_submodule("modeling", "Centering, confidence intervals and two-group statistics");
    lumo::register_modeling(modeling);

    nb::module_ door = m.def_submodule("door", "Door temporal pooling and EMA smoothing");
    lumo::register_door(door);

    nb::module_ trajectory =
        m.def_submodule("trajectory", "Parametric curve fitting, derivatives, distance, and following");
    lumo::register_trajectory(trajectory);

    nb::module_ nesting = m.def_submodule(
        "nesting", "Nested-code candidates: which codes are coded on lines that also carry another");
    lumo::register_nesting(nesting);
}
