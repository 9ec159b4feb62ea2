#include "door/door.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace lumo {

namespace {

// The one segment-id rule of both pooling forms: a list shorter than the block is ignored as if it were
// empty (a caller that has no ids for some rows gets unsegmented pooling, not an error), and entries past
// the last row are never read.
bool segments_in_use(const std::vector<std::int32_t> &segment_ids, std::size_t rows) {
    return !segment_ids.empty() && segment_ids.size() >= rows;
}

// Single doubles and double4 under one name, so that one template serves whole vectors and the columns
// left over.
template <typename V> [[gnu::always_inline]] inline V splat(double s) {
    if constexpr (std::is_same_v<V, double>)
        return s;
    else
        return broadcast4(s);
}

// The cell, or +0.0 where it is NaN (what a NaN cell adds to a sum).
template <typename V> [[gnu::always_inline]] inline V cell_or_zero(V v) {
    if constexpr (std::is_same_v<V, double>)
        return v == v ? v : 0.0;
    else
        return keep_where(v, not_nan(v));
}

// The weight a cell adds: w, or +0.0 where it is NaN.
template <typename V> [[gnu::always_inline]] inline V weight_unless_nan(V v, double w) {
    if constexpr (std::is_same_v<V, double>)
        return v == v ? w : 0.0;
    else
        return keep_where(broadcast4(w), not_nan(v));
}

// The mean of a window, or NaN where it has no weight.
template <typename V> [[gnu::always_inline]] inline V mean_or_nan(V sum, V total) {
    return total > 0.0 ? sum / total : splat<V>(std::numeric_limits<double>::quiet_NaN());
}

// --- block sums ----------------------------------------------------------------------------------------
//
// Cells that running sums may not take (fractions, infinities, whole numbers too large for exact running
// sums) are pooled by block sums, at a cost independent of the window length. A run of equal segment ids
// is cut into blocks of L rows from its first row. Block 0 holds the rows whose windows still grow from
// the run's first row: each window is a prefix of block 0. The window of row b + j of a later block, which
// starts at row b, is a full L rows: the last a = L - 1 - j rows of the block before, then the rows b ...
// b + j (at j = L - 1, the whole block).
//
// The prefix is summed oldest first, as the window itself would be: P = sum of x_r, and with linear
// weights V = sum of (r - b + 1) x_r (weights 1 ... j + 1). The suffix of the block before, from row
// s = b + j + 1 - L, is formed from that block's end backwards: Q(t) = Q(t + 1) + x_t, and with linear
// weights W(t) = W(t + 1) + Q(t), which is the sum over r in [t, b) of (r - t + 1) x_r (every suffix adds
// each row it holds once more). The window's sum is then Q(s) + P, and with linear weights, where row r
// weighs r - s + 1, W(s) + (V + a P): a prefix row weighs a more than in V. Every coefficient is positive
// and every partial sum is one over rows of the window, so nothing cancels that the window does not, a row
// enters only the sums of windows that hold it, and a window of whole numbers whose weighted magnitudes
// add up to at most 2^53 is summed exactly, as by the oldest-first loop. Where a = 0 the result is P or V
// alone: 0 times an infinite P would be NaN.
//
// Error bound, with u the unit roundoff, gamma_k = k u / (1 - k u), l the window's rows and w_r its
// weights. Followed through the roundings it passes (an addition to +0.0 and a product by 1 round
// nothing), a suffix row's term passes at most a - 1 additions within Q(s) and at most a within W(s), a
// prefix row's at most j within P and j + 1 within V (its weight's product included), then the product
// a P, the addition joining V and a P, and the one joining the two parts. So the plain sum lies within
// gamma_{l-1} sum |x_r| of the exact window sum, the bound of the oldest-first loop, and the weighted sum
// within gamma_{l+1} sum w_r |x_r| (the oldest-first loop's: gamma_l). Sums of doubles, and products of a
// double and a whole number, that fall below the normal range are exact, so underflow adds nothing. The
// weight totals of the mean are formed alike from 1 per non-NaN cell (or, for a suffix of a block without
// NaN cells, taken as its full weight: a, or a (a + 1) / 2, the same number): whole numbers, exact while
// L (L + 1) / 2 stays below 2^53; the mean's quotient rounds once more (relatively, or by at most half the
// smallest subnormal beneath the normal range). NaN cells add +0.0 to every sum, which never becomes -0.0.
// Infinities come out as the window holds them (one sign: that infinity; both: NaN) as long as no partial
// sum overflows, that is while (1 + gamma_{l+1}) sum w_r |x_r| over the finite cells stays below the
// largest double; past that, the two orders of addition may overflow differently.
//
// Each column is added in this order whatever the vector it falls in (four columns side by side, or one
// by one past the last group of four), so the results do not depend on the vector width. The passes go
// row by row over whole rows, which the hardware streams from memory (a pass down a strip of columns
// reads a line or two per row and crosses a page every few rows, which it does not fetch ahead); the
// prefix sums of the columns live in a scratch row each, and the suffixes of a block in scratch rows until
// the next block's prefixes take them.

// Whether a pass met a NaN cell, for single doubles and double4.
template <typename V> struct NanSeen {
    mask4 seen{};
    [[gnu::always_inline]] void add(double4 v) { seen |= v != v; }
    [[gnu::always_inline]] bool any() const { return ((seen[0] | seen[1]) | (seen[2] | seen[3])) != 0; }
};

template <> struct NanSeen<double> {
    bool seen = false;
    [[gnu::always_inline]] void add(double v) { seen = seen || v != v; }
    [[gnu::always_inline]] bool any() const { return seen; }
};

// The sums a pass keeps per column: the plain sum and the count of non-NaN cells, and with linear weights
// the weighted sum and the weight total. Suffixes: one row of sums per row of the next block, and one of
// weight totals with Mean, each `stride` doubles apart.
struct BlockSums {
    double *sum, *weighted, *count, *weights;
    double *suffix_sums, *suffix_totals;
    std::size_t stride;
};

// The suffixes of the block that ends at row b - 1, columns [c, c + N lanes), from its end backwards: the
// rows b - L + 1 + j ... b - 1 for j = L - 2 ... 0, into suffix row j where kept (j < stored, b + j >=
// from: a row of the next block that is written takes them). The block before was read a moment ago and
// is still in the caches, so this pass goes down a strip of columns at a time with its sums in registers.
template <typename V, std::size_t N, bool Linear, bool Mean>
[[gnu::always_inline]] inline bool suffix_strip(ConstMatrixView x, std::size_t c, std::size_t b,
                                                std::size_t length, std::size_t stored, std::size_t from,
                                                BlockSums s) {
    constexpr std::size_t lanes = std::is_same_v<V, double> ? 1 : 4;
    V sum[N] = {}, weighted[N] = {}, count[N] = {}, weights[N] = {};
    NanSeen<V> seen{};
    for (std::size_t j = length - 1; j-- > 0;) {
        const double *cells = x.row(b - length + 1 + j) + c;
        for (std::size_t k = 0; k < N; ++k) {
            const V v = load<V>(cells + k * lanes);
            seen.add(v);
            sum[k] = sum[k] + cell_or_zero(v);
            if (Linear)
                weighted[k] = weighted[k] + sum[k];
            if (Mean) {
                count[k] = count[k] + weight_unless_nan(v, 1.0);
                if (Linear)
                    weights[k] = weights[k] + count[k];
            }
        }
        if (j >= stored || b + j < from)
            continue;
        for (std::size_t k = 0; k < N; ++k) {
            store(s.suffix_sums + j * s.stride + c + k * lanes, Linear ? weighted[k] : sum[k]);
            if (Mean)
                store(s.suffix_totals + j * s.stride + c + k * lanes, Linear ? weights[k] : count[k]);
        }
    }
    return seen.any();
}

// The largest block whose suffixes go strip by strip, its rows still in the second- or third-level cache
// from the prefix pass just before; larger blocks go row by row (faster there on AMD EPYC, whose
// second-level cache holds 512 KiB). It decides the speed only, never a value.
constexpr std::size_t strip_block_bytes = 512 * 1024;

// The same for columns [first_col, end_col): strips of sixteen columns (eight with linear weights and the
// mean, whose four sums per vector would not fit the registers of the baseline build), then four, then
// one by one.
template <bool Linear, bool Mean>
[[gnu::always_inline]] inline bool suffix_sums(ConstMatrixView x, std::size_t first_col, std::size_t end_col,
                                               std::size_t b, std::size_t length, std::size_t stored,
                                               std::size_t from, BlockSums s) {
    constexpr std::size_t vectors = Linear && Mean ? 2 : 4;
    bool seen = false;
    std::size_t c = first_col;
    for (; c + 4 * vectors <= end_col; c += 4 * vectors)
        seen |= suffix_strip<double4, vectors, Linear, Mean>(x, c, b, length, stored, from, s);
    for (; c + 4 <= end_col; c += 4)
        seen |= suffix_strip<double4, 1, Linear, Mean>(x, c, b, length, stored, from, s);
    for (; c < end_col; ++c)
        seen |= suffix_strip<double, 1, Linear, Mean>(x, c, b, length, stored, from, s);
    return seen;
}

// Clears the sums of columns [first, end) for a new pass.
[[gnu::always_inline]] inline void clear_sums(BlockSums s, std::size_t first, std::size_t end, bool linear,
                                              bool mean) {
    std::fill(s.sum + first, s.sum + end, 0.0);
    if (linear)
        std::fill(s.weighted + first, s.weighted + end, 0.0);
    if (mean) {
        std::fill(s.count + first, s.count + end, 0.0);
        if (linear)
            std::fill(s.weights + first, s.weights + end, 0.0);
    }
}

// A row of the suffix pass: row t of the block before joins the suffixes, which go to suffix row j when
// kept (a row of the next block takes them).
template <typename V, bool Linear, bool Mean>
[[gnu::always_inline]] inline void suffix_step(const double *cells, BlockSums s, std::size_t c, std::size_t j,
                                               bool kept, NanSeen<V> &seen) {
    const V v = load<V>(cells + c);
    seen.add(v);
    const V sum = load<V>(s.sum + c) + cell_or_zero(v);
    store(s.sum + c, sum);
    V weighted = sum;
    if (Linear) {
        weighted = load<V>(s.weighted + c) + sum;
        store(s.weighted + c, weighted);
    }
    if (kept)
        store(s.suffix_sums + j * s.stride + c, weighted);
    if (Mean) {
        const V count = load<V>(s.count + c) + weight_unless_nan(v, 1.0);
        store(s.count + c, count);
        V weights = count;
        if (Linear) {
            weights = load<V>(s.weights + c) + count;
            store(s.weights + c, weights);
        }
        if (kept)
            store(s.suffix_totals + j * s.stride + c, weights);
    }
}

// The same suffixes row by row over whole rows, with the sums in scratch rows: for a block too large for the
// nearest caches, which a strip would read from further out a line at a time.
template <bool Linear, bool Mean>
[[gnu::always_inline]] inline bool suffix_rows(ConstMatrixView x, std::size_t first_col, std::size_t end_col,
                                               std::size_t b, std::size_t length, std::size_t stored,
                                               std::size_t from, BlockSums s) {
    clear_sums(s, first_col, end_col, Linear, Mean);
    NanSeen<double4> seen{};
    NanSeen<double> seen_one{};
    for (std::size_t j = length - 1; j-- > 0;) {
        const double *cells = x.row(b - length + 1 + j);
        const bool kept = j < stored && b + j >= from;
        std::size_t c = first_col;
        for (; c + 4 <= end_col; c += 4)
            suffix_step<double4, Linear, Mean>(cells, s, c, j, kept, seen);
        for (; c < end_col; ++c)
            suffix_step<double, Linear, Mean>(cells, s, c, j, kept, seen_one);
    }
    return seen.any() || seen_one.any();
}

// A row of the prefix pass: row j of the block (weight j + 1) joins the prefixes; when written, the row's
// result goes to dest, with the suffix of `before` rows of the block before where before > 0. With Mean
// and not Counting, the rows so far are taken to hold no NaN cell, so that their weight total is j + 1 (or
// 1 + ... + j + 1), and `seen` notes whether one does.
template <typename V, bool Linear, bool Mean, bool Counting>
[[gnu::always_inline]] inline void prefix_step(const double *cells, BlockSums s, std::size_t c, std::size_t j,
                                               std::size_t before, bool written, bool counted, double *dest,
                                               NanSeen<V> &seen) {
    const V v = load<V>(cells + c);
    if (Mean && !Counting)
        seen.add(v);
    const V value = cell_or_zero(v);
    const double weight = static_cast<double>(j + 1);
    const V sum = load<V>(s.sum + c) + value;
    store(s.sum + c, sum);
    V weighted{}, count{}, weights{};
    if (Linear) {
        weighted = load<V>(s.weighted + c) + splat<V>(weight) * value;
        store(s.weighted + c, weighted);
    }
    if (Mean && Counting) {
        count = load<V>(s.count + c) + weight_unless_nan(v, 1.0);
        store(s.count + c, count);
        if (Linear) {
            weights = load<V>(s.weights + c) + weight_unless_nan(v, weight);
            store(s.weights + c, weights);
        }
    } else if (Mean) {
        count = splat<V>(weight);
        weights = splat<V>(static_cast<double>((j + 1) * (j + 2) / 2));
    }
    if (!written)
        return;
    V pooled = Linear ? weighted : sum, total = Linear ? weights : count;
    if (before > 0) {
        const V a = splat<V>(static_cast<double>(before));
        const V suffix_sum = load<V>(s.suffix_sums + j * s.stride + c);
        pooled = Linear ? suffix_sum + (weighted + a * sum) : suffix_sum + sum;
        if (Mean) {
            // Without NaN cells, the suffix of a rows weighs a, or 1 + ... + a with linear weights.
            const double full =
                Linear ? static_cast<double>(before * (before + 1) / 2) : static_cast<double>(before);
            const V suffix_total = counted ? load<V>(s.suffix_totals + j * s.stride + c) : splat<V>(full);
            total = Linear ? suffix_total + (weights + a * count) : suffix_total + count;
        }
    }
    store(dest + c, Mean ? mean_or_nan(pooled, total) : pooled);
}

// The prefix pass over the rows b ... block_end - 1; returns whether it met a NaN cell (without Counting).
template <bool Linear, bool Mean, bool Counting>
[[gnu::always_inline]] inline bool prefix_rows(ConstMatrixView x, std::size_t first_col, std::size_t end_col,
                                               std::size_t b, std::size_t block_end, std::size_t length,
                                               bool joined, std::size_t from, bool counted, BlockSums s,
                                               MatrixView out) {
    clear_sums(s, first_col, end_col, Linear, Mean && Counting);
    NanSeen<double4> seen{};
    NanSeen<double> seen_one{};
    for (std::size_t j = 0; b + j < block_end; ++j) {
        const double *cells = x.row(b + j);
        // rows of the block before in this window, each weighing that much more than in the prefix
        const std::size_t before = joined ? length - 1 - j : 0;
        const bool written = b + j >= from;
        double *dest = out.row(b + j);
        std::size_t c = first_col;
        for (; c + 4 <= end_col; c += 4)
            prefix_step<double4, Linear, Mean, Counting>(cells, s, c, j, before, written, counted, dest,
                                                         seen);
        for (; c < end_col; ++c)
            prefix_step<double, Linear, Mean, Counting>(cells, s, c, j, before, written, counted, dest,
                                                        seen_one);
    }
    return seen.any() || seen_one.any();
}

// Rows [from, end) of the run that starts at row `first`, columns [first_col, end_col), block by block.
// The sums hold one double per column of the block; the suffixes min(L - 1, end - first - L) rows.
template <bool Linear, bool Mean>
[[gnu::always_inline]] inline void pool_blocks_kernel(ConstMatrixView x, std::size_t first, std::size_t from,
                                                      std::size_t end, std::size_t length,
                                                      std::size_t first_col, std::size_t end_col, BlockSums s,
                                                      MatrixView out) {
    for (std::size_t b = first + (from - first) / length * length; b < end; b += length) {
        const std::size_t block_end = std::min(end, b + length);
        const bool joined = b > first;
        // Rows past the run's end need no suffix. The weight totals of the suffixes are counted only where
        // the block before holds a NaN cell: else every suffix of a rows holds a weight of them.
        const std::size_t stored = std::min(length - 1, block_end - b);
        const bool strips = length * (end_col - first_col) * sizeof(double) <= strip_block_bytes;
        bool counted = false;
        if (joined) {
            const bool nan_met =
                strips ? suffix_sums<Linear, false>(x, first_col, end_col, b, length, stored, from, s)
                       : suffix_rows<Linear, false>(x, first_col, end_col, b, length, stored, from, s);
            counted = Mean && nan_met;
            if (counted && strips)
                suffix_sums<Linear, Mean>(x, first_col, end_col, b, length, stored, from, s);
            else if (counted)
                suffix_rows<Linear, Mean>(x, first_col, end_col, b, length, stored, from, s);
        }
        // The mean's prefixes first take the block to hold no NaN cell, and count their weights again
        // where it does (this pass then writes every row of the block once more).
        if (!Mean)
            prefix_rows<Linear, false, false>(x, first_col, end_col, b, block_end, length, joined, from,
                                              counted, s, out);
        else if (prefix_rows<Linear, true, false>(x, first_col, end_col, b, block_end, length, joined, from,
                                                  counted, s, out))
            prefix_rows<Linear, true, true>(x, first_col, end_col, b, block_end, length, joined, from,
                                            counted, s, out);
    }
}

LUMO_KERNEL_CLONES void pool_blocks(bool linear, bool mean, ConstMatrixView x, std::size_t first,
                                    std::size_t from, std::size_t end, std::size_t length,
                                    std::size_t first_col, std::size_t end_col, BlockSums sums,
                                    MatrixView out) noexcept {
    if (linear)
        mean ? pool_blocks_kernel<true, true>(x, first, from, end, length, first_col, end_col, sums, out)
             : pool_blocks_kernel<true, false>(x, first, from, end, length, first_col, end_col, sums, out);
    else
        mean ? pool_blocks_kernel<false, true>(x, first, from, end, length, first_col, end_col, sums, out)
             : pool_blocks_kernel<false, false>(x, first, from, end, length, first_col, end_col, sums, out);
}

// --- running sums --------------------------------------------------------------------------------------

// Whether a cell may enter running sums: NaN, or a whole number of magnitude at most bound (bound <= 2^52).
// For a in [0, 2^52], a + 2^52 rounds a to a whole number, and taking 2^52 away again is exact.
constexpr double whole_shift = 4503599627370496.0;

[[gnu::always_inline]] inline mask4 admitted(double4 v, double4 bound) {
    const mask4 magnitude = {INT64_MAX, INT64_MAX, INT64_MAX, INT64_MAX};
    const double4 a = reinterpret_cast<double4>(reinterpret_cast<mask4>(v) & magnitude);
    const double4 shift = broadcast4(whole_shift);
    return ((a <= bound) & (((a + shift) - shift) == a)) | (v != v);
}

[[gnu::always_inline]] inline bool admitted(double v, double bound) {
    const double a = std::fabs(v);
    return v != v || (a <= bound && (a + whole_shift) - whole_shift == a);
}

// The state a running window keeps per column: the plain sum and the count of its non-NaN cells, and with
// linear weights the weighted sum and the weight total.
struct Running {
    double *sum, *count, *weighted, *weights;
};

// One step of the running sums of column(s) c: the window gains row `in` (weight w while the window still
// grows from the start of its segment) or, Sliding, also loses row `old` (every other weight drops by one
// and `in` weighs the full length w). Marks in `refused` a cell of `in` that running sums may not take; the
// step has then gone wrong for its column, and the caller pools that column window by window instead.
template <typename V, bool Linear, bool Mean, bool Sliding, typename Mask>
[[gnu::always_inline]] inline void running_step(const double *in, const double *old, double w, V bound,
                                                Running s, std::size_t c, double *out, Mask &refused) {
    const V v = load<V>(in + c);
    if constexpr (std::is_same_v<V, double>)
        refused = refused || !admitted(v, bound);
    else
        refused |= ~admitted(v, bound);
    const V value = cell_or_zero(v);
    V sum = load<V>(s.sum + c), count{};
    if (Mean)
        count = load<V>(s.count + c);
    if (Linear) {
        V weighted = load<V>(s.weighted + c), weights{};
        if (Mean)
            weights = load<V>(s.weights + c);
        if (Sliding) {
            weighted = (weighted - sum) + splat<V>(w) * value;
            if (Mean)
                weights = (weights - count) + weight_unless_nan(v, w);
        } else {
            weighted = weighted + splat<V>(w) * value;
            if (Mean)
                weights = weights + weight_unless_nan(v, w);
        }
        store(s.weighted + c, weighted);
        if (Mean)
            store(s.weights + c, weights);
        store(out + c, Mean ? mean_or_nan(weighted, weights) : weighted);
    }
    if (Sliding) {
        const V o = load<V>(old + c);
        sum = (sum - cell_or_zero(o)) + value;
        if (Mean)
            count = (count - weight_unless_nan(o, 1.0)) + weight_unless_nan(v, 1.0);
    } else {
        sum = sum + value;
        if (Mean)
            count = count + weight_unless_nan(v, 1.0);
    }
    store(s.sum + c, sum);
    if (Mean)
        store(s.count + c, count);
    if (!Linear)
        store(out + c, Mean ? mean_or_nan(sum, count) : sum);
}

// Running sums of columns [first, end) for one row; false if a cell of `in` among them was refused.
template <bool Linear, bool Mean, bool Sliding>
[[gnu::always_inline]] inline bool running_row(const double *in, const double *old, double w, double bound,
                                               Running s, std::size_t first, std::size_t end, double *out) {
    mask4 refused{};
    bool refused_one = false;
    const double4 bound4 = broadcast4(bound);
    std::size_t c = first;
    for (; c + 4 <= end; c += 4)
        running_step<double4, Linear, Mean, Sliding>(in, old, w, bound4, s, c, out, refused);
    for (; c < end; ++c)
        running_step<double, Linear, Mean, Sliding>(in, old, w, bound, s, c, out, refused_one);
    return refused_one || ((refused[0] | refused[1]) | (refused[2] | refused[3])) != 0;
}

// A range of columns [first, end) of one run, pooled by running sums or by blocks.
struct ColumnRange {
    std::size_t first, end;
    bool running;
};

// Columns go to running sums in groups of sixteen (the last group takes what is left, up to 31): a group
// takes running sums while every one of its columns is admitted.
constexpr std::size_t group_width = 16;

[[gnu::always_inline]] inline std::size_t group_end(std::size_t first, std::size_t cols) {
    return cols - first < 2 * group_width ? cols : first + group_width;
}

// A group that running sums pool to the end of its run.
constexpr std::size_t never = SIZE_MAX;

// The scratch memory of pool_run, which allocates nothing: four running sums per column, whether each
// column still admits running sums (until one of its cells is refused), room for the column ranges, and
// per group the row from which blocks pool it (never while running sums do).
struct ScratchView {
    double *state;
    std::int64_t *admits; // all ones while admitted
    ColumnRange *ranges;
    std::size_t *blocks_from;
};

struct Scratch {
    std::vector<double> state;
    std::vector<std::int64_t> admits;
    std::vector<ColumnRange> ranges;
    std::vector<std::size_t> blocks_from;
    std::vector<double> block_sums; // for pool_blocks, grown when a run needs it

    explicit Scratch(std::size_t cols)
        : state(4 * cols), admits(cols), ranges(cols / group_width + 1), blocks_from(cols / group_width + 1) {
    }
    ScratchView view() { return {state.data(), admits.data(), ranges.data(), blocks_from.data()}; }
};

// The ranges of columns that the groups form, neighbours of one kind merged; returns how many.
std::size_t column_ranges(std::size_t cols, const std::int64_t *admits, ColumnRange *ranges) {
    std::size_t count = 0;
    for (std::size_t c = 0; c < cols;) {
        const std::size_t end = group_end(c, cols);
        bool running = true;
        for (std::size_t k = c; k < end; ++k)
            running = running && admits[k] != 0;
        if (count > 0 && ranges[count - 1].running == running)
            ranges[count - 1].end = end;
        else
            ranges[count++] = {c, end, running};
        c = end;
    }
    return count;
}

// Hands the groups that hold a refused column, and that running sums still pooled, to blocks from row i.
void hand_refused_groups_to_blocks(std::size_t cols, const std::int64_t *admits, std::size_t i,
                                   std::size_t *blocks_from) {
    std::size_t g = 0;
    for (std::size_t c = 0; c < cols; ++g) {
        const std::size_t end = group_end(c, cols);
        for (std::size_t k = c; k < end && blocks_from[g] == never; ++k)
            if (admits[k] == 0)
                blocks_from[g] = i;
        c = end;
    }
}

// Takes running sums away from the columns of [first, end) whose cell in `row` is refused; returns whether
// it took them from any.
[[gnu::always_inline]] inline bool refuse_columns(const double *row, std::size_t first, std::size_t end,
                                                  double bound, std::int64_t *admits) {
    const double4 bound4 = broadcast4(bound);
    mask4 refused{};
    std::size_t c = first;
    for (; c + 4 <= end; c += 4) {
        const mask4 keep = admitted(load<double4>(row + c), bound4);
        mask4 kept;
        std::memcpy(&kept, admits + c, sizeof kept);
        refused |= kept & ~keep;
        kept &= keep;
        std::memcpy(admits + c, &kept, sizeof kept);
    }
    bool refused_one = false;
    for (; c < end; ++c)
        if (admits[c] != 0 && !admitted(row[c], bound)) {
            admits[c] = 0;
            refused_one = true;
        }
    return refused_one || ((refused[0] | refused[1]) | (refused[2] | refused[3])) != 0;
}

// The running sums of the rows [first, end) of one run of equal segment ids (the whole block without
// segments). The window of row i starts at the run's first row until it holds `length` rows; from then on
// it slides, and row i - length leaves it as row i enters. bound is whole_number_bound's (0: blocks only).
//
// Each group of columns keeps running sums until a row brings a cell that the bound does not admit into
// one of its columns; from that row to the end of the run, blocks pool the group (pool_blocks, after this
// pass: scratch.blocks_from says from which row). Its running sums were exact up to the row before, since
// they only ever held admitted cells. Every cell is checked as the running sums take it, so the block is
// read once; the run's first row is checked before, so that a run of fractions goes to blocks at once.
template <bool Linear, bool Mean>
[[gnu::always_inline]] inline void pool_run_kernel(ConstMatrixView x, std::size_t first, std::size_t end,
                                                   std::size_t length, double bound, ScratchView scratch,
                                                   MatrixView out) {
    const std::size_t cols = x.cols;
    ColumnRange *ranges = scratch.ranges;
    std::fill_n(scratch.blocks_from, cols / group_width + 1, never);
    if (bound == 0.0) {
        std::fill_n(scratch.blocks_from, cols / group_width + 1, first);
        return;
    }
    // Only the sums this form keeps start at zero.
    std::fill_n(scratch.admits, cols, std::int64_t{-1});
    std::fill_n(scratch.state, Linear ? (Mean ? 4 : 3) * cols : (Mean ? 2 : 1) * cols, 0.0);
    std::size_t range_count = 1;
    ranges[0] = {0, cols, true};
    if (refuse_columns(x.row(first), 0, cols, bound, scratch.admits)) {
        hand_refused_groups_to_blocks(cols, scratch.admits, first, scratch.blocks_from);
        range_count = column_ranges(cols, scratch.admits, ranges);
    }
    const Running state{scratch.state, scratch.state + cols, scratch.state + 2 * cols,
                        scratch.state + 3 * cols};
    for (std::size_t i = first; i < end && (range_count > 1 || ranges[0].running); ++i) {
        const bool sliding = i - first >= length;
        const double w = static_cast<double>(sliding ? length : i - first + 1);
        bool refused = false;
        for (std::size_t k = 0; k < range_count; ++k) {
            const ColumnRange &r = ranges[k];
            if (!r.running)
                continue;
            if (sliding)
                refused |= running_row<Linear, Mean, true>(x.row(i), x.row(i - length), w, bound, state,
                                                           r.first, r.end, out.row(i));
            else
                refused |= running_row<Linear, Mean, false>(x.row(i), nullptr, w, bound, state, r.first,
                                                            r.end, out.row(i));
        }
        if (refused) {
            // The groups that refused a cell go over to blocks from this row on, this row included.
            for (std::size_t k = 0; k < range_count; ++k)
                if (ranges[k].running)
                    refuse_columns(x.row(i), ranges[k].first, ranges[k].end, bound, scratch.admits);
            hand_refused_groups_to_blocks(cols, scratch.admits, i, scratch.blocks_from);
            range_count = column_ranges(cols, scratch.admits, ranges);
        }
    }
}

// Every form of running sums in one clone.
LUMO_KERNEL_CLONES void pool_run(bool linear, bool mean, ConstMatrixView x, std::size_t first,
                                 std::size_t end, std::size_t length, double bound, ScratchView scratch,
                                 MatrixView out) noexcept {
    if (linear)
        mean ? pool_run_kernel<true, true>(x, first, end, length, bound, scratch, out)
             : pool_run_kernel<true, false>(x, first, end, length, bound, scratch, out);
    else
        mean ? pool_run_kernel<false, true>(x, first, end, length, bound, scratch, out)
             : pool_run_kernel<false, false>(x, first, end, length, bound, scratch, out);
}

// The largest magnitude B of the whole numbers that a run may hold for its running sums to equal its
// window sums bit for bit, or 0 where running sums are not exact or not worth it (windows of one or two
// rows cost block sums no more than running sums cost).
//
// Let every non-NaN cell of a column of the run be a whole number of magnitude at most B, and let the
// weights of one window (1 per row, or 1 ... L with linear weights, L the window length within this run)
// add up to T, with B T <= 2^53. Then every product of a weight and a cell, every partial sum of the
// oldest-first loop and every intermediate of the running update (the window less its oldest row, the
// weighted window less the plain one: each a weighted sum over part of one window with weights at most
// those of a window) is a whole number of magnitude at most 2^53, which a double holds exactly. Both forms
// therefore compute the exact window sums and weight totals, and their quotients round alike. An exact
// zero is +0.0 in both: every sum starts at +0.0, and a sum or difference of doubles is -0.0 only when its
// left operand is -0.0. NaN cells add nothing to either form; an infinite cell fails the bound.
template <bool Linear> double whole_number_bound(std::size_t length) {
    if (length < 3)
        return 0.0;
    constexpr std::uint64_t exact = std::uint64_t{1} << 53;
    const std::uint64_t total = Linear ? length * (length + 1) / 2 : length;
    if (total > exact)
        return 0.0;
    // at most 2^52, the range in which admitted() tells whole numbers apart
    return static_cast<double>(std::min(exact / total, exact / 2));
}

// Pools the groups of the run [first, end) that running sums gave up, each from the row scratch.blocks_from
// names; neighbouring groups handed over at the same row go together.
template <bool Linear, bool Mean>
void pool_refused_groups(ConstMatrixView block, std::size_t first, std::size_t end, std::size_t length,
                         Scratch &scratch, MatrixView out) {
    const std::size_t cols = block.cols;
    std::size_t g = 0;
    for (std::size_t c = 0; c < cols;) {
        const std::size_t from = scratch.blocks_from[g];
        std::size_t range_end = group_end(c, cols);
        for (++g; range_end < cols && scratch.blocks_from[g] == from; ++g)
            range_end = group_end(range_end, cols);
        if (from != never) {
            // Four sums per column, and a row of suffix sums (and one of weight totals) for each row of a
            // block after the first, up to L - 1.
            const std::size_t suffix_rows =
                end - first > length ? std::min(length - 1, end - first - length) : 0;
            const std::size_t needed = (4 + suffix_rows * (Mean ? 2 : 1)) * cols;
            if (scratch.block_sums.size() < needed)
                scratch.block_sums.resize(needed);
            double *p = scratch.block_sums.data();
            const BlockSums sums{
                p, p + cols, p + 2 * cols, p + 3 * cols, p + 4 * cols, p + (4 + suffix_rows) * cols, cols};
            pool_blocks(Linear, Mean, block, first, from, end, length, c, range_end, sums, out);
        }
        c = range_end;
    }
}

template <bool Linear, bool Mean>
void pool_rows(ConstMatrixView block, std::size_t length, bool segmented,
               const std::vector<std::int32_t> &segment_ids, MatrixView out) {
    Scratch scratch(block.cols);
    // Only the nearest row of another id bounds a window, so rows of the same id further back (a segment
    // that returned) stay out of it: each run of equal ids is pooled on its own.
    for (std::size_t first = 0; first < block.rows;) {
        std::size_t end = block.rows;
        if (segmented) {
            end = first + 1;
            while (end < block.rows && segment_ids[end] == segment_ids[first])
                ++end;
        }
        pool_run(Linear, Mean, block, first, end, length,
                 whole_number_bound<Linear>(std::min(length, end - first)), scratch.view(), out);
        pool_refused_groups<Linear, Mean>(block, first, end, length, scratch, out);
        first = end;
    }
}

// y = a * v + b * previous, where v is the cell, or the previous smoothed value where the cell is NaN.
LUMO_KERNEL_CLONES void smooth_row(const double *x, const double *previous, double a, double b, double *y,
                                   std::size_t cols) noexcept {
    // Both values are loaded before one is chosen, so the choice is a blend of vectors; choosing where to
    // load from instead becomes a branch per element in clang's vector code.
    for (std::size_t c = 0; c < cols; ++c) {
        const double cell = x[c], last = previous[c];
        const double v = std::isnan(cell) ? last : cell;
        y[c] = a * v + b * last;
    }
}

} // namespace

void lookback_block(ConstMatrixView block, std::int32_t lookback_size, bool aggregate_mean,
                    bool weighting_linear, const std::vector<std::int32_t> &segment_ids, MatrixView out) {
    if (block.rows == 0 || block.cols == 0)
        return;
    const auto length = static_cast<std::size_t>(std::max<std::int32_t>(1, lookback_size));
    const bool segmented = segments_in_use(segment_ids, block.rows);
    if (weighting_linear)
        aggregate_mean ? pool_rows<true, true>(block, length, segmented, segment_ids, out)
                       : pool_rows<true, false>(block, length, segmented, segment_ids, out);
    else
        aggregate_mean ? pool_rows<false, true>(block, length, segmented, segment_ids, out)
                       : pool_rows<false, false>(block, length, segmented, segment_ids, out);
}

void ema_block(ConstMatrixView block, const std::vector<std::int32_t> &segment_ids, double alpha,
               MatrixView out) {
    if (block.rows == 0 || block.cols == 0)
        return;
    // fmin/fmax return the other operand for a NaN, so a NaN alpha ends up as 1 (no smoothing).
    const double a = std::fmax(std::fmin(alpha, 1.0), 1e-6);
    const double b = 1.0 - a;
    const bool segmented = segments_in_use(segment_ids, block.rows);
    std::copy_n(block.row(0), block.cols, out.row(0));
    for (std::size_t i = 1; i < block.rows; ++i) {
        if (segmented && segment_ids[i] != segment_ids[i - 1]) // a new segment starts from its raw row
            std::copy_n(block.row(i), block.cols, out.row(i));
        else
            smooth_row(block.row(i), out.row(i - 1), a, b, out.row(i), block.cols);
    }
}

} // namespace lumo
