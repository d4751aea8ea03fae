// The AVX2 kernels (compiled with -mavx2 -mfma): eight ChaCha blocks and four
// phasors per vector. Only reached after the processor check in simd.cpp.
#define VEXLUME_KERNEL_NAMESPACE simd_avx2
#define VEXLUME_KERNEL_LANES 8
#define VEXLUME_KERNEL_BYTE_ROTATE 1
#include "noise/simd_kernels.inc"
