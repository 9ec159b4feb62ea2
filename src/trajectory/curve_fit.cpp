#include "trajectory/curve_fit.hpp"

#include "numerics/elementary.hpp"
#include "numerics/simd.hpp"
#include "numerics/small_dense.hpp"
#include "trajectory/poly_basis.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lumo {

namespace {

struct DegreeRange {
    std::int32_t first = 1, last = 0;
    bool empty() const { return last < first; }
};

// A fixed degree is honoured up to n-1 (an interpolant); the searched range stops at n-2 so that every
// candidate keeps a residual degree of freedom, except for 2 or 3 points where degree 1 is all there is.
DegreeRange degree_range(ConstMatrixView points, std::int32_t max_degree, std::int32_t fixed_degree) {
    const auto n = static_cast<std::int32_t>(points.rows);
    const auto m = static_cast<std::int32_t>(points.cols);
    if (n < 2 || m < 2)
        throw std::invalid_argument("fit_poly_loocv2d requires at least 2 points and 2 columns.");
    if (fixed_degree >= 1) {
        const std::int32_t d = std::min(fixed_degree, n - 1);
        return {d, d};
    }
    const std::int32_t cap = n >= 4 ? n - 2 : 1;
    return {1, std::min(max_degree, cap)};
}

// out[i] = i * step for i < count, four at a time (every index is exact as a double).
[[gnu::always_inline]] inline void uniform_grid_kernel(double step, double *out, std::size_t count) {
    double4 index{0.0, 1.0, 2.0, 3.0};
    std::size_t i = 0;
    for (; i + 4 <= count; i += 4, index += 4.0)
        store(out + i, index * step);
    for (; i < count; ++i)
        out[i] = static_cast<double>(i) * step;
}

LUMO_KERNEL_CLONES void uniform_grid(double step, double *out, std::size_t count) noexcept {
    uniform_grid_kernel(step, out, count);
}

// t as given when it has one value per point; otherwise i / (n-1) as i times one rounded step, with the last
// point pinned to exactly 1 so that the fitted curve always ends on the unit interval's end.
void parameter_values(ConstVectorView t, VectorView out) {
    const std::size_t n = out.size();
    if (t.size() == n) {
        std::copy(t.begin(), t.end(), out.begin());
        return;
    }
    uniform_grid(1.0 / static_cast<double>(n - 1), out.data(), n - 1);
    out[n - 1] = 1.0;
}

// The normal equations of the highest degree built: G = B'B and B'[x y]. Those of a lower degree d are
// their leading blocks, as its design is the leading d + 1 columns of B. Each entry is one dot product of
// two columns, in lanes that are added in one fixed order (numerics/simd.hpp).
struct NormalEquations {
    arma::mat G;
    arma::mat Bt_xy;
};

LUMO_KERNEL_CLONES void fill_normal_equations(const arma::mat &B, const double *x, const double *y,
                                              NormalEquations &out) noexcept {
    const arma::uword n = B.n_rows, q = B.n_cols;
    for (arma::uword k = 0; k < q; ++k) {
        for (arma::uword j = 0; j <= k; ++j)
            out.G.at(j, k) = out.G.at(k, j) = lane_dot(B.colptr(j), B.colptr(k), n); // exactly symmetric
        out.Bt_xy.at(k, 0) = lane_dot(B.colptr(k), x, n);
        out.Bt_xy.at(k, 1) = lane_dot(B.colptr(k), y, n);
    }
}

NormalEquations normal_equations(const arma::mat &B, const double *x, const double *y) {
    NormalEquations out{arma::mat(B.n_cols, B.n_cols, arma::fill::none),
                        arma::mat(B.n_cols, 2, arma::fill::none)};
    fill_normal_equations(B, x, y, out);
    return out;
}

// The matrix M that the fit applies, beta = M B'[x y], and that gives the leverages b M b'. The rule:
//  - G with a NaN or infinite entry (NaN or infinite parameter values, or powers of them that overflow)
//    has no meaningful inverse: M is all NaN, so that the coefficients, fitted points and leave-one-out
//    error of that degree are NaN (such a degree is never chosen over a finite one).
//  - Otherwise M = G^-1 by Cholesky when G is positive definite to working precision: every pivot
//    positive and the condition number of G scaled to a unit diagonal, ||DGD||_1 ||(DGD)^-1||_1, below
//    1 / eps. The Cholesky inverse's rounding grows with exactly that condition number and not with the
//    scaling of the columns, so a badly scaled design (raw powers of tiny or large t) is still inverted.
//  - Otherwise G is singular to working precision (collinear columns: repeated raw parameter values, or a
//    degree beyond what the values resolve), and M is its pseudo-inverse, eigenvalues at or below
//    q lambda_max eps dropped, which gives the minimum-norm least-squares fit.
// The eigen-decomposition behind the pseudo-inverse converges for every finite G; should it not, the
// call fails as a failed decomposition of the matrix library did.
arma::mat normal_inverse(const arma::mat &G) {
    arma::mat M;
    if (!G.is_finite()) {
        M.set_size(G.n_rows, G.n_cols);
        M.fill(arma::datum::nan);
        return M;
    }
    if (cholesky_inverse(G, M) || symmetric_pinv(G, M))
        return M;
    throw std::runtime_error("pinv(): svd failed");
}

// Both coordinates share n points, so the log term is weighted by n while the penalty counts the
// 2(d+1) coefficients twice. The floor keeps an exact fit finite; a NaN ratio fails the comparison
// and takes the floor too.
double information_criterion(double rss, double n, int d) {
    double ratio = rss / (2.0 * n);
    if (!(ratio > 1e-12))
        ratio = 1e-12;
    return n * elementary::log(ratio) + 4.0 * (d + 1);
}

// A design of q columns with the inverse M of its normal equations and the coefficients of x and y.
struct Candidate {
    const arma::mat &B;
    arma::uword q;
    const double *M, *beta_x, *beta_y;
};

// A leverage of 1 would divide by zero in the leave-one-out residual, hence the cap; a NaN leverage
// counts as 0 (the NaN passes both selects, which keep h when a comparison fails).
template <typename V> [[gnu::always_inline]] inline V clamped(V h) {
    const V zero{}, cap = zero + 0.9999;
    h = h < zero ? zero : h;
    h = cap < h ? cap : h;
    return h == h ? h : zero;
}

// The sums of one candidate degree, kept per lane: leave-one-out errors and squared residuals of x and y.
template <typename V> struct RowSums {
    V cv{}, rss_x{}, rss_y{};
};

// Fitted values of rows i ... of V's width: b_i beta, the columns added in order. Q is the number of
// columns when known at compile time (the common low degrees, whose loops then unroll), 0 otherwise.
// Column 0 of every design is exactly 1, so its products are the coefficients themselves: a sum that starts
// from 0 + that coefficient is the same value as one that starts from 0 and adds 1 * the coefficient (the
// leverages below start the same way).
template <typename V, arma::uword Q>
[[gnu::always_inline]] inline void fitted_rows_of(const Candidate &c, arma::uword i, V &fx, V &fy) {
    const arma::uword q = Q ? Q : c.q;
    fx = V{} + c.beta_x[0];
    fy = V{} + c.beta_y[0];
    for (arma::uword j = 1; j < q; ++j) {
        const V b = load<V>(c.B.colptr(j) + i);
        fx += b * c.beta_x[j];
        fy += b * c.beta_y[j];
    }
}

// Rows i ... of V's width: fitted values, the leverage h_i = b_i M b_i' as the sum over k of (b_i M)_k b_ik
// (the n x n hat matrix is never formed), and their terms of the sums. Everything stays in registers; the
// design is read straight from its columns.
template <typename V, arma::uword Q>
[[gnu::always_inline]] inline void add_rows(const Candidate &c, const double *x, const double *y,
                                            arma::uword i, RowSums<V> &sums) {
    const arma::uword q = Q ? Q : c.q;
    const auto b = [&](arma::uword j) { return load<V>(c.B.colptr(j) + i); };
    const auto bM = [&](arma::uword k) { // (b_i M)_k
        V sum = V{} + c.M[k * q];
        for (arma::uword j = 1; j < q; ++j)
            sum += b(j) * c.M[j + k * q];
        return sum;
    };
    V fx, fy, h = V{} + bM(0);
    fitted_rows_of<V, Q>(c, i, fx, fy);
    for (arma::uword k = 1; k < q; ++k)
        h += bM(k) * b(k);
    const V rx = load<V>(x + i) - fx, ry = load<V>(y + i) - fy, keep = (V{} + 1.0) - clamped(h);
    // One division a row: the leave-one-out residuals differ from r / (1 - h) by rounding only.
    const V inverse = (V{} + 1.0) / keep, ex = rx * inverse, ey = ry * inverse;
    sums.cv += ex * ex + ey * ey;
    sums.rss_x += rx * rx;
    sums.rss_y += ry * ry;
}

struct DegreeSums {
    double cv, rss;
};

// Four rows at a time (the rows left over one at a time, by the same code), the lanes combined in one
// fixed order.
template <arma::uword Q>
[[gnu::always_inline]] inline DegreeSums sums_over_rows(const Candidate &c, const double *x,
                                                        const double *y) {
    const arma::uword n = c.B.n_rows;
    RowSums<double4> wide{};
    RowSums<double> rest{};
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4)
        add_rows<double4, Q>(c, x, y, i, wide);
    for (; i < n; ++i)
        add_rows<double, Q>(c, x, y, i, rest);
    return {lane_total(wide.cv) + rest.cv,
            (lane_total(wide.rss_x) + rest.rss_x) + (lane_total(wide.rss_y) + rest.rss_y)};
}

// Leave-one-out error sum and residual sum of squares of a candidate.
LUMO_KERNEL_CLONES DegreeSums degree_sums(const Candidate &c, const double *x, const double *y) noexcept {
    switch (c.q) {
    case 2:
        return sums_over_rows<2>(c, x, y);
    case 3:
        return sums_over_rows<3>(c, x, y);
    case 4:
        return sums_over_rows<4>(c, x, y);
    default:
        return sums_over_rows<0>(c, x, y);
    }
}

// Row i of fitted becomes (b_i beta_x, b_i beta_y).
[[gnu::always_inline]] inline void write_fitted_points_kernel(const Candidate &c, MatrixView fitted) {
    const arma::uword n = c.B.n_rows;
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4) {
        double4 fx, fy;
        fitted_rows_of<double4, 0>(c, i, fx, fy);
        store(fitted.row(i), __builtin_shufflevector(fx, fy, 0, 4, 1, 5)); // rows i and i+1
        store(fitted.row(i + 2), __builtin_shufflevector(fx, fy, 2, 6, 3, 7));
    }
    for (; i < n; ++i)
        fitted_rows_of<double, 0>(c, i, fitted(i, 0), fitted(i, 1));
}

LUMO_KERNEL_CLONES void write_fitted_points(const Candidate &c, MatrixView fitted) noexcept {
    write_fitted_points_kernel(c, fitted);
}

// The residuals of both coordinates, rx = x - B beta_x and ry = y - B beta_y over the candidate's columns,
// with the fitted values that the sums above see, four rows at a time.
[[gnu::always_inline]] inline void residuals_kernel(const Candidate &c, const double *x, const double *y,
                                                    double *rx, double *ry) {
    const arma::uword n = c.B.n_rows;
    arma::uword i = 0;
    for (; i + 4 <= n; i += 4) {
        double4 fx, fy;
        fitted_rows_of<double4, 0>(c, i, fx, fy);
        store(rx + i, load<double4>(x + i) - fx);
        store(ry + i, load<double4>(y + i) - fy);
    }
    for (; i < n; ++i) {
        double fx, fy;
        fitted_rows_of<double, 0>(c, i, fx, fy);
        rx[i] = x[i] - fx;
        ry[i] = y[i] - fy;
    }
}

// What one step of refinement needs for both coordinates: the residuals (n values each, into rx and ry) and
// their products with the candidate's columns, B'r (q values each, into gx and gy), each a sum in lanes.
LUMO_KERNEL_CLONES void refinement_step(const Candidate &c, const double *x, const double *y, double *rx,
                                        double *ry, double *gx, double *gy) noexcept {
    residuals_kernel(c, x, y, rx, ry);
    const arma::uword n = c.B.n_rows;
    for (arma::uword j = 0; j < c.q; ++j) {
        gx[j] = lane_dot(c.B.colptr(j), rx, n);
        gy[j] = lane_dot(c.B.colptr(j), ry, n);
    }
}

// What one candidate degree contributes, in the design basis's terms. Its vectors hold d + 1 values: the
// matrix library keeps up to 16 in the object itself, so a fit of degree 3 or less allocates nothing here.
struct DegreeFit {
    arma::vec beta_x, beta_y;
    double cv = 0.0;
    double aic = 0.0;
};

// beta += M B'(v - B beta) for both coordinates: one step of refinement of the normal equations' solution
// with residuals taken from the design itself (the corrected semi-normal equations). Forming G = B'B squares
// the design's condition number, and the first solution carries cond(G) eps of error; the step removes that
// to first order and leaves about cond(B) eps, what an orthogonal factorisation of B would give. It costs
// two passes over the design's q columns. residual holds n x 2 values of scratch.
void refine(const Candidate &c, const arma::mat &M, const double *x, const double *y, arma::mat &residual,
            arma::vec &beta_x, arma::vec &beta_y) {
    const arma::uword q = c.q;
    arma::vec g(2 * q, arma::fill::none), step(q, arma::fill::none);
    refinement_step(c, x, y, residual.colptr(0), residual.colptr(1), g.memptr(), g.memptr() + q);
    multiply(M, g.memptr(), step.memptr());
    beta_x += step;
    multiply(M, g.memptr() + q, step.memptr());
    beta_y += step;
}

// residual is scratch for refine(), or empty to skip it.
DegreeFit fit_degree(const arma::mat &B, const NormalEquations &normal, int d, const double *x,
                     const double *y, arma::mat &residual) {
    const auto q = static_cast<arma::uword>(d) + 1;
    const arma::mat M = normal_inverse(normal.G.submat(0, 0, q - 1, q - 1));
    DegreeFit f;
    f.beta_x.set_size(q);
    f.beta_y.set_size(q);
    multiply(M, normal.Bt_xy.colptr(0), f.beta_x.memptr()); // the leading q values of each column
    multiply(M, normal.Bt_xy.colptr(1), f.beta_y.memptr());
    if (!residual.is_empty())
        refine({B, q, M.memptr(), f.beta_x.memptr(), f.beta_y.memptr()}, M, x, y, residual, f.beta_x,
               f.beta_y);
    const DegreeSums sums = degree_sums({B, q, M.memptr(), f.beta_x.memptr(), f.beta_y.memptr()}, x, y);
    f.cv = sums.cv;
    f.aic = information_criterion(sums.rss, static_cast<double>(B.n_rows), d);
    return f;
}

} // namespace

std::size_t fitted_rows(ConstMatrixView points, std::int32_t max_degree, std::int32_t fixed_degree) {
    return degree_range(points, max_degree, fixed_degree).empty() ? 0 : points.rows;
}

PolyFit fit_poly_loocv2d(ConstMatrixView points, ConstVectorView t, std::int32_t max_degree,
                         std::int32_t fixed_degree, std::string_view criterion, std::string_view basis,
                         VectorView t_used, MatrixView fitted) {
    const DegreeRange range = degree_range(points, max_degree, fixed_degree);
    PolyFit out;
    if (range.empty())
        return out;

    // The design columns of the highest degree, built once (the orthogonal basis counts the distinct values
    // of t once, whatever the number of degrees); every lower degree reads their leading columns. A degree
    // the values cannot carry still raises only when the loop reaches it, after the degrees below it were
    // fitted, as fitting degree by degree would.
    parameter_values(t, t_used);
    const DesignColumns design = design_columns(t_used, range.last, basis);
    const arma::uword n = points.rows;
    arma::mat xy(n, 2, arma::fill::none); // the coordinates as contiguous columns
    for (arma::uword i = 0; i < n; ++i) {
        xy(i, 0) = points(i, 0);
        xy(i, 1) = points(i, 1);
    }
    const double *x = xy.colptr(0), *y = xy.colptr(1);
    const arma::mat built(const_cast<double *>(design.B.memptr()), n,
                          static_cast<arma::uword>(design.degree) + 1,
                          /*copy_aux_mem=*/false, /*strict=*/true);
    const NormalEquations normal = normal_equations(built, x, y);
    const bool orthogonal = basis == "orthogonal";

    const bool by_aic = criterion == "aic";
    // The orthogonal design's columns are orthonormal to working precision, so its G is diag(n, 1, ..., 1)
    // up to rounding and its first solution is as accurate as the basis; the raw design's G has the
    // squared condition number of powers of t, and its solution is refined.
    arma::mat residual;
    if (!orthogonal)
        residual.set_size(n, 2);
    double best = 0.0;
    DegreeFit chosen;
    for (std::int32_t d = range.first; d <= range.last; ++d) {
        if (d > design.degree)
            throw std::invalid_argument(too_few_unique_times);
        DegreeFit f = fit_degree(built, normal, d, x, y, residual);
        const double score = by_aic ? f.aic : f.cv;
        // Strictly better only: ties keep the simpler curve, and a NaN score never wins.
        if (d == range.first || score < best) {
            best = score;
            out.degree = d;
            chosen = std::move(f);
        }
    }

    const auto q = static_cast<arma::uword>(out.degree) + 1;
    if (orthogonal) { // T beta, T the monomial transform of the orthogonal basis
        const arma::mat T = orthopoly_to_monomial(out.degree, design.alpha, design.norm2);
        out.coeffs_x.set_size(q);
        out.coeffs_y.set_size(q);
        multiply(T, chosen.beta_x.memptr(), out.coeffs_x.memptr());
        multiply(T, chosen.beta_y.memptr(), out.coeffs_y.memptr());
    } else { // the raw design's coefficients are already monomial
        out.coeffs_x = chosen.beta_x;
        out.coeffs_y = chosen.beta_y;
    }
    out.basis = basis;
    if (orthogonal) {
        out.basis_alpha = design.alpha.head(q - 1);
        out.basis_norm2 = design.norm2.head(q + 1);
    }
    out.cv_error = chosen.cv;
    out.aic = chosen.aic;
    write_fitted_points({built, q, nullptr, chosen.beta_x.memptr(), chosen.beta_y.memptr()}, fitted);
    return out;
}

} // namespace lumo
