// The noise kernels at the AVX-512 level's vector width (eight phasors, sixteen
// keystream blocks a vector), compiled in plain vector arithmetic for any
// x86-64 processor: the native tests check that width's lane bookkeeping
// (batches, transposes, tails) on machines without AVX-512 too.
#define VEXLUME_LEVEL_NAMESPACE simd_wide_model
#define VEXLUME_VECTOR_BYTES 64
#include "noise/simd_kernels.inc"
