#include "trajectory/curve_eval.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>

namespace lumo {

namespace {

// Parameter values are evaluated in groups of two double4, whose sums and running powers stay in registers
// while every coefficient is added in turn; two independent vectors keep the multiplier busy while each
// waits for its running power. The values left over go one at a time (V = double, G = 1), by the same code.
constexpr std::size_t vectors = 2;
constexpr std::size_t group_size = vectors * 4;

// Derivatives are written to the result arrays a block at a time, so that speed and curvature can then be
// worked out over the block in passes that vectorise.
constexpr std::size_t block = 256;

// x = cx(t) and y = cy(t) for the G vectors V of values at t. The two sums share one running power, the
// same product sequence whichever coordinate it serves.
template <typename V, std::size_t G>
[[gnu::always_inline]] inline void curve_values_group(Coefficients cx, Coefficients cy, const double *t,
                                                      double *x, double *y) noexcept {
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    V tv[G], p[G], sx[G], sy[G];
    for (std::size_t g = 0; g < G; ++g) {
        tv[g] = load<V>(t + g * width);
        p[g] = V{} + 1.0;
        sx[g] = sy[g] = V{}; // 0 + c_0 * 1 is c_0, except that a coefficient of -0 gives +0, as defined
    }
    const std::size_t terms = std::max(cx.size(), cy.size());
    for (std::size_t j = 0; j < terms; ++j) {
        for (std::size_t g = 0; g < G; ++g) {
            if (j > 0)
                p[g] = tv[g] * p[g];
            if (j < cx.size())
                sx[g] += cx[j] * p[g];
            if (j < cy.size())
                sy[g] += cy[j] * p[g];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        store(x + g * width, sx[g]);
        store(y + g * width, sy[g]);
    }
}

// The first and second derivatives of both coordinates, from one running power: at power t^k the first
// derivative takes its term j = k + 1, (j c_j) t^k, and the second its term j = k + 2, (j (j - 1) c_j) t^k,
// where j and j (j - 1) are exact integers before they become doubles.
template <typename V, std::size_t G>
[[gnu::always_inline]] inline void derivatives_group(Coefficients cx, Coefficients cy, const double *t,
                                                     double *vx, double *vy, double *ax, double *ay) {
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    V tv[G], p[G], svx[G], svy[G], sax[G], say[G];
    for (std::size_t g = 0; g < G; ++g) {
        tv[g] = load<V>(t + g * width);
        p[g] = V{} + 1.0;
        svx[g] = svy[g] = sax[g] = say[g] = V{};
    }
    const std::size_t longest = std::max(cx.size(), cy.size());
    for (std::size_t k = 0; k + 1 < longest; ++k) {
        const std::size_t j1 = k + 1, j2 = k + 2;
        const double first = static_cast<double>(j1), second = static_cast<double>(j2 * (j2 - 1));
        for (std::size_t g = 0; g < G; ++g) {
            if (k > 0)
                p[g] = tv[g] * p[g];
            if (j1 < cx.size())
                svx[g] += (first * cx[j1]) * p[g];
            if (j1 < cy.size())
                svy[g] += (first * cy[j1]) * p[g];
            if (j2 < cx.size())
                sax[g] += (second * cx[j2]) * p[g];
            if (j2 < cy.size())
                say[g] += (second * cy[j2]) * p[g];
        }
    }
    for (std::size_t g = 0; g < G; ++g) {
        store(vx + g * width, svx[g]);
        store(vy + g * width, svy[g]);
        store(ax + g * width, sax[g]);
        store(ay + g * width, say[g]);
    }
}

// Whole groups, then the rest one value at a time.
template <typename Group, typename Single>
[[gnu::always_inline]] inline void by_groups(std::size_t count, Group group, Single single) {
    std::size_t i = 0;
    for (; i + group_size <= count; i += group_size)
        group(i);
    for (; i < count; ++i)
        single(i);
}

// Speed, heading rate and curvature from the four derivative sums; s3 is working space.
[[gnu::always_inline]] inline void kinematics(const double *__restrict vx, const double *__restrict vy,
                                              const double *__restrict ax, const double *__restrict ay,
                                              std::size_t count, double *__restrict speed,
                                              double *__restrict heading_rate, double *__restrict curvature,
                                              double *__restrict s3) {
    for (std::size_t i = 0; i < count; ++i) {
        speed[i] = std::sqrt(vx[i] * vx[i] + vy[i] * vy[i]);
        heading_rate[i] = vx[i] * ay[i] - ax[i] * vy[i];
        s3[i] = speed[i] * (speed[i] * speed[i]);
        curvature[i] = heading_rate[i] / s3[i];
    }
    // Below the cut-off the direction of motion is undefined and the ratio would only amplify rounding; a
    // NaN s3 fails the comparison and gives 0 as well. A separate pass, so that the division above runs
    // unconditionally and both loops vectorise.
    for (std::size_t i = 0; i < count; ++i)
        curvature[i] = s3[i] > 1e-12 ? curvature[i] : 0.0;
}

} // namespace

LUMO_KERNEL_CLONES void curve_values(Coefficients cx, Coefficients cy, const double *t, std::size_t count,
                                     double *x, double *y) noexcept {
    by_groups(
        count, [&](std::size_t i) { curve_values_group<double4, vectors>(cx, cy, t + i, x + i, y + i); },
        [&](std::size_t i) { curve_values_group<double, 1>(cx, cy, t + i, x + i, y + i); });
}

LUMO_KERNEL_CLONES void eval_curve(Coefficients coeffs_x, Coefficients coeffs_y, ConstVectorView t_eval,
                                   MatrixView out) noexcept {
    const double *t = t_eval.data();
    by_groups(
        t_eval.size(),
        [&](std::size_t i) {
            double x[group_size], y[group_size];
            curve_values_group<double4, vectors>(coeffs_x, coeffs_y, t + i, x, y);
            double *row = out.row(i);
            for (std::size_t k = 0; k < group_size; ++k) {
                row[2 * k] = x[k];
                row[2 * k + 1] = y[k];
            }
        },
        [&](std::size_t i) {
            curve_values_group<double, 1>(coeffs_x, coeffs_y, t + i, &out(i, 0), &out(i, 1));
        });
}

LUMO_KERNEL_CLONES void eval_derivatives(Coefficients coeffs_x, Coefficients coeffs_y, ConstVectorView t_eval,
                                         const CurveDerivatives &out) noexcept {
    std::copy(t_eval.begin(), t_eval.end(), out.t.begin());
    double s3[block];
    for (std::size_t start = 0; start < t_eval.size(); start += block) {
        const std::size_t n = std::min(block, t_eval.size() - start);
        // The sums go straight into the result arrays.
        const double *t = t_eval.data() + start;
        double *vx = out.vx.data() + start, *vy = out.vy.data() + start;
        double *ax = out.ax.data() + start, *ay = out.ay.data() + start;
        by_groups(
            n,
            [&](std::size_t i) {
                derivatives_group<double4, vectors>(coeffs_x, coeffs_y, t + i, vx + i, vy + i, ax + i,
                                                    ay + i);
            },
            [&](std::size_t i) {
                derivatives_group<double, 1>(coeffs_x, coeffs_y, t + i, vx + i, vy + i, ax + i, ay + i);
            });
        kinematics(vx, vy, ax, ay, n, out.speed.data() + start, out.heading_rate.data() + start,
                   out.curvature.data() + start, s3);
    }
}

} // namespace lumo
