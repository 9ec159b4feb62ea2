// lumo_networks._kernels: the package's native kernels, a private extension module beside the core. Its
// functions check every argument that could make them read or write out of bounds, since they take the
// package's own arrays and trust none of them.
#include "accumulation/accumulation.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using AnyColumn = nb::ndarray<nb::ndim<1>, nb::device::cpu, nb::ro>;
using Int64Array = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Bit width and type code together pick the kind; j only names the column in the error. Vector
// elements (more than one lane), 16-bit floats and every other dtype without a matching kind end
// in the throw, which nanobind raises in Python as a ValueError.
lumo::ValueKind kind_of(const nb::dlpack::dtype &t, std::size_t j) {
    using K = lumo::ValueKind;
    const auto code = static_cast<nb::dlpack::dtype_code>(t.code);
    if (t.lanes == 1) {
        if (code == nb::dlpack::dtype_code::Bool && t.bits == 8)
            return K::boolean;
        // An integer width with no case leaves the switch without returning, fails the remaining
        // tests and so reaches the throw.
        if (code == nb::dlpack::dtype_code::Int)
            switch (t.bits) {
            case 8:
                return K::i8;
            case 16:
                return K::i16;
            case 32:
                return K::i32;
            case 64:
                return K::i64;
            }
        if (code == nb::dlpack::dtype_code::UInt)
            switch (t.bits) {
            case 8:
                return K::u8;
            case 16:
                return K::u16;
            case 32:
                return K::u32;
            case 64:
                return K::u64;
            }
        if (code == nb::dlpack::dtype_code::Float && (t.bits == 32 || t.bits == 64))
            return t.bits == 32 ? K::f32 : K::f64;
    }
    throw std::invalid_argument("code column " + std::to_string(j) +
                                ": a code column holds bools, integers or floats of 32 or 64 bits");
}

// Describes each array in place without copying its values, so the arrays must outlive the result.
// The first column sets rows (0 when there are no columns) and every other column must match it,
// because the kernels read the same row count from each.
std::vector<lumo::CodeColumn> code_columns(const std::vector<AnyColumn> &columns, std::int64_t &rows) {
    std::vector<lumo::CodeColumn> out;
    rows = columns.empty() ? 0 : static_cast<std::int64_t>(columns[0].shape(0));
    for (std::size_t j = 0; j < columns.size(); ++j) {
        const AnyColumn &c = columns[j];
        if (static_cast<std::int64_t>(c.shape(0)) != rows)
            throw std::invalid_argument("the code columns differ in length");
        // nanobind counts strides in elements while CodeColumn wants bytes: a view of every third
        // value of an int32 array has stride 3, which becomes 3 * 4 = 12. A reversed view gives a
        // negative step, hence the signed type.
        const std::int64_t item = c.dtype().bits / 8;
        out.push_back({static_cast<const std::byte *>(c.data()), c.stride(0) * item, kind_of(c.dtype(), j)});
    }
    return out;
}

lumo::Model model_of(const std::string &name) {
    if (name == "context")
        return lumo::Model::context;
    if (name == "window")
        return lumo::Model::window;
    if (name == "line")
        return lumo::Model::line;
    throw std::invalid_argument("model must be 'context', 'window' or 'line'");
}

// An empty order passes, since the kernel then reads row p at place p. Otherwise, as many entries
// as rows, all in range and none repeated, means that each row is read exactly once.
void check_places(const Int64Array &order, std::int64_t rows) {
    if (order.shape(0) == 0)
        return;
    if (static_cast<std::int64_t>(order.shape(0)) != rows)
        throw std::invalid_argument("order must hold one row for every line");
    std::vector<std::uint8_t> seen(static_cast<std::size_t>(rows), 0);
    for (std::int64_t p = 0; p < rows; ++p) {
        const std::int64_t r = order(p);
        // The range tests must come before seen[r], which they keep inside the vector. With 3 rows
        // and order 0, 2, 2, the last entry finds seen[2] already 1 and is refused.
        if (r < 0 || r >= rows || seen[r]++)
            throw std::invalid_argument("order must be a permutation of the rows");
    }
}

// The kernel walks the places once and compares each with the next start only, so a repeated or
// falling start would never match and would hold up all those after it. A start at 0 is required
// as soon as there are lines.
void check_starts(const Int64Array &starts, std::int64_t rows) {
    const std::int64_t n = static_cast<std::int64_t>(starts.shape(0));
    if (rows > 0 && (n == 0 || starts(0) != 0))
        throw std::invalid_argument("conversation_starts must begin with 0");
    for (std::int64_t s = 1; s < n; ++s)
        if (starts(s) <= starts(s - 1) || starts(s) >= rows)
            throw std::invalid_argument("conversation_starts must rise strictly and stay below the lines");
}

// The trailing () zeroes the buffer, as the kernel needs because it only adds to it. The capsule
// owns the buffer and frees it once no array refers to it any more.
template <typename T> nb::ndarray<nb::numpy, T, nb::ndim<2>> zeros(std::size_t rows, std::size_t cols) {
    T *data = new T[rows * cols]();
    nb::capsule owner(data, [](void *p) noexcept { delete[] static_cast<T *>(p); });
    return nb::ndarray<nb::numpy, T, nb::ndim<2>>(data, {rows, cols}, owner);
}

using Sums = std::tuple<nb::ndarray<nb::numpy, double, nb::ndim<2>>,
                        nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>>;

// Checks the arguments, allocates one zeroed pair of arrays per keying and lets the kernel add
// into them through raw pointers. The kernel repeats none of these checks, so a new argument that
// ends up as an index or a size has to be checked here.
std::vector<Sums> accumulate(const std::vector<AnyColumn> &columns, const Int64Array &order,
                             const Int64Array &conversation_starts, const std::vector<Int64Array> &keys,
                             const std::vector<std::int64_t> &key_counts, std::int64_t window,
                             const std::string &model, bool linear) {
    std::int64_t rows = 0;
    const std::vector<lumo::CodeColumn> code_cols = code_columns(columns, rows);
    // 46341 is the largest n whose n * (n - 1) fits a signed 32-bit integer: 46341 * 46340 =
    // 2147441940, just under 2147483647. Fewer than 2 codes form no pair.
    if (code_cols.size() < 2 || code_cols.size() > 46341)
        throw std::invalid_argument("a network needs from 2 to 46341 codes");
    check_places(order, rows);
    check_starts(conversation_starts, rows);
    if (window < 0)
        throw std::invalid_argument("window must be 0 (the whole conversation) or more");
    if (keys.size() != key_counts.size())
        throw std::invalid_argument("keys and key_counts differ in length");
    const std::size_t codes = code_cols.size(), connections = codes * (codes - 1) / 2;

    std::vector<Sums> sums;
    std::vector<lumo::Keying> keyings;
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (static_cast<std::int64_t>(keys[k].shape(0)) != rows || key_counts[k] < 0)
            throw std::invalid_argument("every keying needs one key per line");
        // The kernel uses a key directly as the row number of both result arrays, so one outside
        // the range would write beyond them.
        for (std::int64_t p = 0; p < rows; ++p)
            if (keys[k](p) < 0 || keys[k](p) >= key_counts[k])
                throw std::invalid_argument("a key lies outside 0 ... key_counts - 1");
        const std::size_t n = static_cast<std::size_t>(key_counts[k]);
        sums.emplace_back(zeros<double>(n, connections), zeros<std::int64_t>(n, codes));
        // These pointers lead to the heap buffers, not into the tuples, so they stay valid when
        // sums grows and moves its elements.
        keyings.push_back({keys[k].data(), key_counts[k], std::get<0>(sums.back()).data(),
                           std::get<1>(sums.back()).data()});
    }
    // The fields are filled by position, in the order AccumulationTask declares them. The task
    // only views code_cols, keyings and the argument arrays, which therefore have to live until
    // the kernel returns. Only the line model reads linear.
    const lumo::AccumulationTask task{code_cols,
                                      rows,
                                      {order.data(), order.shape(0)},
                                      {conversation_starts.data(), conversation_starts.shape(0)},
                                      window,
                                      model_of(model),
                                      linear,
                                      keyings};
    lumo::accumulate_lines(task);
    return sums;
}

// The positions returned are table rows, not places in conversation order. Columns of unequal
// length are refused here too, and no columns give an empty list.
std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>>
find_code_faults(const std::vector<AnyColumn> &columns) {
    std::int64_t rows = 0;
    const std::vector<lumo::CodeColumn> code_cols = code_columns(columns, rows);
    std::vector<std::tuple<std::int64_t, std::int64_t, std::int64_t>> out;
    for (const lumo::CodeColumn &c : code_cols) {
        const lumo::CodeColumnFaults f = lumo::find_code_faults(c, rows);
        out.emplace_back(f.missing, f.infinite, f.negative);
    }
    return out;
}

} // namespace

// The name given here must equal the extension's file name, since Python derives the init function
// it looks for from it.
NB_MODULE(_kernels, m) {
    m.doc() = "The native kernels of lumo_networks (private).";
    m.def("accumulate", &accumulate, "columns"_a, "order"_a, "conversation_starts"_a, "keys"_a,
          "key_counts"_a, "window"_a, "model"_a, "linear"_a,
          "The unit networks of coded lines in one pass: per keying, (counts keys x connections, code lines\n"
          "keys x codes). Lines in conversation order: place p is row order[p] (order empty: row p).");
    m.def("find_code_faults", &find_code_faults, "columns"_a,
          "Per code column, the first row with a missing, an infinite and a negative value (-1: none).");
}
