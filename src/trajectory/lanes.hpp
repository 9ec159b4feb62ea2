// Four doubles handled as one value by GCC's generic vector extension: one AVX register in the x86-64-v3
// builds of a kernel, two SSE2 registers in the default one. Arithmetic on it works lane by lane and rounds
// exactly as on single doubles, so a kernel written with it gives the same numbers on every machine.
#pragma once

#include <cstring>

namespace lumo {

using double4 = double __attribute__((vector_size(4 * sizeof(double))));

// Unaligned loads and stores of V = double4 or plain double, so that one template serves whole vectors and
// the values left over.
template <typename V> inline V load(const double *p) {
    V v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

template <typename V> inline void store(double *p, V v) { std::memcpy(p, &v, sizeof v); }

// The four lanes added in one fixed order.
inline double lane_total(double4 v) { return (v[0] + v[1]) + (v[2] + v[3]); }

} // namespace lumo
