// Row-major views of the buffers a computation reads and writes. Callers hand the module C-ordered
// arrays, so a row is contiguous: row kernels walk rows.
//
// A view owns nothing. Argument views point into the caller's arrays, which are only ever read; result
// views point into the fresh buffers that become the returned arrays.
#pragma once

#include <cstddef>
#include <span>

namespace lumo {

struct ConstMatrixView {
    const double *data = nullptr;
    std::size_t rows = 0, cols = 0;

    const double *row(std::size_t i) const { return data + i * cols; }
    double operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    std::size_t size() const { return rows * cols; }
};

struct MatrixView {
    double *data = nullptr;
    std::size_t rows = 0, cols = 0;

    double *row(std::size_t i) const { return data + i * cols; }
    double &operator()(std::size_t i, std::size_t j) const { return data[i * cols + j]; }
    std::size_t size() const { return rows * cols; }
    operator ConstMatrixView() const { return {data, rows, cols}; }
};

using ConstVectorView = std::span<const double>;
using VectorView = std::span<double>;

} // namespace lumo
