#include "module/convert.hpp"

#include <algorithm>
#include <memory>

namespace lumo {

namespace {

// Hands a filled new[] buffer to a capsule that deletes it exactly once. The unique_ptr keeps the buffer
// owned until the capsule exists, so a failure while making the capsule cannot leak it.
template <typename T> nb::capsule owner_of(std::unique_ptr<T[]> &buffer) {
    nb::capsule owner(buffer.get(), [](void *p) noexcept { delete[] static_cast<T *>(p); });
    buffer.release();
    return owner;
}

// Visits every (i, j) of a rows x cols matrix once, in square tiles: copying between row-major and
// column-major storage then keeps both the reads and the writes within a few cache lines, where a plain
// double loop strides through memory on one side.
template <typename Copy> void for_each_tiled(size_t rows, size_t cols, Copy copy) {
    constexpr size_t tile = 32;
    for (size_t i0 = 0; i0 < rows; i0 += tile) {
        const size_t i1 = std::min(rows, i0 + tile);
        for (size_t j0 = 0; j0 < cols; j0 += tile) {
            const size_t j1 = std::min(cols, j0 + tile);
            for (size_t j = j0; j < j1; ++j)
                for (size_t i = i0; i < i1; ++i)
                    copy(i, j);
        }
    }
}

template <typename Result, typename T, typename Source> Result row_major_array(const Source &m) {
    const size_t rows = m.n_rows, cols = m.n_cols;
    std::unique_ptr<T[]> buffer(new T[rows * cols]); // array new, freed by the capsule with delete[]
    T *out = buffer.get();
    const auto *in = m.memptr();
    for_each_tiled(rows, cols,
                   [&](size_t i, size_t j) { out[i * cols + j] = static_cast<T>(in[j * rows + i]); });
    T *data = buffer.get();
    nb::capsule owner = owner_of(buffer);
    return Result(data, {rows, cols}, owner);
}

template <typename Source> VectorResult flat_array(const Source &v) {
    const size_t n = v.n_elem;
    std::unique_ptr<double[]> buffer(new double[n]);
    std::copy(v.begin(), v.end(), buffer.get());
    double *data = buffer.get();
    nb::capsule owner = owner_of(buffer);
    return VectorResult(data, {n}, owner);
}

} // namespace

arma::mat matrix_from_array(const MatrixArg &arg) {
    const auto &a = arg.array;
    const size_t rows = a.shape(0), cols = a.shape(1);
    arma::mat m(rows, cols);
    if (m.n_elem == 0)
        return m;
    // Array row i becomes Matrix row i; the C-ordered source is read through its (element) strides.
    const double *src = a.data();
    const int64_t row_stride = a.stride(0), col_stride = a.stride(1);
    double *dst = m.memptr();
    for_each_tiled(rows, cols, [&](size_t i, size_t j) {
        dst[j * rows + i] = src[static_cast<int64_t>(i) * row_stride + static_cast<int64_t>(j) * col_stride];
    });
    return m;
}

arma::vec vector_from_array(const VectorArg &arg) {
    const auto &a = arg.array;
    if (!a.is_valid()) // None, where a parameter accepts it, is an empty array value
        return arma::vec();
    const size_t n = a.shape(0);
    arma::vec v(n);
    if (n > 0)
        std::copy(a.data(), a.data() + n, v.memptr());
    return v;
}

MatrixResult matrix_to_array(const arma::mat &m) { return row_major_array<MatrixResult, double>(m); }

VectorResult vector_to_array(const arma::vec &v) { return flat_array(v); }

VectorResult vector_to_array(const arma::rowvec &v) { return flat_array(v); }

IndexMatrixResult index_matrix_to_array(const arma::umat &m) {
    // The unsigned values are stored unchanged and read as signed int64.
    return row_major_array<IndexMatrixResult, std::int64_t>(m);
}

} // namespace lumo
