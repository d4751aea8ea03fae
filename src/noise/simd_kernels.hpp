// The per-instruction-set entry points behind simd.hpp. Each namespace is
// compiled in its own file with its own instruction set (simd_baseline.cpp,
// simd_avx2.cpp, simd_avx512.cpp); only simd.cpp calls them, after checking
// that the processor runs that set.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define VEXLUME_DECLARE_SIMD_KERNELS(isa)                                                    \
    namespace vexlume::isa {                                                                 \
    void chacha12_blocks(const uint32_t key[8], uint64_t stream, uint64_t counter,           \
                         size_t blocks, uint32_t* out);                                      \
    void vacuum_words(const uint32_t key[2], uint32_t mask, uint64_t row, size_t n,          \
                      uint32_t* out);                                                        \
    void vacuum_phasors(const uint32_t key[2], uint32_t mask, uint64_t row, size_t n,        \
                        double* re, double* im);                                             \
    void vacuum_phasor_rows(const uint32_t key[2], uint32_t mask, uint64_t first_row,        \
                            size_t rows, size_t n, double* re, double* im);                  \
    void vacuum_phasor_part(const uint32_t key[2], uint32_t mask, uint64_t row, size_t first, \
                            size_t n, double* re, double* im);                               \
    void unit_phasors(const uint32_t* draws, size_t n, double* re, double* im);              \
    void vacuum_field(const uint32_t key[2], uint32_t mask, uint64_t row, size_t n,          \
                      const double* w, double per_step, double constant, double* out);       \
    void shot_noise_amplitudes(const double* w, size_t n, double dw, double* out);           \
    void vacuum_filtered_rows(const uint32_t key[2], uint32_t mask, uint64_t first_row,      \
                              size_t rows, size_t n, const double* b, const double* m,       \
                              const double* const* s, double* out, double* sums);            \
    }

// (Left defined: the native tests declare their model of the widest level
// with it.)
VEXLUME_DECLARE_SIMD_KERNELS(simd_baseline)
VEXLUME_DECLARE_SIMD_KERNELS(simd_avx2)
VEXLUME_DECLARE_SIMD_KERNELS(simd_avx512)
// AVX-512 with the phasor table in registers rather than gathered (simd.cpp).
VEXLUME_DECLARE_SIMD_KERNELS(simd_octant_avx512)
