// The noise kernels for AVX-512 with the phasor table read by register
// permutes instead of gathers, for processors whose gathers are slow (AMD's).
// The same bits as simd_avx512.cpp. Only reached through the dispatch in
// simd.cpp.
#define VEXLUME_LEVEL_NAMESPACE simd_octant_avx512
#define VEXLUME_PHASOR_OCTANT
#include "noise/simd_kernels.inc"
