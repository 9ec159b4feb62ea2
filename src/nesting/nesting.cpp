#include "nesting/nesting.hpp"

#include "numerics/simd.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <vector>

namespace lumo {

namespace {

// A count of 3 is present once; NaN, infinities, zero and negatives are absent. 0 < x <= DBL_MAX says the
// same as "finite and > 0" (NaN fails both comparisons) and vectorises as two comparisons. (Against an
// infinite bound clang reads the pair as a test of the value's class, which it vectorises as several
// times as many integer operations.)
bool is_present(double value) { return (value > 0.0) & (value <= std::numeric_limits<double>::max()); }

// The table is counted block by block, each block in whichever of two exact ways is cheaper for it:
//
// - the pair walk lists the codes present on each line and adds one to every pair of them: a line with p
//   present codes costs p(p+1)/2 increments, plus about one increment's worth of its own.
// - the presence bits hold one bit per line and code; the count of a pair of codes over the block is the
//   popcount of the AND of their bits, which costs about a quarter of an increment per pair of codes,
//   m(m+1)/2 pairs per block whatever the density.
//
// Sparse lines over many codes favour the walk, dense lines or few codes the bits. (The costs were measured
// on x86-64-v3; the choice only decides speed, never the counts.)
constexpr std::size_t block_lines = 256;
constexpr std::size_t block_words = block_lines / 64;
constexpr double walk_line_cost = 1.0;
constexpr double bits_pair_cost = 0.25;

// Adds the pairs of the codes present on each line to the upper triangle (a <= b) of the counts.
LUMO_KERNEL_CLONES std::size_t walk_pairs(ConstMatrixView lines, std::uint32_t *present,
                                          std::int64_t *counts) noexcept {
    const std::size_t m = lines.cols;
    std::size_t present_cells = 0;
    for (std::size_t i = 0; i < lines.rows; ++i) {
        const double *line = lines.row(i);
        // The line's presence as bits, 64 codes at a time (a loop that vectorises), then the list of
        // the codes whose bit is set.
        std::size_t p = 0;
        for (std::size_t first = 0; first < m; first += 64) {
            std::uint64_t bits = 0;
            for (std::size_t j = first; j < std::min(m, first + 64); ++j)
                bits |= static_cast<std::uint64_t>(is_present(line[j])) << (j - first);
            for (; bits != 0; bits &= bits - 1)
                present[p++] = static_cast<std::uint32_t>(first + __builtin_ctzll(bits));
        }
        for (std::size_t a = 0; a < p; ++a) {
            std::int64_t *row = counts + present[a] * m;
            for (std::size_t b = a; b < p; ++b)
                ++row[present[b]];
        }
        present_cells += p;
    }
    return present_cells;
}

// Sets bit i % 64 of bits[(i / 64) * m + j] when code j is present on line i of the block (at most
// block_lines lines).
LUMO_KERNEL_CLONES void presence_bits(ConstMatrixView lines, std::uint64_t *bits) noexcept {
    const std::size_t m = lines.cols;
    std::fill_n(bits, block_words * m, std::uint64_t{0});
    for (std::size_t i = 0; i < lines.rows; ++i) {
        const double *line = lines.row(i);
        std::uint64_t *word = bits + (i / 64) * m;
        const unsigned bit = i % 64;
        for (std::size_t j = 0; j < m; ++j)
            word[j] |= static_cast<std::uint64_t>(is_present(line[j])) << bit;
    }
}

// Adds the block's count of every pair a <= b to the upper triangle, and returns its present cells.
LUMO_KERNEL_CLONES std::size_t count_bits(const std::uint64_t *bits, std::size_t m,
                                          std::int64_t *counts) noexcept {
    for (std::size_t a = 0; a < m; ++a) {
        std::int64_t *row = counts + a * m;
        for (std::size_t b = a; b < m; ++b) {
            std::int64_t shared = 0;
            for (std::size_t w = 0; w < block_words; ++w)
                shared += __builtin_popcountll(bits[w * m + a] & bits[w * m + b]);
            row[b] += shared;
        }
    }
    std::size_t present_cells = 0;
    for (std::size_t k = 0; k < block_words * m; ++k)
        present_cells += static_cast<std::size_t>(__builtin_popcountll(bits[k]));
    return present_cells;
}

// The mean number of codes present per line.
double mean_present(ConstMatrixView lines) {
    std::size_t present = 0;
    for (std::size_t k = 0; k < lines.size(); ++k)
        present += is_present(lines.data[k]);
    return static_cast<double>(present) / static_cast<double>(lines.rows);
}

bool bits_are_cheaper(std::size_t m, double present_per_line) {
    const double walk = block_lines * (present_per_line * (present_per_line + 1.0) / 2.0 + walk_line_cost);
    const double bits = static_cast<double>(m) * static_cast<double>(m + 1) / 2.0 * bits_pair_cost;
    return bits < walk;
}

// The lower triangle is the upper one mirrored, in tiles so that the column-wise writes stay in cache.
void mirror_upper_triangle(std::int64_t *counts, std::size_t m) {
    constexpr std::size_t tile = 32;
    for (std::size_t a0 = 0; a0 < m; a0 += tile)
        for (std::size_t b0 = a0; b0 < m; b0 += tile)
            for (std::size_t a = a0; a < std::min(m, a0 + tile); ++a)
                for (std::size_t b = std::max(b0, a + 1); b < std::min(m, b0 + tile); ++b)
                    counts[b * m + a] = counts[a * m + b];
}

// Calls nested(sub, parent, containment) for every nesting pair, by sub then parent, then duplicate(i, j)
// for every duplicate pair, by i then j.
template <typename Nested, typename Duplicate>
void visit_candidates(const std::int64_t *counts, std::size_t m, NestingRules rules, Nested &&nested,
                      Duplicate &&duplicate) {
    // The diagonal, read once: every test below needs the lines of the other code too.
    std::vector<std::int64_t> lines(m);
    for (std::size_t i = 0; i < m; ++i)
        lines[i] = counts[i * m + i];

    for (std::size_t sub = 0; sub < m; ++sub) {
        if (lines[sub] == 0 || lines[sub] < rules.min_rows)
            continue;
        const std::int64_t *shared = counts + sub * m;
        for (std::size_t parent = 0; parent < m; ++parent) {
            // A code never shared fails any threshold, which is positive: no division for it.
            if (parent == sub || shared[parent] == 0)
                continue;
            const double containment = static_cast<double>(shared[parent]) / static_cast<double>(lines[sub]);
            // A plain comparison: 19 of 20 lines meets 0.95 exactly, with no tolerance either way. Duplicates
            // fail the second test (the parent is on no more lines than the two share), so they are never
            // pairs.
            if (containment >= rules.threshold && lines[parent] > shared[parent])
                nested(sub, parent, containment);
        }
    }

    // Equal counts on both diagonals and on the shared entry mean the same lines. A code present on no
    // line is nobody's duplicate, not even of another code present on no line.
    for (std::size_t i = 0; i < m; ++i) {
        if (lines[i] == 0)
            continue;
        const std::int64_t *shared = counts + i * m;
        for (std::size_t j = i + 1; j < m; ++j)
            if (shared[j] == lines[i] && lines[j] == lines[i])
                duplicate(i, j);
    }
}

} // namespace

void check_nesting_arguments(double threshold, std::int32_t min_rows) {
    // Written so that a NaN threshold fails the test.
    if (!(threshold > 0.0 && threshold <= 1.0))
        throw std::invalid_argument("nesting_candidates: threshold must be in (0, 1]");
    if (min_rows < 0)
        throw std::invalid_argument("nesting_candidates: min_rows must be >= 0");
}

void count_cooccurrence(ConstMatrixView codes, std::int64_t *counts) {
    const std::size_t m = codes.cols;
    std::fill_n(counts, m * m, std::int64_t{0});
    if (m == 0)
        return;
    std::vector<std::uint32_t> codes_present(m); // of one line, for the walk
    std::vector<std::uint64_t> bits(block_words * m);
    // The first lines predict the density of the first block, and each block that of the next one.
    bool use_bits = codes.rows > 0 &&
                    bits_are_cheaper(m, mean_present({codes.data, std::min<std::size_t>(codes.rows, 16), m}));
    for (std::size_t first = 0; first < codes.rows; first += block_lines) {
        const ConstMatrixView block{codes.row(first), std::min(block_lines, codes.rows - first), m};
        std::size_t present;
        if (use_bits) {
            presence_bits(block, bits.data());
            present = count_bits(bits.data(), m, counts);
        } else {
            present = walk_pairs(block, codes_present.data(), counts);
        }
        use_bits = bits_are_cheaper(m, static_cast<double>(present) / static_cast<double>(block.rows));
    }
    mirror_upper_triangle(counts, m);
}

CandidateCounts count_candidates(const std::int64_t *counts, std::size_t m, NestingRules rules) {
    CandidateCounts found{0, 0};
    visit_candidates(
        counts, m, rules, [&](std::size_t, std::size_t, double) { ++found.pairs; },
        [&](std::size_t, std::size_t) { ++found.duplicates; });
    return found;
}

void list_candidates(const std::int64_t *counts, std::size_t m, NestingRules rules, std::int64_t *pairs,
                     double *containment, std::int64_t *duplicates) {
    visit_candidates(
        counts, m, rules,
        [&](std::size_t sub, std::size_t parent, double ratio) {
            *pairs++ = static_cast<std::int64_t>(sub);
            *pairs++ = static_cast<std::int64_t>(parent);
            *containment++ = ratio;
        },
        [&](std::size_t i, std::size_t j) {
            *duplicates++ = static_cast<std::int64_t>(i);
            *duplicates++ = static_cast<std::int64_t>(j);
        });
}

} // namespace lumo
