#include "trajectory/dist_correlation.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace lumo {

namespace {

// The pairs are visited a block of rows b at a time, against every row a < b. The block's coordinates are
// held transposed (one contiguous run per column), so that the distances from row a to the whole block are
// one loop across the block that vectorises. A block has 64 rows, fewer for very wide points so that it
// stays within a few hundred kilobytes (never below 8 rows, a few rows' worth of the arguments).
std::size_t block_rows(std::size_t cols) {
    constexpr std::size_t budget = 32768; // doubles
    return std::clamp<std::size_t>(budget / std::max<std::size_t>(cols, 1) / 8 * 8, 8, 64);
}

// Distances are summarised a chunk at a time: its mean and centred sums (two passes over a few kilobytes),
// then merged into the running totals. No list of all n(n-1)/2 distances is ever held.
constexpr std::size_t chunk = 1024;

// Rows [first, first + count) of x, transposed into block (x.cols runs of `width` values); the unused end of
// each run is 0.
[[gnu::always_inline]] inline void transpose_rows(ConstMatrixView x, std::size_t first, std::size_t count,
                                                  std::size_t width, double *block) {
    std::fill_n(block, x.cols * width, 0.0);
    for (std::size_t i = 0; i < count; ++i) {
        const double *row = x.row(first + i);
        for (std::size_t c = 0; c < x.cols; ++c)
            block[c * width + i] = row[c];
    }
}

// d2_i = sum over columns c, in order, of (block_ci - a_c)^2: the squared distances from the point a to
// every row of the block. The first column's squares start the sums (0 + x is x).
[[gnu::always_inline]] inline void squared_distances(const double *__restrict a,
                                                     const double *__restrict block, std::size_t cols,
                                                     std::size_t width, double *__restrict d2) {
    if (cols == 0) {
        std::fill_n(d2, width, 0.0);
        return;
    }
    for (std::size_t i = 0; i < width; ++i) {
        const double diff = block[i] - a[0];
        d2[i] = diff * diff;
    }
    for (std::size_t c = 1; c < cols; ++c) {
        const double ac = a[c];
        const double *run = block + c * width;
        for (std::size_t i = 0; i < width; ++i) {
            const double diff = run[i] - ac;
            d2[i] += diff * diff;
        }
    }
}

// Count, means and centred sums of squares and products of the two distance lists seen so far. Chunks are
// merged by the pairwise update of Chan, Golub and LeVeque: like the two-pass formula it never subtracts
// two large sums, so a (nearly) constant list still gives a (nearly) zero sum of squares, which the cut-off
// below relies on.
struct Moments {
    double count = 0.0, mean_x = 0.0, mean_y = 0.0, sxx = 0.0, syy = 0.0, sxy = 0.0;

    [[gnu::always_inline]] void add_chunk(const double *dx, const double *dy, std::size_t n) {
        const double k = static_cast<double>(n);
        const double mx = lane_sum(n, [&](auto v, std::size_t i) { return load<decltype(v)>(dx + i); }) / k;
        const double my = lane_sum(n, [&](auto v, std::size_t i) { return load<decltype(v)>(dy + i); }) / k;
        const auto centred_x = [&](auto v, std::size_t i) { return load<decltype(v)>(dx + i) - mx; };
        const auto centred_y = [&](auto v, std::size_t i) { return load<decltype(v)>(dy + i) - my; };
        const double cxx =
            lane_sum(n, [&](auto v, std::size_t i) { return centred_x(v, i) * centred_x(v, i); });
        const double cyy =
            lane_sum(n, [&](auto v, std::size_t i) { return centred_y(v, i) * centred_y(v, i); });
        const double cxy =
            lane_sum(n, [&](auto v, std::size_t i) { return centred_x(v, i) * centred_y(v, i); });
        if (count == 0.0) {
            *this = {k, mx, my, cxx, cyy, cxy};
            return;
        }
        const double total = count + k, weight = count * k / total;
        const double delta_x = mx - mean_x, delta_y = my - mean_y;
        mean_x += delta_x * (k / total);
        mean_y += delta_y * (k / total);
        sxx += cxx + delta_x * delta_x * weight;
        syy += cyy + delta_y * delta_y * weight;
        sxy += cxy + delta_x * delta_y * weight;
        count = total;
    }
};

// Working space: the two transposed blocks, one row of squared distances and the current chunk.
struct Workspace {
    std::size_t width;
    double *block_x, *block_y, *d2, *dx, *dy;
};

// Every pair a < b of rows, its distances in x and in y summarised chunk by chunk.
LUMO_KERNEL_CLONES Moments distance_moments(ConstMatrixView x, ConstMatrixView y,
                                            const Workspace &w) noexcept {
    const std::size_t n = x.rows, width = w.width;
    double *dx = w.dx, *dy = w.dy;
    Moments moments{};
    std::size_t filled = 0;
    for (std::size_t first = 1; first < n; first += width) {
        const std::size_t count = std::min(width, n - first);
        transpose_rows(x, first, count, width, w.block_x);
        transpose_rows(y, first, count, width, w.block_y);
        for (std::size_t a = 0; a + 1 < first + count; ++a) {
            // Rows b > a of the block; a pair's distance is the square root of its sum of squares.
            const std::size_t from = a < first ? 0 : a + 1 - first, pairs = count - from;
            if (filled + pairs > chunk) {
                moments.add_chunk(dx, dy, filled);
                filled = 0;
            }
            squared_distances(x.row(a), w.block_x, x.cols, width, w.d2);
            for (std::size_t i = 0; i < pairs; ++i)
                dx[filled + i] = std::sqrt(w.d2[from + i]);
            squared_distances(y.row(a), w.block_y, y.cols, width, w.d2);
            for (std::size_t i = 0; i < pairs; ++i)
                dy[filled + i] = std::sqrt(w.d2[from + i]);
            filled += pairs;
        }
    }
    moments.add_chunk(dx, dy, filled);
    return moments;
}

} // namespace

double dist_dist_correlation(ConstMatrixView x, ConstMatrixView y) {
    const std::size_t n = x.rows;
    if (n < 3 || y.rows != n)
        return 0.0;
    const std::size_t width = block_rows(x.cols + y.cols);
    std::vector<double> work((x.cols + y.cols + 1) * width + 2 * chunk);
    double *block_x = work.data(), *block_y = block_x + x.cols * width, *d2 = block_y + y.cols * width;
    const Moments moments =
        distance_moments(x, y, {width, block_x, block_y, d2, d2 + width, d2 + width + chunk});

    // An absolute cut-off on the centred sums of squares: all-equal distances give 0.0, not 0/0. A NaN sum
    // fails the comparison and so reaches the division, which keeps NaN coordinates visible as NaN.
    if (moments.sxx <= 1e-12 || moments.syy <= 1e-12)
        return 0.0;
    return moments.sxy / std::sqrt(moments.sxx * moments.syy);
}

} // namespace lumo
