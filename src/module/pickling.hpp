// Results and functions that travel to other processes.
//
// A result class pickles through __getstate__ and __setstate__. Its state is a tuple: the state format,
// then the record's members in their order. __setstate__ restores only an instance fresh from __new__
// (results are immutable once made), checks the state against what the function that makes such results
// guarantees, and copies every array into a fresh, writable array of its own: arrays that arrive through
// pickle protocol 5 are read-only views of a shared buffer, and a copy must share no memory with its
// original. Any other state raises TypeError or ValueError and leaves the instance as it was.
//
// A function pickles by reference, as its module and name. The module's functions are of a function type
// of their own (the module has a binding-library domain of its own), so registering a reducer for that type
// with copyreg reaches no other extension module.
#pragma once

#include "module/convert.hpp"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <new>
#include <string>
#include <utility>

namespace lumo {

// The format of the states that __getstate__ writes. A pickle moves a result between processes of the same
// release and is not a storage format: a state of any other format is refused, never guessed at.
inline constexpr long state_format = 1;

// Prefixes every refusal of a state: "GroupStatsResult.__setstate__: ".
std::string setstate_context(const char *cls);

// The items of a state: a tuple of `size` items whose first is state_format.
nb::tuple state_items(nb::handle state, const char *cls, std::size_t size);

// A member count of a state (n1, n2): an int in [0, 2**31 - 1].
std::int32_t state_count(nb::handle value, const char *cls, const char *name);

// One array of a state: a NumPy array (not a subclass) of `type` elements in native byte order with `dims`
// dimensions, returned as a fresh, C-contiguous, writable copy; its extents go to `shape`.
nb::object state_array(nb::handle value, const char *cls, const char *name, Element type, int dims,
                       std::size_t *shape);

// Refuses an array of a state whose shape is not `expected` ("(2, 5)").
void expect_shape(const char *cls, const char *name, const std::size_t *shape,
                  std::initializer_list<std::size_t> expected);

// Makes every function of the module pickle by reference; `function` is any one of them.
void register_function_pickling(nb::handle function);

// The record behind `self` if self is an instance of `cls_type` that __new__ made and nothing restored yet.
void *fresh_instance(nb::handle self, nb::handle cls_type, const char *cls);

// Binds __getstate__ and __setstate__: `get_state` makes the state tuple of a record, `from_state` checks a
// state and makes the record (with its own copies of the arrays) or throws.
template <typename Record, typename GetState, typename FromState>
void def_pickling(nb::class_<Record> &cls, const char *name, GetState get_state, FromState from_state) {
    cls.def("__getstate__", get_state, "The state that __setstate__ restores, for pickle and copy.")
        .def(
            "__setstate__",
            [name, from_state](nb::handle self, nb::handle state) {
                void *storage = fresh_instance(self, nb::type<Record>(), name);
                Record restored = from_state(state);
                new (storage) Record(std::move(restored));
                nb::inst_mark_ready(self);
            },
            nb::arg("state").none(), "Restores a state of __getstate__ into an instance made by __new__.");
}

} // namespace lumo
