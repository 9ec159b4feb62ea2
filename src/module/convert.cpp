#include "module/convert.hpp"

// NumPy's C interface, for this file only: its function table is a static of this translation unit,
// filled on the first result (importing the module at import time would load NumPy, and its threads,
// before a caller has asked for anything).
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#include <numpy/arrayobject.h>

#include <cstdint>
#include <cstring>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace lumo {

void prefer_huge_pages([[maybe_unused]] void *data, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t huge_page = std::uintptr_t{1} << 21;
    if (bytes < 2 * huge_page)
        return;
    // Only whole huge pages inside the buffer; the allocator's own pages around it are left alone. The
    // advice is a hint: when it is refused, the buffer simply keeps small pages.
    const auto begin = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t first = (begin + huge_page - 1) & ~(huge_page - 1);
    const std::uintptr_t last = (begin + bytes) & ~(huge_page - 1);
    if (last > first)
        madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
#endif
}

nb::object numpy_array(void *data, Element type, int dims, const std::size_t *shape, nb::capsule owner) {
    if (PyArray_ImportNumPyAPI() < 0)
        throw nb::python_error();
    npy_intp extents[2] = {0, 0};
    for (int d = 0; d < dims; ++d)
        extents[d] = static_cast<npy_intp>(shape[d]);
    // int64 results are NumPy's own int64 (numpy.dtype('int64'), long on Linux), the type that
    // numpy.arange(3, dtype=numpy.int64) has: long long would compare equal but its scalars would not be
    // numpy.int64, and a pickle round trip would change the dtype.
    const int type_num = type == Element::float64 ? NPY_DOUBLE : NPY_INT64;
    nb::object array = nb::steal(
        PyArray_New(&PyArray_Type, dims, extents, type_num, nullptr, data, 0, NPY_ARRAY_CARRAY, nullptr));
    if (!array.is_valid())
        throw nb::python_error(); // owner goes out of scope and frees the buffer
    // The array takes the owner's reference, also when this fails (it then releases it itself).
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject *>(array.ptr()), owner.release().ptr()) < 0)
        throw nb::python_error();
    return array;
}

nb::object native_byte_order_copy(PyObject *src, int dims) noexcept {
    if (PyArray_ImportNumPyAPI() < 0) {
        PyErr_Clear(); // NumPy is not loaded, so src is no NumPy array
        return {};
    }
    if (!PyArray_Check(src))
        return {};
    auto *array = reinterpret_cast<PyArrayObject *>(src);
    if (PyArray_NDIM(array) != dims || PyArray_ISNOTSWAPPED(array))
        return {};
    PyArray_Descr *native = PyArray_DescrNewByteorder(PyArray_DESCR(array), NPY_NATIVE);
    if (!native)
        return {};
    // Takes the reference to `native`; the copy is C-ordered, aligned and in native byte order.
    return nb::steal(PyArray_FromArray(array, native, NPY_ARRAY_CARRAY_RO | NPY_ARRAY_ENSURECOPY));
}

PyObject *interned_key(const char *text) {
    PyObject *key = PyUnicode_InternFromString(text);
    if (!key)
        throw nb::python_error();
    return key;
}

void set_dict_item(nb::dict &d, PyObject *key, nb::handle value) {
    if (PyDict_SetItem(d.ptr(), key, value.ptr()) != 0)
        throw nb::python_error();
}

bool HeldBuffer::hold_doubles(PyObject *src, int dims) noexcept {
    if (held_)
        return false;
    // NumPy's interface is there whenever a NumPy array is passed (NumPy is then imported); for any other
    // exporter it may not be, and the buffer protocol serves.
    if (PyArray_ImportNumPyAPI() < 0)
        PyErr_Clear();
    else if (PyArray_Check(src))
        return hold_numpy_doubles(src, dims);
    return hold_buffer_doubles(src, dims);
}

// The checks of the buffer protocol's path below, read from the array itself: NumPy's C-contiguous flag
// also lets extents of 0 or 1 carry any stride.
bool HeldBuffer::hold_numpy_doubles(PyObject *src, int dims) noexcept {
    auto *array = reinterpret_cast<PyArrayObject *>(src);
    if (PyArray_NDIM(array) != dims || PyArray_TYPE(array) != NPY_DOUBLE || !PyArray_ISNOTSWAPPED(array) ||
        !PyArray_IS_C_CONTIGUOUS(array))
        return false;
    held_ = true;
    data_ = static_cast<const double *>(PyArray_DATA(array));
    for (int d = 0; d < dims; ++d)
        extent_[d] = static_cast<std::size_t>(PyArray_DIM(array, d));
    return true;
}

bool HeldBuffer::hold_buffer_doubles(PyObject *src, int dims) noexcept {
    if (!PyObject_CheckBuffer(src))
        return false;
    if (PyObject_GetBuffer(src, &view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = view_held_ = true;
    // "d" is a native double; a byte-swapped or other dtype, or a strided layout, goes to nanobind, which
    // converts it. Extents of 0 or 1 may carry any stride, as for nanobind's own check.
    const bool doubles =
        view_.itemsize == sizeof(double) && view_.format && std::strcmp(view_.format, "d") == 0;
    if (view_.ndim != dims || !doubles || !PyBuffer_IsContiguous(&view_, 'C')) {
        release();
        return false;
    }
    data_ = static_cast<const double *>(view_.buf);
    for (int d = 0; d < dims; ++d)
        extent_[d] = static_cast<std::size_t>(view_.shape[d]);
    return true;
}

// The exporter may keep its own data in the view (internal) and needs it back at release; nothing else
// is read from the view after hold_doubles, which keeps data and extents apart.
void HeldBuffer::take(HeldBuffer &other) noexcept {
    view_ = other.view_;
    held_ = other.held_;
    view_held_ = other.view_held_;
    data_ = other.data_;
    extent_[0] = other.extent_[0];
    extent_[1] = other.extent_[1];
    other.held_ = other.view_held_ = false;
}

namespace {

// The n elements of type T, `stride` bytes apart, as 32-bit ints, or false at the first that does not fit.
template <typename T> bool narrow_to_int32(const char *data, npy_intp stride, npy_intp n, std::int32_t *out) {
    for (npy_intp i = 0; i < n; ++i) {
        T v;
        std::memcpy(&v, data + i * stride, sizeof v); // the array need not be aligned
        if (!std::in_range<std::int32_t>(v))
            return false;
        out[i] = static_cast<std::int32_t>(v);
    }
    return true;
}

// The same for the signed or the unsigned integer type of one width.
template <typename Signed, typename Unsigned>
bool narrow_to_int32(bool is_signed, const char *data, npy_intp stride, npy_intp n, std::int32_t *out) {
    return is_signed ? narrow_to_int32<Signed>(data, stride, n, out)
                     : narrow_to_int32<Unsigned>(data, stride, n, out);
}

} // namespace

IntArrayRead read_int32_array(PyObject *src, std::vector<std::int32_t> &out) noexcept {
    if (PyArray_ImportNumPyAPI() < 0) {
        PyErr_Clear();
        return IntArrayRead::not_integer_array;
    }
    // A subclass may define its own elements (a masked array's masked ones): only plain arrays are read here.
    if (!PyArray_CheckExact(src))
        return IntArrayRead::not_integer_array;
    auto *array = reinterpret_cast<PyArrayObject *>(src);
    if (PyArray_NDIM(array) != 1 || !PyArray_ISINTEGER(array) || !PyArray_ISNOTSWAPPED(array))
        return IntArrayRead::not_integer_array;
    const npy_intp n = PyArray_DIM(array, 0), stride = PyArray_STRIDE(array, 0);
    try {
        out.resize(static_cast<std::size_t>(n));
    } catch (...) {
        return IntArrayRead::not_integer_array; // no memory: the list caster meets the same end
    }
    const char *data = PyArray_BYTES(array);
    const bool is_signed = PyArray_ISSIGNED(array);
    std::int32_t *to = out.data();
    const auto read_if = [](bool fits) { return fits ? IntArrayRead::read : IntArrayRead::out_of_range; };
    switch (PyArray_ITEMSIZE(array)) {
    case 1:
        return read_if(narrow_to_int32<std::int8_t, std::uint8_t>(is_signed, data, stride, n, to));
    case 2:
        return read_if(narrow_to_int32<std::int16_t, std::uint16_t>(is_signed, data, stride, n, to));
    case 4:
        return read_if(narrow_to_int32<std::int32_t, std::uint32_t>(is_signed, data, stride, n, to));
    case 8:
        return read_if(narrow_to_int32<std::int64_t, std::uint64_t>(is_signed, data, stride, n, to));
    default:
        return IntArrayRead::not_integer_array;
    }
}

ConstMatrixView view_of(const MatrixArg &arg) {
    if (arg.buffer.held())
        return {arg.buffer.data(), arg.buffer.extent(0), arg.buffer.extent(1)};
    const auto &a = arg.array;
    return {a.data(), a.shape(0), a.shape(1)};
}

ConstVectorView view_of(const VectorArg &arg) {
    if (arg.buffer.held())
        return {arg.buffer.data(), arg.buffer.extent(0)};
    const auto &a = arg.array;
    if (!a.is_valid())
        return {};
    return {a.data(), a.shape(0)};
}

} // namespace lumo
