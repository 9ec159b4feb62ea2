// Per-column statistics of a group of points stored row-major (one row per unit, one column per
// dimension), shared by the intervals and the two-group comparison.
//
// Means and standard deviations keep the matrix library's formulas: each column's values are summed in
// two running sums, one over the even rows and one over the odd rows, in row order. Keeping those sums per
// column while walking whole rows reads the matrix in its own order and vectorises across the columns,
// and gives the same numbers as summing each column on its own.
#pragma once

#include "numerics/views.hpp"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace lumo {

// The mean of every one of the first `dims` columns. A column holding infinities averages to the sum of its
// infinities (+inf, -inf, or NaN when both signs occur), as ordinary arithmetic gives; a sum of finite
// values that overflows falls back to a running mean, so 1e308 and 1e308 still average to 1e308.
std::vector<double> column_means(ConstMatrixView x, std::size_t dims);

// The sample standard deviation (denominator n - 1) of every one of the first `dims` columns, given their
// means; NaN for a column holding an infinity or a NaN, 0 for a single row. Values so large that their
// squared deviations overflow are scaled down by their largest magnitude first.
std::vector<double> column_sds(ConstMatrixView x, std::size_t dims, const std::vector<double> &means);

// How many columns gather_columns copies at a time: each row's run of them is one or two cache lines.
inline constexpr std::size_t column_block = 8;

// Copies columns first ... first + count - 1 of x into count contiguous vectors of x.rows values each
// (out + k * x.rows holds column first + k), reading each row's run of columns once.
void gather_columns(ConstMatrixView x, std::size_t first, std::size_t count, double *out);

// The median of n >= 1 values sorted ascending: the middle one, or the mean of the two middle ones. Equal
// middle values (infinities included) are their own mean, and the mean of two finite values never
// overflows.
double median_of_sorted(const double *sorted, std::size_t n);

bool has_nan(const double *v, std::size_t n);

// Sorts n values free of NaN ascending, using scratch (room for 2n keys). An LSD radix sort on the values'
// bit patterns, ordered as the numbers are (-0.0 just below +0.0, which compare equal): no comparison
// branches to mispredict, and bytes that all values share are skipped.
void sort_values(double *values, std::size_t n, std::uint64_t *scratch);

} // namespace lumo
