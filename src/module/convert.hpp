// The one place where NumPy buffers meet the module's computations.
//
// Arguments arrive as C-ordered float64 CPU arrays (nanobind converts other dtypes, orders and strides
// implicitly). Computations only read them, so they are read in place through row-major views; the call
// holds the interpreter lock throughout, so nothing can change them meanwhile. Results are written once,
// row-major, into a new[] buffer that an owner capsule frees with delete[] (or their forms aligned to a
// cache line, where a kernel asks for it); the NumPy array is made over that buffer without a further
// copy, so no result ever shares memory with an argument.
#pragma once

#include "numerics/views.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/vector.h>

#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace lumo {

namespace nb = nanobind;

// The memory of an argument that already is a C-contiguous array of native doubles, read in place for the
// length of a call: a NumPy array's own data (the common case, checked through NumPy's C interface), or
// another exporter's buffer, held through the buffer protocol and released once. nanobind's ndarray caster
// goes through __dlpack__ instead (a method call, a capsule and two allocations an argument), which doubles
// the cost of a call that takes a few small arrays.
class HeldBuffer {
public:
    HeldBuffer() = default;
    HeldBuffer(const HeldBuffer &) = delete;
    HeldBuffer &operator=(const HeldBuffer &) = delete;
    HeldBuffer(HeldBuffer &&other) noexcept { take(other); }
    HeldBuffer &operator=(HeldBuffer &&other) noexcept {
        if (this != &other) {
            release();
            take(other);
        }
        return *this;
    }
    ~HeldBuffer() { release(); }

    // Holds src's memory if it is a C-contiguous array of native doubles with `dims` dimensions; anything
    // else is left alone (and any error of the exporter cleared) for the general caster.
    bool hold_doubles(PyObject *src, int dims) noexcept;

    bool held() const { return held_; }
    const double *data() const { return data_; }
    std::size_t extent(int d) const { return extent_[d]; }

private:
    bool hold_numpy_doubles(PyObject *src, int dims) noexcept;
    bool hold_buffer_doubles(PyObject *src, int dims) noexcept;
    void take(HeldBuffer &other) noexcept;
    void release() noexcept {
        if (view_held_)
            PyBuffer_Release(&view_);
        held_ = view_held_ = false;
    }

    Py_buffer view_{};
    bool held_ = false;
    bool view_held_ = false; // a buffer-protocol view to release (a NumPy array is read without one)
    const double *data_ = nullptr;
    std::size_t extent_[2] = {0, 0};
};

// A float64 array argument of Dims dimensions, C-ordered on the CPU: the caller's buffer itself when it
// already is one (buffer), otherwise what nanobind's caster made of it (array; None where a parameter
// accepts it). It is read only, so read-only NumPy arrays (broadcast views, memory maps) are accepted too;
// signatures still show the plain ndarray type (see the type caster below).
template <int Dims> struct ArrayArg {
    HeldBuffer buffer;
    nb::ndarray<const double, nb::ndim<Dims>, nb::c_contig, nb::device::cpu> array;
    nb::object native_copy; // a byte-swapped NumPy argument in native order, which buffer or array reads
};
using MatrixArg = ArrayArg<2>;
using VectorArg = ArrayArg<1>;

// A sequence of 32-bit ints (segment ids). A one-dimensional NumPy array of integers is read through its
// buffer; any other sequence goes through nanobind's list caster, element by element, as it always did.
struct IntListArg {
    std::vector<std::int32_t> values;
};

// How reading an argument as a one-dimensional NumPy integer array went.
enum class IntArrayRead {
    not_integer_array, // anything else, including byte-swapped and subclassed arrays: left to the list caster
    read,              // every element fits 32 bits and is in `out`
    out_of_range,      // an element does not fit 32 bits: refused, as the list caster refuses it
};
IntArrayRead read_int32_array(PyObject *src, std::vector<std::int32_t> &out) noexcept;

// A NumPy array result of element type T and Dims dimensions, made and owned already; functions return
// it under the name of nanobind's NumPy ndarray type (see the type caster below).
template <typename T, int Dims> struct ArrayResult {
    nb::object array;
};
using MatrixResult = ArrayResult<double, 2>;
using VectorResult = ArrayResult<double, 1>;
using IndexMatrixResult = ArrayResult<std::int64_t, 2>;

// The argument's own buffer, read in place. A C-contiguous array has row i at data + i * cols (nanobind
// checks the strides of every extent above 1, and only those are ever stepped over).
ConstMatrixView view_of(const MatrixArg &a);
// The argument's own buffer; None (where a parameter accepts it) is an empty vector.
ConstVectorView view_of(const VectorArg &a);

// A NumPy array of `dims` dimensions whose elements are stored byte-swapped (big-endian data on this
// machine), copied into native order with its dtype otherwise unchanged; anything else gives None. The
// binding layer's own conversions read native-order data only, so the copy is what they then convert, as
// they convert any array of another dtype. A failure of the copy leaves its Python error set.
nb::object native_byte_order_copy(PyObject *src, int dims) noexcept;

// Asks the kernel to back a large buffer with huge pages where it can. The first write to fresh memory
// costs a page fault per page; on a result of hundreds of megabytes, 4 KiB pages make that cost larger
// than the computation itself (NumPy asks the same for its own large arrays).
void prefer_huge_pages(void *data, std::size_t bytes) noexcept;

// The element types of array results.
enum class Element { float64, int64 };

// A C-contiguous, writable NumPy array of `dims` dimensions and the given shape over `data`, with `owner`
// as its base object, so the buffer lives exactly as long as the array and its views. Made through NumPy's
// C interface, which is imported on the first result: nanobind's export calls numpy.asarray on a wrapper
// object instead, several times the cost for the small arrays of a call such as fit_poly. If the array
// cannot be made, the owner is released (freeing the buffer) and the Python error is raised.
nb::object numpy_array(void *data, Element type, int dims, const std::size_t *shape, nb::capsule owner);

// Where a result buffer starts: where the allocator puts it, as NumPy's own arrays (16 bytes aligned, and
// a large buffer at the same place in its page as a large argument, so that a kernel reading x[j] and
// writing out[j] does not see its stores alias later loads), or on a cache line, for a kernel that
// writes whole lines past the caches (adjacency's streamed full vectors).
enum class Alignment { plain, cache_line };

// A fresh buffer for one array result, owned here until release() hands it to NumPy; if the computation
// throws first, the buffer is freed and nothing is returned. Its contents start undefined: every result
// is written in full by its computation.
template <typename T> class ResultBuffer {
public:
    explicit ResultBuffer(std::size_t rows, std::size_t cols = 1, Alignment alignment = Alignment::plain)
        : data_(allocate(rows, cols, alignment), Free{alignment}), rows_(rows), cols_(cols) {
        prefer_huge_pages(data_.get(), rows * cols * sizeof(T));
    }

    T *data() const { return data_.get(); }
    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }

    // The NumPy array over the buffer, of shape (rows,) or (rows, cols), owned by a capsule.
    template <int Dims> ArrayResult<T, Dims> release() {
        static_assert(Dims == 1 || Dims == 2);
        static_assert(std::is_same_v<T, double> || std::is_same_v<T, std::int64_t>);
        T *data = data_.get();
        nb::capsule owner(data, data_.get_deleter().alignment == Alignment::plain ? &Free::plain
                                                                                  : &Free::cache_line);
        data_.release(); // the capsule owns it now
        const std::size_t shape[2] = {Dims == 1 ? rows_ * cols_ : rows_, cols_};
        const Element type = std::is_same_v<T, double> ? Element::float64 : Element::int64;
        return {numpy_array(data, type, Dims, shape, std::move(owner))};
    }

private:
    static constexpr std::align_val_t cache_line{64};

    struct Free {
        Alignment alignment;
        void operator()(T *p) const noexcept { alignment == Alignment::plain ? plain(p) : cache_line(p); }
        static void plain(void *p) noexcept { delete[] static_cast<T *>(p); }
        static void cache_line(void *p) noexcept { ::operator delete[](p, ResultBuffer::cache_line); }
    };

    static T *allocate(std::size_t rows, std::size_t cols, Alignment alignment) {
        if (alignment == Alignment::plain)
            return new T[rows * cols];
        // T is a plain number type, so raw storage is an array of T as it is (and MemoryError when short).
        if (cols != 0 && rows > SIZE_MAX / sizeof(T) / cols)
            throw std::bad_array_new_length();
        const std::size_t bytes = rows * cols * sizeof(T);
        return static_cast<T *>(::operator new[](bytes, cache_line));
    }

    std::unique_ptr<T, Free> data_;
    std::size_t rows_, cols_;
};

// A float64 matrix result: a row-major view for the computation, then the NumPy array.
class MatrixOut : public ResultBuffer<double> {
public:
    MatrixOut(std::size_t rows, std::size_t cols) : ResultBuffer<double>(rows, cols) {}
    MatrixView view() const { return {data(), rows(), cols()}; }
    MatrixResult to_numpy() { return release<2>(); }
};

// A float64 vector result.
class VectorOut : public ResultBuffer<double> {
public:
    explicit VectorOut(std::size_t n, Alignment alignment = Alignment::plain)
        : ResultBuffer<double>(n, 1, alignment) {}
    VectorView view() const { return {data(), rows()}; }
    VectorResult to_numpy() { return release<1>(); }
};

// A key of a result dict, made once: an interned string, which CPython 3.12 keeps for the life of the
// interpreter (interned strings are immortal), so no key is made or hashed again on later calls.
PyObject *interned_key(const char *text);
void set_dict_item(nb::dict &d, PyObject *key, nb::handle value);

// The keys of a result dict, in their order. Held in a function's static, they are made on its first call.
template <std::size_t N> class DictKeys {
public:
    template <typename... Texts> explicit DictKeys(const Texts &...texts) : keys_{interned_key(texts)...} {}

    // A new dict of these keys with the values, in order.
    template <typename... Values> nb::dict dict(Values &&...values) const {
        static_assert(sizeof...(Values) == N, "one value per key");
        nb::dict out;
        std::size_t i = 0;
        (set_dict_item(out, keys_[i++], nb::cast(std::forward<Values>(values))), ...);
        return out;
    }

private:
    std::array<PyObject *, N> keys_;
};
template <typename... Texts> DictKeys(const Texts &...) -> DictKeys<sizeof...(Texts)>;

} // namespace lumo

namespace nanobind::detail {

// Converts exactly as nanobind's read-only ndarray caster does (including implicit conversion of other
// dtypes, orders and strides, and None where a parameter allows it), but names the parameter as the
// writable ndarray type: read-only input is a convenience, not a different signature. An argument that is
// already a C-contiguous float64 buffer of the right dimensions, which that caster would accept as it is,
// is held through the buffer protocol instead, at a fraction of the cost.
template <int Dims> struct type_caster<lumo::ArrayArg<Dims>> {
    using ReadOnly = ndarray<const double, ndim<Dims>, c_contig, device::cpu>;
    using Shown = ndarray<double, ndim<Dims>, c_contig, device::cpu>;
    NB_TYPE_CASTER(lumo::ArrayArg<Dims>, make_caster<Shown>::Name)

    NB_INLINE bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        if (value.buffer.hold_doubles(src.ptr(), Dims))
            return true;
        if (flags & (uint8_t)cast_flags::convert) {
            value.native_copy = lumo::native_byte_order_copy(src.ptr(), Dims);
            if (PyErr_Occurred()) {
                PyErr_Clear(); // refused like any other argument that does not convert
                return false;
            }
            if (value.native_copy.is_valid()) {
                src = value.native_copy;
                if (value.buffer.hold_doubles(src.ptr(), Dims))
                    return true;
            }
        }
        make_caster<ReadOnly> inner;
        if (!inner.from_python(src, flags_for_local_caster<ReadOnly>(flags), cleanup))
            return false;
        value.array = std::move(inner.value);
        return true;
    }
};

// Accepts what the caster of std::vector<std::int32_t> accepts, with the same results and refusals, under
// the same name. Only where conversion is allowed (as the list caster needs it to take NumPy's integer
// scalars) is an integer array read straight from its buffer; every other argument, and a failure, is the
// list caster's. The default value is shown and converted as a list.
template <> struct type_caster<lumo::IntListArg> {
    using List = make_caster<std::vector<std::int32_t>>;
    NB_TYPE_CASTER(lumo::IntListArg, List::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        if (flags & (uint32_t)cast_flags::convert) {
            switch (lumo::read_int32_array(src.ptr(), value.values)) {
            case lumo::IntArrayRead::read:
                return true;
            case lumo::IntArrayRead::out_of_range:
                return false;
            case lumo::IntArrayRead::not_integer_array:
                break;
            }
        }
        List inner;
        if (!inner.from_python(src, flags, cleanup))
            return false;
        value.values = std::move(inner.value);
        return true;
    }

    template <typename T> static handle from_cpp(T &&arg, rv_policy policy, cleanup_list *cleanup) noexcept {
        return List::from_cpp(arg.values, policy, cleanup);
    }
};

// A made NumPy array handed to Python as it is. The signature names nanobind's NumPy ndarray type of the
// same element type and dimensions, which is what the array is.
template <typename T, int Dims> struct type_caster<lumo::ArrayResult<T, Dims>> {
    using Result = lumo::ArrayResult<T, Dims>;
    using Shown = ndarray<numpy, T, ndim<Dims>>;
    NB_TYPE_CASTER(Result, make_caster<Shown>::Name)

    bool from_python(handle, uint32_t, cleanup_list *) noexcept { return false; } // never an argument

    static handle from_cpp(const Value &result, rv_policy, cleanup_list *) noexcept {
        return result.array.inc_ref();
    }
};

} // namespace nanobind::detail
