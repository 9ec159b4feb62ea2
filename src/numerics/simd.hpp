// Four doubles handled as one value by GCC's generic vector extension: one AVX register in the x86-64-v3
// clones of a kernel, two SSE2 registers in the baseline build. Arithmetic on it works lane by lane and
// rounds exactly as on single doubles, so vectorising across independent columns or points never changes a
// result, and a kernel written with it gives the same numbers on every machine.
//
// Kernels compiled once per instruction set (target_clones) are noexcept and allocate nothing: with GCC 12
// an exception leaving such a function ends the process instead of reaching its caller, so their callers
// check the arguments and provide the storage. Their helpers are forced inline, since a helper left out of
// line would be compiled for the baseline instruction set only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <emmintrin.h>
#endif

// On x86-64 every kernel is compiled twice, for x86-64-v3 (AVX2) and for the baseline, and the loader picks
// one per machine; elsewhere it is compiled once, for the baseline. Both give the same lane order and the
// same numbers.
//
// clang checks the calling convention of every call in a clone before it inlines anything: a double4
// passed to or returned from a helper compiled without AVX is an error in the AVX clone, even when the
// helper is always inlined. A kernel whose own code makes such calls therefore keeps that code in an
// always-inline function with no vectors in its signature (there the helpers and their caller agree), and
// the clone only forwards to it. clang does not clone function templates either, so a templated kernel is
// cloned as plain forwarders that call its instantiations. And clang may leave undefined a constructor that
// only a clone calls, even through an inlined body (it settles which constructors stand for which before it
// emits the clones): code that a clone runs builds its objects as aggregates, with braces, which calls no
// constructor, and stays clear of std::pair (libc++'s std::copy_n makes one of its iterators).
// nm --undefined-only on the objects shows any constructor that slips through.
#if defined(__x86_64__)
#define LUMO_KERNEL_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define LUMO_KERNEL_CLONES
#endif

// A loop of a few iterations at most, left as it stands: clang would otherwise vectorise and unroll it,
// and the checks that choose between its versions then cost more than the loop (GCC leaves such loops
// alone by itself).
#if defined(__clang__)
#define LUMO_SHORT_LOOP _Pragma("clang loop vectorize(disable) interleave(disable) unroll(disable)")
#else
#define LUMO_SHORT_LOOP
#endif

namespace lumo {

using double4 = double __attribute__((vector_size(4 * sizeof(double))));
using mask4 = std::int64_t __attribute__((vector_size(4 * sizeof(std::int64_t)))); // all ones where true

// Unaligned loads and stores of V = double4 or plain double, so that one template serves whole vectors and
// the values left over.
template <typename V> [[gnu::always_inline]] inline V load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V> [[gnu::always_inline]] inline void store(double *p, V v) {
    std::memcpy(p, &v, sizeof v);
}

// Stores v at p (16-byte aligned) without bringing the line into the caches: a non-temporal store, for
// results written in whole cache lines and not read again soon, which then need not be read from memory
// before they are written. A kernel that streams ends with stream_fence(), which orders these stores
// before anything that follows. Other architectures store as usual.
[[gnu::always_inline]] inline void stream(double *p, double4 v) {
#if defined(__x86_64__)
    __m128d low, high;
    std::memcpy(&low, &v, sizeof low);
    std::memcpy(&high, reinterpret_cast<const char *>(&v) + sizeof low, sizeof high);
    _mm_stream_pd(p, low);
    _mm_stream_pd(p + 2, high);
#else
    store(p, v);
#endif
}

[[gnu::always_inline]] inline void stream_fence() {
#if defined(__x86_64__)
    _mm_sfence();
#endif
}

[[gnu::always_inline]] inline double4 broadcast4(double s) { return double4{s, s, s, s}; }

// v where the mask is set, +0.0 (all bits clear) elsewhere.
[[gnu::always_inline]] inline double4 keep_where(double4 v, mask4 m) {
    return reinterpret_cast<double4>(reinterpret_cast<mask4>(v) & m);
}

[[gnu::always_inline]] inline mask4 not_nan(double4 v) { return v == v; }

// The four lanes added in one fixed order.
[[gnu::always_inline]] inline double lane_total(double4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

// The sum over i < n of term(V, i), with term giving one V = double4 of terms or one double: two vectors of
// partial sums, and the values left over, combined in one fixed order, so the loop vectorises and every
// build adds in the same order.
template <typename Term> [[gnu::always_inline]] inline double lane_sum(std::size_t n, Term term) {
    double4 first{}, second{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        first += term(double4{}, i);
        second += term(double4{}, i + 4);
    }
    double rest = 0.0;
    for (; i < n; ++i)
        rest += term(0.0, i);
    return (lane_total(first) + lane_total(second)) + rest;
}

// The dot product of a[0, n) and b[0, n), added as lane_sum adds.
[[gnu::always_inline]] inline double lane_dot(const double *a, const double *b, std::size_t n) {
    return lane_sum(
        n, [&](auto v, std::size_t i) { return load<decltype(v)>(a + i) * load<decltype(v)>(b + i); });
}

// Two sums of lane_sum's kind in one pass: terms(V, i) gives both terms of i as a Pair<V>, and each sum is
// added in exactly the order lane_sum would add it alone. (An aggregate, not std::pair, whose constructor
// clang may leave undefined in a clone.)
template <typename V> struct Pair {
    V first, second;
};

template <typename Terms>
[[gnu::always_inline]] inline Pair<double> lane_sum_pair(std::size_t n, Terms terms) {
    double4 a0{}, a1{}, b0{}, b1{};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const auto [a_low, b_low] = terms(double4{}, i);
        const auto [a_high, b_high] = terms(double4{}, i + 4);
        a0 += a_low;
        b0 += b_low;
        a1 += a_high;
        b1 += b_high;
    }
    double a_rest = 0.0, b_rest = 0.0;
    for (; i < n; ++i) {
        const auto [a, b] = terms(0.0, i);
        a_rest += a;
        b_rest += b;
    }
    return {(lane_total(a0) + lane_total(a1)) + a_rest, (lane_total(b0) + lane_total(b1)) + b_rest};
}

} // namespace lumo
