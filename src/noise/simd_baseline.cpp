// The noise kernels for every x86-64 (SSE2).
#define VEXLUME_LEVEL_NAMESPACE simd_baseline
#include "noise/simd_kernels.inc"
