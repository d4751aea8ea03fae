// The noise kernels for AVX-512. Only reached through the dispatch in simd.cpp.
#define VEXLUME_LEVEL_NAMESPACE simd_avx512
#include "noise/simd_kernels.inc"
