// The AVX-512 kernels (compiled with -mavx512f -mavx512vl -mavx512dq -mavx512bw
// -mfma): sixteen ChaCha blocks and eight phasors per vector, rotations as vprold.
// Only reached after the processor check in simd.cpp.
#define VEXLUME_KERNEL_NAMESPACE simd_avx512
#define VEXLUME_KERNEL_LANES 16
#define VEXLUME_KERNEL_BYTE_ROTATE 0
#include "noise/simd_kernels.inc"
