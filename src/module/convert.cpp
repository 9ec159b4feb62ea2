#include "module/convert.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>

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

bool HeldBuffer::hold_doubles(PyObject *src, int dims) noexcept {
    if (held_ || !PyObject_CheckBuffer(src))
        return false;
    if (PyObject_GetBuffer(src, &view_, PyBUF_RECORDS_RO) != 0) {
        PyErr_Clear();
        return false;
    }
    held_ = true;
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
    data_ = other.data_;
    extent_[0] = other.extent_[0];
    extent_[1] = other.extent_[1];
    other.held_ = false;
}

void HeldBuffer::release() noexcept {
    if (held_)
        PyBuffer_Release(&view_);
    held_ = false;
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

VectorResult vector_to_array(const arma::vec &v) {
    VectorOut out(v.n_elem);
    std::copy(v.begin(), v.end(), out.data());
    return out.to_numpy();
}

} // namespace lumo
