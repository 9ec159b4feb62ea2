// Four doubles side by side, as GCC's vector extension: the same source compiles to one AVX register in
// the x86-64-v3 clones of a kernel and to two SSE2 registers in the baseline build. Every operation is
// element-wise IEEE arithmetic, so each lane rounds exactly as the scalar expression would; vectorising
// across independent columns or points never changes a result.
//
// Kernels compiled once per instruction set (target_clones) are noexcept and allocate nothing: with GCC 12
// an exception leaving such a function ends the process instead of reaching its caller, so everything that
// can fail (allocation, argument checks) happens in the plain function that calls the kernel.
#pragma once

#include <cstdint>
#include <cstring>

namespace lumo {

typedef double double4 __attribute__((vector_size(32)));
typedef std::int64_t mask4 __attribute__((vector_size(32))); // all ones where a comparison holds

// The helpers are always inlined into the kernel that uses them, so the way a baseline build would pass
// a 32-byte vector between functions never arises; GCC's note about that calling convention is moot here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

inline __attribute__((always_inline)) double4 load4(const double *p) {
    double4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline __attribute__((always_inline)) void store4(double *p, double4 v) { std::memcpy(p, &v, sizeof v); }

inline __attribute__((always_inline)) double4 broadcast4(double s) { return double4{s, s, s, s}; }

// v where the mask is set, +0.0 (all bits clear) elsewhere.
inline __attribute__((always_inline)) double4 keep_where(double4 v, mask4 m) {
    return reinterpret_cast<double4>(reinterpret_cast<mask4>(v) & m);
}

inline __attribute__((always_inline)) mask4 not_nan(double4 v) { return v == v; }

#pragma GCC diagnostic pop

} // namespace lumo
