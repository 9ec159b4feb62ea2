#include "accumulation/accumulation.hpp"
#include "numerics/simd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <type_traits>

namespace lumo {

namespace {

template <typename T> inline double value_at(const std::byte *p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return static_cast<double>(v);
}

template <> inline double value_at<bool>(const std::byte *p) {
    return static_cast<double>(std::to_integer<std::uint8_t>(*p) != 0);
}

// Lines are read a block at a time, column by column (one dispatch on a column's kind per block): a block
// of their values, or of their presence bits, stays in the fastest caches.
constexpr std::int64_t block_lines = 128;

// Calls f(p, value) for the `count` lines from place `first` on, with that line's value in the column.
template <typename F>
void for_each_value(const CodeColumn &column, std::span<const std::int64_t> order, std::int64_t first,
                    std::int64_t count, F f) {
    auto run = [&](auto tag) {
        using T = decltype(tag);
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t row = order.empty() ? first + p : order[first + p];
            f(p, value_at<T>(column.data + row * column.stride));
        }
    };
    switch (column.kind) {
    case ValueKind::boolean:
        run(bool{});
        break;
    case ValueKind::i8:
        run(std::int8_t{});
        break;
    case ValueKind::i16:
        run(std::int16_t{});
        break;
    case ValueKind::i32:
        run(std::int32_t{});
        break;
    case ValueKind::i64:
        run(std::int64_t{});
        break;
    case ValueKind::u8:
        run(std::uint8_t{});
        break;
    case ValueKind::u16:
        run(std::uint16_t{});
        break;
    case ValueKind::u32:
        run(std::uint32_t{});
        break;
    case ValueKind::u64:
        run(std::uint64_t{});
        break;
    case ValueKind::f32:
        run(float{});
        break;
    case ValueKind::f64:
        run(double{});
        break;
    }
}

// Pair (a, b), a < b, stands at triangle[b] + a in the column-wise upper-triangle order of every
// connection vector: by b, then a.
std::vector<std::int64_t> triangle_starts(std::size_t codes) {
    std::vector<std::int64_t> triangle(codes, 0);
    for (std::size_t b = 1; b < codes; ++b)
        triangle[b] = static_cast<std::int64_t>(b * (b - 1) / 2);
    return triangle;
}

// ---------------------------------------------------------------------------------------------------
// The presence models, on bit masks: a line is the set of its codes, `words` 64-bit words with bit a%64 of
// word a/64 for code a.

template <typename F> inline void for_each_bit(const std::uint64_t *mask, std::size_t words, F f) {
    for (std::size_t w = 0; w < words; ++w)
        for (std::uint64_t m = mask[w]; m != 0; m &= m - 1)
            f(static_cast<std::int32_t>(w * 64 + static_cast<std::size_t>(std::countr_zero(m))));
}

// The codes present in the current window of a conversation: how many of the window's lines carry each,
// the set of those with a count above 0, and the window's lines (a ring of the last `length` masks) so that
// the oldest can leave; with length 0 (the whole conversation so far) no line ever leaves.
class PresenceWindow {
public:
    PresenceWindow(std::size_t codes, std::size_t words, std::int64_t length)
        : count_(codes, 0), present_(words, 0), words_(words), length_(length),
          ring_(static_cast<std::size_t>(length) * words, 0) {}

    void clear() {
        std::fill(count_.begin(), count_.end(), 0);
        std::fill(present_.begin(), present_.end(), 0);
        held_ = next_ = 0;
    }

    void push(const std::uint64_t *line) {
        if (length_ > 0) {
            std::uint64_t *slot = ring_.data() + static_cast<std::size_t>(next_) * words_;
            if (held_ == length_)
                for_each_bit(slot, words_, [&](std::int32_t a) {
                    if (--count_[a] == 0)
                        present_[a / 64] &= ~(std::uint64_t{1} << (a % 64));
                });
            else
                ++held_;
            std::copy(line, line + words_, slot);
            next_ = next_ + 1 == length_ ? 0 : next_ + 1;
        }
        for_each_bit(line, words_, [&](std::int32_t a) {
            if (count_[a]++ == 0)
                present_[a / 64] |= std::uint64_t{1} << (a % 64);
        });
    }

    const std::uint64_t *present() const { return present_.data(); }

private:
    std::vector<std::int64_t> count_;
    std::vector<std::uint64_t> present_;
    std::size_t words_;
    std::int64_t length_;
    std::vector<std::uint64_t> ring_;
    std::int64_t held_ = 0, next_ = 0;
};

// Transposes a 64 × 64 bit matrix in place: bit j of word i becomes bit i of word j (the recursive block
// swaps of Hacker's Delight, 7-3).
void transpose64(std::uint64_t *a) {
    std::uint64_t m = 0x00000000FFFFFFFFULL;
    for (int j = 32; j != 0; j >>= 1, m ^= m << j)
        for (int k = 0; k < 64; k = (k + j + 1) & ~j) {
            const std::uint64_t t = (a[k] >> j ^ a[k + j]) & m;
            a[k] ^= t << j;
            a[k + j] ^= t;
        }
}

// Each pair of the used codes (ascending) adds to row the number of lines of a batch whose window holds
// both codes (the bits of p, one word per code, one bit per line), less those whose line carries neither
// (the bits of q, when given). Compiled for x86-64-v3 too, where popcount is one instruction; integers
// throughout, so every version counts alike.
LUMO_KERNEL_CLONES void add_batch_pairs(const std::uint64_t *p, const std::uint64_t *q,
                                        const std::int32_t *used, std::size_t n_used,
                                        const std::int64_t *triangle, double *row) noexcept {
    for (std::size_t x = 1; x < n_used; ++x) {
        const std::int32_t b = used[x];
        const std::uint64_t pb = p[b], qb = q != nullptr ? q[b] : 0;
        double *pairs = row + triangle[b];
        for (std::size_t y = 0; y < x; ++y) {
            const std::int32_t a = used[y];
            int both = std::popcount(p[a] & pb);
            if (q != nullptr)
                both -= std::popcount(q[a] & qb);
            pairs[a] += static_cast<double>(both);
        }
    }
}

// The presence models' sums of one keying. Each key gathers the masks of its lines in batches of 64: the
// codes present in the line's window, and for the context model those present in the window but not on the
// line (window only). A pair's count over a batch is the number of its lines whose window holds both codes
// less, for the context model, those whose window holds both but whose line carries neither; transposed to
// one word per code and one bit per line, each is a popcount of two words. Whole numbers: exact.
class PresenceSums {
public:
    PresenceSums(const Keying &keying, std::size_t codes, std::size_t words, bool context,
                 const std::int64_t *triangle)
        : keying_(keying), codes_(codes), words_(words), context_(context), triangle_(triangle),
          present_(static_cast<std::size_t>(keying.keys) * 64 * words, 0),
          window_only_(context ? present_.size() : 0, 0), filled_(static_cast<std::size_t>(keying.keys), 0),
          by_code_(64 * words), only_by_code_(context ? 64 * words : 0), used_(codes) {}

    void add(std::int64_t key, const std::uint64_t *present, const std::uint64_t *line) {
        const std::size_t at = (static_cast<std::size_t>(key) * 64 + filled_[key]) * words_;
        std::copy(present, present + words_, present_.data() + at);
        if (context_)
            for (std::size_t w = 0; w < words_; ++w)
                window_only_[at + w] = present[w] & ~line[w];
        if (++filled_[key] == 64)
            flush(key);
    }

    void flush_all() {
        for (std::int64_t key = 0; key < keying_.keys; ++key)
            if (filled_[key] > 0)
                flush(key);
    }

private:
    // The batch's masks, one per line, as one word per code with one bit per line.
    void by_code(const std::uint64_t *lines, std::uint64_t *codes_out) {
        std::uint64_t square[64];
        for (std::size_t w = 0; w < words_; ++w) {
            for (std::size_t i = 0; i < 64; ++i)
                square[i] = lines[i * words_ + w];
            transpose64(square);
            std::copy(square, square + 64, codes_out + 64 * w);
        }
    }

    void flush(std::int64_t key) {
        const std::size_t at = static_cast<std::size_t>(key) * 64 * words_;
        // Lines beyond the batch's last hold no code: their bits stay 0.
        std::fill(present_.begin() + static_cast<std::ptrdiff_t>(at + filled_[key] * words_),
                  present_.begin() + static_cast<std::ptrdiff_t>(at + 64 * words_), 0);
        by_code(present_.data() + at, by_code_.data());
        if (context_) {
            std::fill(window_only_.begin() + static_cast<std::ptrdiff_t>(at + filled_[key] * words_),
                      window_only_.begin() + static_cast<std::ptrdiff_t>(at + 64 * words_), 0);
            by_code(window_only_.data() + at, only_by_code_.data());
        }
        std::size_t used = 0;
        for (std::size_t a = 0; a < codes_; ++a) { // the codes present in some window of the batch
            used_[used] = static_cast<std::int32_t>(a);
            used += by_code_[a] != 0;
        }
        double *row = keying_.counts + static_cast<std::size_t>(key) * (codes_ * (codes_ - 1) / 2);
        add_batch_pairs(by_code_.data(), context_ ? only_by_code_.data() : nullptr, used_.data(), used,
                        triangle_, row);
        filled_[key] = 0;
    }

    const Keying &keying_;
    std::size_t codes_, words_;
    bool context_;
    const std::int64_t *triangle_;
    std::vector<std::uint64_t> present_, window_only_; // keys × 64 lines × words
    std::vector<std::uint8_t> filled_;
    std::vector<std::uint64_t> by_code_, only_by_code_;
    std::vector<std::int32_t> used_;
};

void accumulate_presence(const AccumulationTask &task) {
    const std::size_t codes = task.columns.size(), words = (codes + 63) / 64;
    const std::vector<std::int64_t> triangle = triangle_starts(codes);
    PresenceWindow window(codes, words, task.window);
    std::vector<PresenceSums> sums;
    for (const Keying &k : task.keyings)
        sums.emplace_back(k, codes, words, task.model == Model::context, triangle.data());

    std::vector<std::uint64_t> block(static_cast<std::size_t>(block_lines) * words);
    std::size_t conversation = 0;
    for (std::int64_t first = 0; first < task.lines; first += block_lines) {
        const std::int64_t count = std::min(block_lines, task.lines - first);
        std::fill(block.begin(), block.end(), 0);
        for (std::size_t j = 0; j < codes; ++j) {
            const std::size_t w = j / 64, bit = j % 64;
            for_each_value(task.columns[j], task.order, first, count, [&](std::int64_t p, double v) {
                block[static_cast<std::size_t>(p) * words + w] |= static_cast<std::uint64_t>(v > 0) << bit;
            });
        }
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t place = first + p;
            if (conversation < task.conversation_starts.size() &&
                place == task.conversation_starts[conversation]) {
                ++conversation; // a new conversation: an empty window
                window.clear();
            }
            const std::uint64_t *line = block.data() + static_cast<std::size_t>(p) * words;
            window.push(line);
            for (std::size_t k = 0; k < sums.size(); ++k) {
                const Keying &keying = task.keyings[k];
                const std::int64_t key = keying.key[place];
                sums[k].add(key, window.present(), line);
                std::int64_t *lines = keying.code_lines + static_cast<std::size_t>(key) * codes;
                for_each_bit(line, words, [&](std::int32_t a) { ++lines[a]; });
            }
        }
    }
    for (PresenceSums &s : sums)
        s.flush_all();
}

// ---------------------------------------------------------------------------------------------------
// The line model, on each line's present codes with their values.

struct Present {
    std::int32_t code;
    double value;
};

// The lines of the current window with their code values, oldest first, for re-reading.
class ValueWindow {
public:
    ValueWindow(std::size_t codes, std::int64_t length)
        : ring_(static_cast<std::size_t>(length) * codes), ring_size_(static_cast<std::size_t>(length), 0),
          length_(length), codes_(codes) {}

    void clear() { held_ = next_ = 0; }

    void push(std::span<const Present> line) {
        std::copy(line.begin(), line.end(), ring_.data() + static_cast<std::size_t>(next_) * codes_);
        ring_size_[next_] = static_cast<std::int32_t>(line.size());
        next_ = next_ + 1 == length_ ? 0 : next_ + 1;
        held_ = std::min(held_ + 1, length_);
    }

    std::int64_t held() const { return held_; }

    // The k-th line of the window, 0 the oldest.
    std::span<const Present> line(std::int64_t k) const {
        std::int64_t slot = next_ - held_ + k;
        if (slot < 0)
            slot += length_;
        return {ring_.data() + static_cast<std::size_t>(slot) * codes_,
                static_cast<std::size_t>(ring_size_[slot])};
    }

private:
    std::vector<Present> ring_;
    std::vector<std::int32_t> ring_size_;
    std::int64_t length_;
    std::size_t codes_;
    std::int64_t held_ = 0, next_ = 0;
};

struct Added {
    std::int64_t pair;
    double amount;
};

// The products of one line's code values (its codes ascending), times a weight.
void line_products(std::span<const Present> line, double weight, const std::int64_t *triangle,
                   std::vector<Added> &added) {
    for (std::size_t x = 1; x < line.size(); ++x)
        for (std::size_t y = 0; y < x; ++y)
            added.push_back(
                {triangle[line[x].code] + line[y].code, weight * (line[x].value * line[y].value)});
}

void accumulate_products(const AccumulationTask &task) {
    const std::size_t codes = task.columns.size(), connections = codes * (codes - 1) / 2;
    const std::vector<std::int64_t> triangle = triangle_starts(codes);
    ValueWindow window(task.window > 0 ? codes : 0, task.window);
    // Over the whole conversation so far: the running sum of every line's weighted products (a line's
    // weight, its place in the conversation counted from 1 with linear weights, never changes).
    std::vector<double> running(task.window == 0 ? connections : 0, 0.0);
    std::vector<std::uint8_t> running_used(running.size(), 0);
    std::vector<std::int64_t> touched;

    std::vector<double> block(static_cast<std::size_t>(block_lines) * codes);
    std::vector<Present> line_buffer(codes);
    std::vector<Added> added, own;
    std::size_t conversation = 0;
    std::int64_t conversation_start = 0;
    for (std::int64_t first = 0; first < task.lines; first += block_lines) {
        const std::int64_t count = std::min(block_lines, task.lines - first);
        for (std::size_t j = 0; j < codes; ++j)
            for_each_value(task.columns[j], task.order, first, count, [&](std::int64_t p, double v) {
                block[static_cast<std::size_t>(p) * codes + j] = v;
            });
        for (std::int64_t p = 0; p < count; ++p) {
            const std::int64_t place = first + p;
            if (conversation < task.conversation_starts.size() &&
                place == task.conversation_starts[conversation]) {
                ++conversation; // a new conversation: an empty window
                conversation_start = place;
                window.clear();
                for (std::int64_t l : touched) {
                    running[l] = 0.0;
                    running_used[l] = 0;
                }
                touched.clear();
            }
            // The line's codes, ascending; a present code is kept by moving past it, without a branch on
            // values that come in no pattern.
            const double *v = block.data() + static_cast<std::size_t>(p) * codes;
            std::size_t held = 0;
            for (std::size_t a = 0; a < codes; ++a) {
                line_buffer[held] = {static_cast<std::int32_t>(a), v[a]};
                held += v[a] > 0;
            }
            const std::span<const Present> line(line_buffer.data(), held);
            added.clear();
            if (task.window == 0) {
                own.clear();
                line_products(line, task.linear ? static_cast<double>(place - conversation_start + 1) : 1.0,
                              triangle.data(), own);
                for (const Added &a : own) {
                    running[a.pair] += a.amount;
                    if (!running_used[a.pair]) {
                        running_used[a.pair] = 1;
                        touched.push_back(a.pair);
                    }
                }
                for (std::int64_t l : touched)
                    added.push_back({l, running[l]});
            } else {
                window.push(line);
                for (std::int64_t k = 0; k < window.held(); ++k) // oldest first; linear weights 1 ... held
                    line_products(window.line(k), task.linear ? static_cast<double>(k + 1) : 1.0,
                                  triangle.data(), added);
            }
            for (const Keying &keying : task.keyings) {
                const std::int64_t key = keying.key[place];
                double *row = keying.counts + static_cast<std::size_t>(key) * connections;
                for (const Added &a : added)
                    row[a.pair] += a.amount;
                std::int64_t *lines = keying.code_lines + static_cast<std::size_t>(key) * codes;
                for (const Present &c : line)
                    ++lines[c.code];
            }
        }
    }
}

} // namespace

CodeColumnFaults find_code_faults(const CodeColumn &column, std::int64_t rows) {
    CodeColumnFaults found;
    auto scan = [&](auto tag) {
        using T = decltype(tag);
        for (std::int64_t r = 0; r < rows; ++r) {
            T v;
            std::memcpy(&v, column.data + r * column.stride, sizeof v);
            if constexpr (std::is_floating_point_v<T>) {
                if (std::isnan(v)) {
                    if (found.missing < 0)
                        found.missing = r;
                } else if (std::isinf(v)) {
                    if (found.infinite < 0)
                        found.infinite = r;
                } else if (v < 0 && found.negative < 0) {
                    found.negative = r;
                }
            } else if constexpr (std::is_signed_v<T>) {
                if (v < 0 && found.negative < 0)
                    found.negative = r;
            }
        }
    };
    switch (column.kind) {
    case ValueKind::i8:
        scan(std::int8_t{});
        break;
    case ValueKind::i16:
        scan(std::int16_t{});
        break;
    case ValueKind::i32:
        scan(std::int32_t{});
        break;
    case ValueKind::i64:
        scan(std::int64_t{});
        break;
    case ValueKind::f32:
        scan(float{});
        break;
    case ValueKind::f64:
        scan(double{});
        break;
    default:
        break; // bools and unsigned integers are never missing, infinite or negative
    }
    return found;
}

void accumulate_lines(const AccumulationTask &task) {
    if (task.model == Model::line)
        accumulate_products(task);
    else
        accumulate_presence(task);
}

} // namespace lumo
