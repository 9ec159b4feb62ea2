// The one place where NumPy buffers meet Armadillo storage.
//
// Arguments arrive as C-ordered float64 CPU arrays (nanobind converts other dtypes, orders and strides
// implicitly) and are copied once into private Armadillo objects. Results are written once, row-major,
// into a new[] buffer that an owner capsule frees with delete[]; the NumPy array is made over that
// buffer without a further copy, so no result ever shares memory with an argument.
#pragma once

#include <armadillo>
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>

namespace lumo {

namespace nb = nanobind;

// A float64 array argument of Dims dimensions, C-ordered on the CPU. It is read only, so read-only
// NumPy arrays (broadcast views, memory maps) are accepted too; signatures still show the plain
// ndarray type (see the type caster below).
template <int Dims> struct ArrayArg {
    nb::ndarray<const double, nb::ndim<Dims>, nb::c_contig, nb::device::cpu> array;
};
using MatrixArg = ArrayArg<2>;
using VectorArg = ArrayArg<1>;

using MatrixResult = nb::ndarray<nb::numpy, double, nb::ndim<2>>;
using VectorResult = nb::ndarray<nb::numpy, double, nb::ndim<1>>;
using IndexMatrixResult = nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>;

arma::mat matrix_from_array(const MatrixArg &a);
arma::vec vector_from_array(const VectorArg &a);

MatrixResult matrix_to_array(const arma::mat &m);
VectorResult vector_to_array(const arma::vec &v);
VectorResult vector_to_array(const arma::rowvec &v);
IndexMatrixResult index_matrix_to_array(const arma::umat &m);

} // namespace lumo

namespace nanobind::detail {

// Converts exactly as nanobind's read-only ndarray caster does (including implicit conversion of other
// dtypes, orders and strides, and None where a parameter allows it), but names the parameter as the
// writable ndarray type: read-only input is a convenience, not a different signature.
template <int Dims> struct type_caster<lumo::ArrayArg<Dims>> {
    using ReadOnly = ndarray<const double, ndim<Dims>, c_contig, device::cpu>;
    using Shown = ndarray<double, ndim<Dims>, c_contig, device::cpu>;
    NB_TYPE_CASTER(lumo::ArrayArg<Dims>, make_caster<Shown>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list *cleanup) noexcept {
        make_caster<ReadOnly> inner;
        if (!inner.from_python(src, flags_for_local_caster<ReadOnly>(flags), cleanup))
            return false;
        value.array = std::move(inner.value);
        return true;
    }
};

} // namespace nanobind::detail
