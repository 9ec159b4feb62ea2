// Module entry: the multi-phase definition whose per-module state holds nanobind's internals and which
// refuses sub-interpreters. The execution step sets the help text, then creates the six submodules in
// registry order and lets each subsystem register its functions.
//
// The entry is nanobind's NB_MODULE written out with one step in front. CPython enforces the
// definition's "no multiple interpreters" slot only for isolated sub-interpreters; a legacy one would run
// the execution step, and nanobind's per-module initialisation would re-point the process-wide handle
// to its internals at that interpreter's copy, which is freed with it while the main interpreter's module
// still uses the handle. So every interpreter but the main one is refused before nanobind is touched.
#include "module/pickling.hpp"
#include "module/registry.hpp"

namespace nb = nanobind;

namespace {

void populate(nb::module_ m) {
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

    lumo::register_function_pickling(nesting.attr("nesting_candidates"));
}

int exec_module(PyObject *m) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError, "module _lumo does not support loading in subinterpreters");
        return -1;
    }
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, m);
    if (!nb::detail::internals)
        return -1;
    try {
        populate(nb::borrow<nb::module_>(m));
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
        nb::chain_error(PyExc_ImportError, "Encountered an error while initializing the extension.");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    return -1;
}

PyObject *module_definition = nullptr;

} // namespace

extern "C" NB_EXPORT PyObject *PyInit__lumo(void) {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init("_lumo"))
        return nullptr;
    if (!module_definition)
        module_definition =
            NB_CALL(module_new)("_lumo", nullptr, reinterpret_cast<void *>(&exec_module), NB_ABI_MINOR_TAG);
    return module_definition;
}
