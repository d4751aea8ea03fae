// The noise kernels for AVX2. Only reached through the dispatch in simd.cpp.
#define VEXLUME_LEVEL_NAMESPACE simd_avx2
#include "noise/simd_kernels.inc"
