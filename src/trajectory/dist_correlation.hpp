// Agreement in shape of two configurations of the same objects (rows), possibly in spaces of different
// dimension: the Pearson correlation of their pairwise Euclidean distances.
#pragma once

#include "numerics/views.hpp"

namespace lumo {

// 0.0 for fewer than 3 rows, differing row counts, or a distance list that is (nearly) constant.
double dist_dist_correlation(ConstMatrixView x, ConstMatrixView y);

} // namespace lumo
