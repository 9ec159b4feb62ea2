/*
 * Checks and rebuilds the parts of a pickled result, and makes functions pickle by name. In a
 * restore, def_pickling first calls fresh_instance for the storage to fill, then runs the class's
 * own from_state, for which state_items, state_count, state_array and expect_shape are the
 * building blocks. Each of them either returns a checked value or throws with a message that
 * starts with setstate_context. The record is constructed in the instance only after from_state
 * returns, so a throw here leaves self untouched.
 */
#include "module/pickling.hpp"

// NumPy's C interface, for this file's own checks: the arrays of a state are read through it rather than
// through their Python attributes, which a subclass could redefine.
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <climits>

namespace lumo {

namespace {

// As CPython's own messages name a type: numpy.int64, list, MaskedArray.
std::string type_name_of(nb::handle value) { return Py_TYPE(value.ptr())->tp_name; }

// Writes extents the way Python prints a tuple: {2, 5} gives "(2, 5)", and a single extent keeps
// its trailing comma, so {5} gives "(5,)".
std::string shape_text(const std::size_t *shape, std::size_t dims) {
    std::string text = "(";
    for (std::size_t d = 0; d < dims; ++d)
        text += (d ? ", " : "") + std::to_string(shape[d]);
    return text + (dims == 1 ? ",)" : ")");
}

// Python's bool is a subclass of int, so PyLong_Check alone would let True pass as the format 1 or
// as a count.
bool is_int(nb::handle value) { return PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr()); }

bool has_elements(PyArrayObject *array, Element type) {
    if (!PyArray_ISNOTSWAPPED(array))
        return false;
    if (type == Element::float64)
        return PyArray_TYPE(array) == NPY_DOUBLE;
    // Tests signedness and width rather than one type number, because NumPy has two C integer
    // types, long and long long, that can both be 8 bytes wide.
    return PyArray_ISSIGNED(array) && PyArray_ITEMSIZE(array) == 8;
}

const char *element_name(Element type) { return type == Element::float64 ? "float64" : "int64"; }

// shape[1] is read only when dims is 2; a one-dimensional array is allocated as shape[0] rows of
// one element.
template <typename T> nb::object fresh_array(int dims, const std::size_t *shape) {
    ResultBuffer<T> buffer(shape[0], dims == 2 ? shape[1] : 1);
    return dims == 1 ? buffer.template release<1>().array : buffer.template release<2>().array;
}

} // namespace

std::string setstate_context(const char *cls) { return std::string(cls) + ".__setstate__: "; }

nb::tuple state_items(nb::handle state, const char *cls, std::size_t size) {
    // The message is made only for a refusal: a restore that succeeds builds no string.
    const auto expected = [&] {
        return setstate_context(cls) + "the state must be the tuple of " + std::to_string(size) +
               " items that " + cls + ".__getstate__ returns";
    };
    if (!nb::isinstance<nb::tuple>(state))
        throw nb::type_error((expected() + ", not " + type_name_of(state)).c_str());
    nb::tuple items = nb::borrow<nb::tuple>(state);
    // The size is compared first, so with a nonzero `size` an empty tuple is refused before
    // items[0] is read.
    if (items.size() != size || !is_int(items[0]))
        throw nb::type_error(expected().c_str());
    int overflow = 0;
    const long format = PyLong_AsLongAndOverflow(items[0].ptr(), &overflow);
    // An int too large for long sets `overflow` instead of raising, so it gets the same refusal as
    // any other wrong format.
    if (overflow != 0 || format != state_format)
        throw nb::value_error((setstate_context(cls) + "the state is of format " +
                               nb::repr(items[0]).c_str() + ", and this release reads format " +
                               std::to_string(state_format) +
                               " only: a pickled result moves between processes of the same release")
                                  .c_str());
    return items;
}

std::int32_t state_count(nb::handle value, const char *cls, const char *name) {
    if (!is_int(value))
        throw nb::type_error(
            (setstate_context(cls) + name + " must be an int, not " + type_name_of(value)).c_str());
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    // 2147483647 passes and 2147483648 does not; an int beyond long long, such as 2**70, is caught
    // by `overflow`.
    if (overflow != 0 || count < 0 || count > INT32_MAX)
        throw nb::value_error(
            (setstate_context(cls) + name + " must be in [0, 2147483647], not " + nb::repr(value).c_str())
                .c_str());
    return static_cast<std::int32_t>(count);
}

nb::object state_array(nb::handle value, const char *cls, const char *name, Element type, int dims,
                       std::size_t *shape) {
    // Has to precede every other PyArray_ call here: they go through NumPy's function table, which
    // this loads.
    if (PyArray_ImportNumPyAPI() < 0)
        throw nb::python_error();
    // Only plain arrays: a subclass may define its own elements (a masked array's masked ones).
    if (!PyArray_CheckExact(value.ptr()))
        throw nb::type_error(
            (setstate_context(cls) + name + " must be a numpy.ndarray, not " + type_name_of(value)).c_str());
    auto *array = reinterpret_cast<PyArrayObject *>(value.ptr());
    if (!has_elements(array, type)) {
        const nb::str dtype = nb::str(reinterpret_cast<PyObject *>(PyArray_DESCR(array)));
        throw nb::type_error((setstate_context(cls) + name + " must have dtype " + element_name(type) +
                              ", not " + dtype.c_str())
                                 .c_str());
    }
    // Must come before the loop below, which writes one extent per dimension into `shape`; the
    // caller provides room for `dims` of them.
    if (PyArray_NDIM(array) != dims)
        throw nb::value_error((setstate_context(cls) + name + " must have " + std::to_string(dims) +
                               " dimension" + (dims == 1 ? "" : "s") + ", not " +
                               std::to_string(PyArray_NDIM(array)))
                                  .c_str());
    for (int d = 0; d < dims; ++d)
        shape[d] = static_cast<std::size_t>(PyArray_DIM(array, d));
    nb::object copy =
        type == Element::float64 ? fresh_array<double>(dims, shape) : fresh_array<std::int64_t>(dims, shape);
    // Copies by element position, so a strided or Fortran-ordered source also ends up in the
    // layout of the fresh array.
    if (PyArray_CopyInto(reinterpret_cast<PyArrayObject *>(copy.ptr()), array) < 0)
        throw nb::python_error();
    return copy;
}

// `shape` must hold at least as many extents as `expected`, since its length is not passed.
void expect_shape(const char *cls, const char *name, const std::size_t *shape,
                  std::initializer_list<std::size_t> expected) {
    bool same = true;
    std::size_t d = 0;
    // After a mismatch the && stops reading `shape`, and `same` stays false.
    for (std::size_t extent : expected)
        same = same && shape[d++] == extent;
    if (!same)
        throw nb::value_error((setstate_context(cls) + name + " must have shape " +
                               shape_text(expected.begin(), expected.size()) + ", not " +
                               shape_text(shape, expected.size()))
                                  .c_str());
}

void *fresh_instance(nb::handle self, nb::handle cls_type, const char *cls) {
    // The type check comes first because inst_ready and inst_ptr are meaningful only for a
    // nanobind instance.
    if (!PyObject_TypeCheck(self.ptr(), reinterpret_cast<PyTypeObject *>(cls_type.ptr())))
        throw nb::type_error(
            (setstate_context(cls) + "self must be a " + cls + ", not " + type_name_of(self)).c_str());
    // A result is immutable once made: only an instance that __new__ made, and nothing restored, takes a
    // state.
    if (nb::inst_ready(self))
        throw nb::type_error((setstate_context(cls) +
                              "the instance already holds a result; only an instance "
                              "made by " +
                              cls + ".__new__ takes a state")
                                 .c_str());
    // No record lives at this address yet: the caller constructs one there and then marks the
    // instance ready.
    return nb::inst_ptr<void>(self);
}

void register_function_pickling(nb::handle function) {
    // pickle looks a function up again by its __module__ and __qualname__, which name it exactly (the
    // submodules are in sys.modules), and checks that it finds the same object.
    nb::object by_reference = nb::cpp_function([](nb::handle f) { return f.attr("__qualname__"); });
    // copyreg keys reducers by type, so one function's type covers all that share it; a reducer
    // that returns a string tells pickle to store a global name.
    nb::module_::import_("copyreg").attr("pickle")(function.type(), by_reference);
}

} // namespace lumo
