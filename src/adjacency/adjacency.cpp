#include "adjacency/adjacency.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace lumo {

namespace {

// The 32-bit pair count is the contract, so the product wraps exactly as 32-bit hardware arithmetic
// does (unsigned multiplication, then the modular conversion back to signed); the wrapped product is
// still even, so halving it is exact.
std::int32_t pair_count32(std::int32_t n, bool diagonal) {
    const auto un = static_cast<std::uint32_t>(n);
    const std::uint32_t product = diagonal ? un * (un + 1u) : un * (un - 1u);
    return static_cast<std::int32_t>(product) / 2;
}

std::int64_t true_pair_count(std::int64_t n, bool diagonal) {
    return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

// The most codes whose pair count still fits the 32-bit count.
std::size_t max_codes(bool diagonal) { return diagonal ? 46340 : 46341; }

// ---------------------------------------------------------------------------------------------------
// Column runs: the column-major order of a matrix, or of its upper triangle, read from row-major storage.
//
// Every vector made from a matrix here lists, column after column, the leading rows of each column. The
// argument is row-major, so this is a transposition: it goes tile by tile, so that the rows being read and
// the column runs being written stay in the first-level cache, and within a tile 4 x 4 blocks are
// transposed in registers.

// A tile is 32 rows of 64 columns (16 KiB of the argument): each row contributes whole cache lines, and the
// 64 column runs being written stay in the first-level cache while the tile is read. When the result is
// streamed past the caches (below), nothing of it stays there, and a tile takes 128 columns: longer pieces
// of each row, which the memory serves faster.
constexpr std::size_t tile_rows = 32;
template <bool streaming> constexpr std::size_t columns_per_tile = streaming ? 128 : 64;
constexpr std::size_t block = 4;

// A result of this size or more does not stay in the caches anyway. It is streamed (written with
// non-temporal stores) when each column run covers whole cache lines, which then need not be read from
// memory before they are written: the result starts on a cache line (network_to_vector asks for that)
// and the runs are a whole number of lines long. Only the full vector's runs are all alike,
// rows(j) = rows. (Measured on 3000 x 3000: 1.4 times a copy of the argument with plain stores, 1.15
// streamed; a run that starts off a line would leave partial lines, which are slower than plain stores,
// and runs a multiple of 1 KiB long, 1024 or 2048 rows, stream at half the speed of plain stores.)
constexpr std::size_t streaming_bytes = std::size_t{4} << 20;
constexpr std::size_t cache_line = 64;

bool streams(const double *out, std::size_t length, std::size_t run) {
    return length * sizeof(double) >= streaming_bytes &&
           reinterpret_cast<std::uintptr_t>(out) % cache_line == 0 &&
           run * sizeof(double) % cache_line == 0 && run * sizeof(double) % 1024 != 0;
}

// Stores the columns of the 4 x 4 block at `from` (a row-major matrix whose rows are `stride` apart) at
// to[0..3], each plus the four values at mirrored[k] when the mirror is added; streamed past the caches if
// asked. (Pointers in, pointers out: vectors passed by value would change the calling convention between
// the two builds.)
template <bool add_mirror, bool streaming>
[[gnu::always_inline]] inline void transpose_block(const double *from, std::size_t stride,
                                                   const double *const (&mirrored)[block],
                                                   double *const (&to)[block]) {
    const double4 r0 = load<double4>(from);
    const double4 r1 = load<double4>(from + stride);
    const double4 r2 = load<double4>(from + 2 * stride);
    const double4 r3 = load<double4>(from + 3 * stride);
    const double4 even01 = __builtin_shufflevector(r0, r1, 0, 4, 2, 6); // r0[0] r1[0] r0[2] r1[2]
    const double4 odd01 = __builtin_shufflevector(r0, r1, 1, 5, 3, 7);  // r0[1] r1[1] r0[3] r1[3]
    const double4 even23 = __builtin_shufflevector(r2, r3, 0, 4, 2, 6);
    const double4 odd23 = __builtin_shufflevector(r2, r3, 1, 5, 3, 7);
    double4 column[block] = {__builtin_shufflevector(even01, even23, 0, 1, 4, 5),
                             __builtin_shufflevector(odd01, odd23, 0, 1, 4, 5),
                             __builtin_shufflevector(even01, even23, 2, 3, 6, 7),
                             __builtin_shufflevector(odd01, odd23, 2, 3, 6, 7)};
    for (std::size_t k = 0; k < block; ++k) {
        if constexpr (add_mirror)
            column[k] += load<double4>(mirrored[k]);
        if constexpr (streaming)
            stream(to[k], column[k]);
        else
            store(to[k], column[k]);
    }
}

// Which rows of each column are listed, and where: column j contributes its rows 0 .. rows(j)-1, and
// `gap` slots are left free after each column's run (the fold writes its diagonal there). rows(j) never
// decreases with j.
struct ColumnRuns {
    std::size_t columns;
    std::size_t lead;     // rows(j) = min(j + lead, max_rows): 0 strictly above the diagonal, 1 with it
    std::size_t max_rows; // every row: lead = max_rows
    std::size_t gap = 0;

    std::size_t rows(std::size_t j) const { return std::min(j + lead, max_rows); }
};

// No second term: network_to_vector lists the elements themselves.
struct NoMirror {
    const double *row(std::size_t) const { return nullptr; }
};

// The fold's second term, the mirrored element x(j, i): row j of the directed matrix, read along the row.
// Only the last row can be shorter than the matrix is wide (a length that is not a square), and that
// row is read from a zero-padded copy.
struct MirrorRows {
    const double *x;
    std::size_t n;
    const double *last_row;

    const double *row(std::size_t j) const { return j + 1 < n ? x + j * n : last_row; }
};

// The columns before the first one whose blocks start on a 32-byte boundary in every row: tiles start
// there, so that the block loads do not straddle cache lines. Rows share their alignment only when the
// row stride is a whole number of blocks.
std::size_t unaligned_columns(const double *x, std::size_t stride) {
    if (stride % block != 0)
        return 0;
    const auto misalignment = reinterpret_cast<std::uintptr_t>(x) % sizeof(double4);
    return misalignment % sizeof(double) != 0
               ? 0
               : (sizeof(double4) - misalignment) % sizeof(double4) / sizeof(double);
}

// out[start(j) + i] = x(i, j) for every column j and every row i < runs.rows(j), plus x(j, i) when a
// mirror is given; start(j) is the sum of the run lengths (and gaps) of the columns before j. Streaming
// needs every run to start on a cache line and to be a multiple of 8 rows long (see streams()).
template <bool streaming, typename Mirror>
[[gnu::always_inline]] inline void write_column_runs_kernel(const double *x, std::size_t stride,
                                                            ColumnRuns runs, Mirror mirror, double *out) {
    constexpr bool add_mirror = !std::is_same_v<Mirror, NoMirror>;
    constexpr std::size_t tile_cols = columns_per_tile<streaming>;
    std::size_t start[tile_cols];
    std::size_t next = 0;
    const std::size_t first_tile = unaligned_columns(x, stride);
    // Rows a multiple of 1 KiB apart fall into a few sets of the first-level cache, where the rows of a
    // tile evict each other before the next block of columns reads them again: then each tile is first
    // copied, row by row, into a contiguous buffer, and transposed from there.
    const bool staged = stride * sizeof(double) % 1024 == 0;
    alignas(64) double tile[tile_rows * tile_cols];
    for (std::size_t j0 = 0, j1 = 0; j0 < runs.columns; j0 = j1) {
        j1 = std::min(runs.columns, j0 == 0 && first_tile > 0 ? first_tile : j0 + tile_cols);
        for (std::size_t j = j0; j < j1; ++j) {
            start[j - j0] = next;
            next += runs.rows(j) + runs.gap;
        }
        const std::size_t rows = runs.rows(j1 - 1); // the longest run of these columns
        for (std::size_t i0 = 0; i0 < rows; i0 += tile_rows) {
            const std::size_t i1 = std::min(rows, i0 + tile_rows);
            // memcpy, not std::copy_n: see LUMO_KERNEL_CLONES.
            if (staged)
                for (std::size_t i = i0; i < i1; ++i)
                    std::memcpy(tile + (i - i0) * tile_cols, x + i * stride + j0, (j1 - j0) * sizeof(double));
            // Element (i0, j0) of the tile, and the distance between its rows.
            const double *corner = staged ? tile : x + i0 * stride + j0;
            const std::size_t corner_stride = staged ? tile_cols : stride;
            for (std::size_t j = j0; j < j1; j += block) {
                const std::size_t width = std::min(block, j1 - j);
                // Rows i0 .. whole-1 lie inside the runs of all four columns (rows(j) is the shortest).
                const std::size_t whole = width == block ? std::min(i1, runs.rows(j)) : i0;
                // All four entries are filled, those past the width with its last column (never used),
                // so that the loop has a fixed trip count: clang vectorises a variable one into masked
                // stores, which some processors run in microcode.
                const double *mirrored[block];
                double *to[block];
                for (std::size_t k = 0; k < block; ++k) {
                    const std::size_t column = j + std::min(k, width - 1);
                    mirrored[k] = mirror.row(column);
                    to[k] = out + start[column - j0];
                }
                std::size_t i = i0;
                for (; i + block <= whole; i += block) {
                    const double *mirrored_at[block] = {};
                    double *to_at[block];
                    for (std::size_t k = 0; k < block; ++k) {
                        if constexpr (add_mirror)
                            mirrored_at[k] = mirrored[k] + i;
                        to_at[k] = to[k] + i;
                    }
                    // The rows a tile further down: a stride of whole rows is a pattern the hardware
                    // prefetchers do not follow on large matrices.
                    if (i + tile_rows + block <= rows)
                        for (std::size_t k = 0; k < block; ++k)
                            __builtin_prefetch(x + (i + tile_rows + k) * stride + j);
                    transpose_block<add_mirror, streaming>(corner + (i - i0) * corner_stride + (j - j0),
                                                           corner_stride, mirrored_at, to_at);
                }
                // The rest of these columns' rows in this tile (the edge of the triangle or of the
                // matrix), element by element.
                for (std::size_t k = 0; k < width; ++k) {
                    LUMO_SHORT_LOOP
                    for (std::size_t ii = i; ii < std::min(i1, runs.rows(j + k)); ++ii) {
                        double value = corner[(ii - i0) * corner_stride + (j + k - j0)];
                        if constexpr (add_mirror)
                            value += mirrored[k][ii];
                        to[k][ii] = value;
                    }
                }
            }
        }
    }
    if constexpr (streaming)
        stream_fence();
}

// The column runs with plain stores, streamed, and with the mirrored element added (the fold).
LUMO_KERNEL_CLONES void copy_column_runs(const double *x, std::size_t stride, ColumnRuns runs,
                                         double *out) noexcept {
    write_column_runs_kernel<false>(x, stride, runs, NoMirror{}, out);
}

LUMO_KERNEL_CLONES void stream_column_runs(const double *x, std::size_t stride, ColumnRuns runs,
                                           double *out) noexcept {
    write_column_runs_kernel<true>(x, stride, runs, NoMirror{}, out);
}

LUMO_KERNEL_CLONES void fold_column_runs(const double *x, std::size_t stride, ColumnRuns runs,
                                         MirrorRows mirror, double *out) noexcept {
    write_column_runs_kernel<false>(x, stride, runs, mirror, out);
}

} // namespace

std::int64_t choose_two(std::int32_t n) { return true_pair_count(n, false); }

std::int64_t n_connections(std::int32_t n, bool diagonal) { return true_pair_count(n, diagonal); }

std::size_t connection_index_count(std::int32_t len, bool diagonal) {
    const std::int64_t k = pair_count32(len, diagonal);
    // A count that wrapped negative is a size no matrix can have. One that wrapped to a positive value
    // smaller than the number of pairs would run the enumeration off the end of the result; it is refused
    // up front with the bounds error that the enumeration would reach, before anything is allocated.
    if (k < 0)
        throw std::logic_error("Mat::init(): requested size is too large");
    if (k != true_pair_count(len, diagonal))
        throw std::out_of_range("Mat::operator(): index out of bounds");
    return static_cast<std::size_t>(k);
}

void connection_indices(std::int32_t len, std::int32_t row, bool diagonal, std::int64_t *out, std::size_t k) {
    const std::size_t size = row == -1 ? 2 * k : k;
    // Any other row has only zeros, and so does a negative len, whose count is positive but which has
    // no pairs to enumerate. Otherwise the enumeration writes every element once: its count is exact.
    if ((row != -1 && row != 0 && row != 1) || len < 1) {
        std::fill_n(out, size, std::int64_t{0});
        return;
    }
    std::int64_t *rows = row == 1 ? nullptr : out;
    std::int64_t *cols = row == -1 ? out + k : row == 1 ? out : nullptr;
    std::size_t l = 0;
    for (std::int64_t c = 0; c < len; ++c) {
        const auto run = static_cast<std::size_t>(diagonal ? c + 1 : c);
        if (rows)
            for (std::size_t r = 0; r < run; ++r)
                rows[l + r] = static_cast<std::int64_t>(r);
        if (cols)
            std::fill_n(cols + l, run, c);
        l += run;
    }
}

std::size_t code_connection_count(std::size_t n) {
    if (n > max_codes(false))
        throw std::length_error("code_connections: at most 46341 codes are supported "
                                "(the number of pairs is a 32-bit count)");
    return static_cast<std::size_t>(pair_count32(static_cast<std::int32_t>(n), false));
}

void code_connections(ConstVectorView v, VectorView out) {
    std::size_t l = 0;
    for (std::size_t c = 1; c < v.size(); ++c) {
        const double vc = v[c];
        double *run = out.data() + l;
        for (std::size_t r = 0; r < c; ++r)
            run[r] = v[r] * vc;
        l += c;
    }
}

namespace {

// The flat directed vector is the n x n matrix M with M(r, c) = v[c*n + r], n the rounded square root of
// its length.
std::size_t directed_codes(std::size_t length) {
    return static_cast<std::size_t>(std::round(std::sqrt(static_cast<double>(length))));
}

} // namespace

std::size_t folded_length(std::size_t length, bool diagonal) {
    const std::size_t n = directed_codes(length);
    if (!diagonal && n <= 1)
        throw std::out_of_range("trimatu_ind(): requested diagonal is out of bounds");
    return diagonal ? n * (n + 1) / 2 : n * (n - 1) / 2;
}

void fold_directed_network(ConstVectorView v, bool diagonal, VectorView out) {
    const std::size_t n = directed_codes(v.size());
    if (n == 0)
        return;
    // Read row-major, v holds Mᵀ: row c is M's column c. So the pair (r, c) is row c's element r plus
    // column c's element r, the column run of a transposition plus the mirrored row.
    //
    // A length that is not a square reads as zeros past its end (and its surplus is not read). Only the
    // last row can be affected, since n² - L < n, so that row is read from a zero-padded copy.
    std::vector<double> last_row(n, 0.0);
    const std::size_t last_begin = (n - 1) * n;
    std::copy(v.begin() + static_cast<std::ptrdiff_t>(last_begin),
              v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), last_begin + n)), last_row.begin());

    const MirrorRows mirror{v.data(), n, last_row.data()};
    fold_column_runs(v.data(), n, ColumnRuns{n, 0, n, diagonal ? 1u : 0u}, mirror, out.data());
    // A self-connection is counted once, not twice: it closes its column's run, at c(c+1)/2 + c.
    if (diagonal)
        for (std::size_t c = 0; c < n; ++c)
            out[c * (c + 1) / 2 + c] = mirror.row(c)[c];
}

std::size_t network_vector_length(std::size_t rows, std::size_t cols, bool full, bool diagonal) {
    if (full)
        return rows * cols;
    if (diagonal) {
        // Column j holds rows 0 .. min(j, rows - 1): a triangle, then whole columns.
        const std::size_t triangle = std::min(rows, cols);
        return triangle * (triangle + 1) / 2 + (cols - triangle) * rows;
    }
    // The strict upper triangle exists only for a square matrix of at least 2 x 2, refused in this order.
    if (rows != cols)
        throw std::logic_error("trimatu(): given matrix must be square sized");
    if (cols <= 1)
        throw std::out_of_range("trimatu(): requested diagonal is out of bounds");
    return rows * (rows - 1) / 2;
}

void network_to_vector(ConstMatrixView x, bool full, bool diagonal, VectorView out) {
    // Elements below the diagonal are never read into an upper-triangle result.
    const std::size_t lead = full ? x.rows : diagonal ? 1 : 0;
    const ColumnRuns runs{x.cols, lead, x.rows};
    if (full && streams(out.data(), out.size(), x.rows))
        stream_column_runs(x.data, x.cols, runs, out.data());
    else
        copy_column_runs(x.data, x.cols, runs, out.data());
}

std::size_t connection_name_count(std::size_t n, bool diagonal) {
    if (n > max_codes(diagonal))
        throw std::length_error(diagonal ? "connection_names: at most 46340 names are supported with "
                                           "diagonal=True (the number of pairs is a 32-bit count)"
                                         : "connection_names: at most 46341 names are supported "
                                           "(the number of pairs is a 32-bit count)");
    return static_cast<std::size_t>(pair_count32(static_cast<std::int32_t>(n), diagonal));
}

} // namespace lumo
