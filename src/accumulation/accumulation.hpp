// The unit networks of a table of coded lines in one pass over its lines: every line linked to its window
// (the last lines of its conversation, itself included) under one of three models, and what it adds summed
// per key (a unit, or a unit and a time). The lines × connections matrix that a composition of the core's
// calls forms is never made: the working memory is the sums themselves and one window of present codes.
//
// No Python in here: the binding (bind_kernels.cpp) checks the arguments and provides the storage.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace lumo {

// How a code column stores its values; the kernel reads every kind in place, without a float64 copy.
enum class ValueKind : std::uint8_t { boolean, i8, i16, i32, i64, u8, u16, u32, u64, f32, f64 };

// One code column: its first value and the distance in bytes from one row's value to the next.
struct CodeColumn {
    const std::byte *data = nullptr;
    std::int64_t stride = 0;
    ValueKind kind = ValueKind::f64;
};

// Where a column first breaks the rules of a code value (row -1: nowhere): a missing value (NaN), an
// infinite one, a negative one.
struct CodeColumnFaults {
    std::int64_t missing = -1, infinite = -1, negative = -1;
};

CodeColumnFaults find_code_faults(const CodeColumn &column, std::int64_t rows);

enum class Model : std::uint8_t { context, window, line };

// The sums of one keying: for every line, its key (0 ... keys - 1); counts (keys × connections, zeroed by
// the caller) receives what the lines add, code_lines (keys × codes, zeroed) the number of lines that carry
// each code.
struct Keying {
    const std::int64_t *key = nullptr; // indexed by the line's place in conversation order
    std::int64_t keys = 0;
    double *counts = nullptr;
    std::int64_t *code_lines = nullptr;
};

struct AccumulationTask {
    std::span<const CodeColumn> columns;
    std::int64_t lines = 0;
    // Conversation order: place p holds table row order[p] (order empty: row p). Each conversation's lines
    // stand together, in time order, from conversation_starts[s] to conversation_starts[s + 1].
    std::span<const std::int64_t> order;
    std::span<const std::int64_t> conversation_starts;
    std::int64_t window = 1; // 0: the whole conversation so far
    Model model = Model::context;
    bool linear = false; // the line model's weights: the oldest line of a window 1, the newest its length
    std::span<const Keying> keyings;
};

// Allocates only its window and a few lists of a line's length (std::bad_alloc is the one exception it
// can throw); the caller has checked the task.
void accumulate_lines(const AccumulationTask &task);

} // namespace lumo
