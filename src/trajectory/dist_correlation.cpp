#include "trajectory/dist_correlation.hpp"

#include <cmath>

namespace lumo {

namespace {

// Distances of every pair a < b, row a then row b. Rows are read as contiguous columns of the transpose,
// and each difference goes into one reused vector, whose self dot product gives the squared distance.
arma::vec pair_distances(const arma::mat &points) {
    const arma::uword n = points.n_rows;
    arma::vec out(n * (n - 1) / 2, arma::fill::zeros);
    // Points without coordinates all coincide; the matrix library cannot view a column of no rows.
    if (points.n_cols == 0)
        return out;
    const arma::mat rows_as_cols = points.t();
    arma::vec difference(rows_as_cols.n_rows);
    arma::uword k = 0;
    for (arma::uword a = 0; a < n; ++a) {
        for (arma::uword b = a + 1; b < n; ++b, ++k) {
            difference = rows_as_cols.col(a) - rows_as_cols.col(b);
            out[k] = std::sqrt(arma::dot(difference, difference));
        }
    }
    return out;
}

} // namespace

double dist_dist_correlation(const arma::mat &x, const arma::mat &y) {
    if (x.n_rows < 3 || y.n_rows != x.n_rows)
        return 0.0;
    arma::vec dx = pair_distances(x);
    arma::vec dy = pair_distances(y);
    dx -= arma::mean(dx);
    dy -= arma::mean(dy);
    const double sxx = arma::dot(dx, dx);
    const double syy = arma::dot(dy, dy);
    const double sxy = arma::dot(dx, dy);
    // An absolute cut-off on the centred sums of squares: all-equal distances give 0.0, not 0/0. A NaN sum
    // fails the comparison and so reaches the division, which keeps NaN coordinates visible as NaN.
    if (sxx <= 1e-12 || syy <= 1e-12)
        return 0.0;
    return sxy / std::sqrt(sxx * syy);
}

} // namespace lumo
