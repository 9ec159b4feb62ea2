// Row-major views of the buffers a computation reads and writes. Callers hand the module C-ordered
// arrays, so a row is contiguous: row kernels walk rows, and code that needs the matrix library's
// column-major layout views the same buffer as its transpose (transposed_view), without a copy.
//
// A view owns nothing. Argument views point into the caller's arrays, which are only ever read; result
// views point into the fresh buffers that become the returned arrays.
#pragma once

#include <armadillo>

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

// The cols x rows column-major matrix whose column i is row i of the view, over the same memory. It is
// const: the library never writes through it (strict mode keeps it from reallocating, too).
inline const arma::mat transposed_view(ConstMatrixView x) {
    return arma::mat(const_cast<double *>(x.data), x.cols, x.rows, /*copy_aux_mem=*/false, /*strict=*/true);
}

// A result buffer seen by the matrix library as the cols x rows transpose it holds, for results that the
// library computes: writing column i of this matrix writes row i of the result.
inline arma::mat transposed_view(MatrixView x) {
    return arma::mat(x.data, x.cols, x.rows, /*copy_aux_mem=*/false, /*strict=*/true);
}

// A vector argument as an Armadillo column vector over the same memory, read only.
inline const arma::vec vector_view(ConstVectorView v) {
    return arma::vec(const_cast<double *>(v.data()), v.size(), /*copy_aux_mem=*/false, /*strict=*/true);
}

} // namespace lumo
