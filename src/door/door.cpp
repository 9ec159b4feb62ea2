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

// --- windowed sums -------------------------------------------------------------------------------------

// Pools four-column groups [first, first + 4 * Vectors) of one output row from window rows start ... last.
// Every cell adds its window rows oldest first, exactly as a scalar sum would; only independent columns
// run side by side, and their running sums stay in registers while the window's rows go by. A NaN cell
// adds +0.0 to both sums, which leaves them unchanged: sums that start at +0.0 never become -0.0. The
// result is the sum, or with Mean the weighted mean of the non-NaN cells (NaN where there are none).
template <std::size_t Vectors, bool Linear, bool Mean>
inline __attribute__((always_inline)) void pool_columns(ConstMatrixView x, std::size_t first,
                                                        std::size_t start, std::size_t last, double *out) {
    double4 sum[Vectors] = {}, total[Vectors] = {};
    for (std::size_t r = start; r <= last; ++r) {
        const double4 w = broadcast4(Linear ? static_cast<double>(r - start + 1) : 1.0);
        const double *cells = x.row(r) + first;
        for (std::size_t k = 0; k < Vectors; ++k) {
            const double4 v = load<double4>(cells + 4 * k);
            const mask4 present = not_nan(v);
            sum[k] += keep_where(w * v, present);
            if (Mean)
                total[k] += keep_where(w, present);
        }
    }
    for (std::size_t k = 0; k < Vectors; ++k)
        store(out + first + 4 * k, Mean ? mean_or_nan(sum[k], total[k]) : sum[k]);
}

// The same for a single column, past the last group of four.
template <bool Linear, bool Mean>
inline __attribute__((always_inline)) void pool_column(ConstMatrixView x, std::size_t c, std::size_t start,
                                                       std::size_t last, double *out) {
    double sum = 0.0, total = 0.0;
    for (std::size_t r = start; r <= last; ++r) {
        const double v = x(r, c);
        if (std::isnan(v))
            continue;
        const double w = Linear ? static_cast<double>(r - start + 1) : 1.0;
        sum += w * v;
        total += w;
    }
    out[c] = Mean ? mean_or_nan(sum, total) : sum;
}

// Columns [first, end) of one output row from its window: sixteen columns at a time, then four, then one
// by one.
template <bool Linear, bool Mean>
inline __attribute__((always_inline)) void pool_window(ConstMatrixView x, std::size_t start, std::size_t last,
                                                       std::size_t first, std::size_t end, double *out) {
    std::size_t c = first;
    for (; c + 16 <= end; c += 16)
        pool_columns<4, Linear, Mean>(x, c, start, last, out);
    for (; c + 4 <= end; c += 4)
        pool_columns<1, Linear, Mean>(x, c, start, last, out);
    for (; c < end; ++c)
        pool_column<Linear, Mean>(x, c, start, last, out);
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

// A range of columns [first, end) of one run, pooled by running sums or window by window.
struct ColumnRange {
    std::size_t first, end;
    bool running;
};

// The scratch memory of pool_run, which allocates nothing: four running sums per column, whether each
// column still admits running sums (until one of its cells is refused), and room for the column ranges.
struct ScratchView {
    double *state;
    std::int64_t *admits; // all ones while admitted
    ColumnRange *ranges;
};

struct Scratch {
    std::vector<double> state;
    std::vector<std::int64_t> admits;
    std::vector<ColumnRange> ranges;

    explicit Scratch(std::size_t cols) : state(4 * cols), admits(cols), ranges(cols / 16 + 1) {}
    ScratchView view() { return {state.data(), admits.data(), ranges.data()}; }
};

// Columns go to running sums in groups of sixteen (the last group takes what is left, up to 31): a group
// takes running sums while every one of its columns is admitted.
constexpr std::size_t group_width = 16;

// The ranges of columns that the groups form, neighbours of one kind merged; returns how many.
std::size_t column_ranges(std::size_t cols, const std::int64_t *admits, ColumnRange *ranges) {
    std::size_t count = 0;
    for (std::size_t c = 0; c < cols;) {
        const std::size_t end = cols - c < 2 * group_width ? cols : c + group_width;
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

// The rows [first, end) of one run of equal segment ids (the whole block without segments). The window of
// row i starts at the run's first row until it holds `length` rows; from then on it slides, and row
// i - length leaves it as row i enters. bound is whole_number_bound's (0: windows only).
//
// Each group of columns keeps running sums until a row brings a cell that the bound does not admit into
// one of its columns; from that row to the end of the run the group is pooled window by window. Its
// running sums were exact up to the row before, since they only ever held admitted cells. Every cell is
// checked as the running sums take it, so the block is read once; the run's first row is checked before,
// so that a run of fractions starts with windows at once.
template <bool Linear, bool Mean>
[[gnu::always_inline]] inline void pool_run_kernel(ConstMatrixView x, std::size_t first, std::size_t end,
                                                   std::size_t length, double bound, ScratchView scratch,
                                                   MatrixView out) {
    const std::size_t cols = x.cols;
    ColumnRange *ranges = scratch.ranges;
    std::size_t range_count = 1;
    ranges[0] = {0, cols, false};
    if (bound > 0.0) {
        // Only the sums this form keeps start at zero; a run of fractions starts with windows at once.
        std::fill_n(scratch.admits, cols, std::int64_t{-1});
        std::fill_n(scratch.state, Linear ? (Mean ? 4 : 3) * cols : (Mean ? 2 : 1) * cols, 0.0);
        ranges[0].running = true;
        if (refuse_columns(x.row(first), 0, cols, bound, scratch.admits))
            range_count = column_ranges(cols, scratch.admits, ranges);
    }
    const Running state{scratch.state, scratch.state + cols, scratch.state + 2 * cols,
                        scratch.state + 3 * cols};
    for (std::size_t i = first; i < end; ++i) {
        const bool sliding = i - first >= length;
        const std::size_t start = sliding ? i + 1 - length : first;
        const double w = static_cast<double>(i - start + 1);
        bool refused = false;
        for (std::size_t k = 0; k < range_count; ++k) {
            const ColumnRange &r = ranges[k];
            if (!r.running)
                pool_window<Linear, Mean>(x, start, i, r.first, r.end, out.row(i));
            else if (sliding)
                refused |= running_row<Linear, Mean, true>(x.row(i), x.row(i - length), w, bound, state,
                                                           r.first, r.end, out.row(i));
            else
                refused |= running_row<Linear, Mean, false>(x.row(i), nullptr, w, bound, state, r.first,
                                                            r.end, out.row(i));
        }
        if (refused) {
            // The groups that refused a cell go over to windows from this row on, this row included.
            for (std::size_t k = 0; k < range_count; ++k)
                if (ranges[k].running)
                    refuse_columns(x.row(i), ranges[k].first, ranges[k].end, bound, scratch.admits);
            range_count = column_ranges(cols, scratch.admits, ranges);
            for (std::size_t k = 0; k < range_count; ++k)
                if (!ranges[k].running)
                    pool_window<Linear, Mean>(x, start, i, ranges[k].first, ranges[k].end, out.row(i));
        }
    }
}

// Every form of pooling in one clone.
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
// rows cost the windowed loop no more than running sums cost).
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
