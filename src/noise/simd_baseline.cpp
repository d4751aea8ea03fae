// The kernels for every x86-64: SSE2, four ChaCha blocks and two phasors per vector.
#define VEXLUME_KERNEL_NAMESPACE simd_baseline
#define VEXLUME_KERNEL_LANES 4
#define VEXLUME_KERNEL_BYTE_ROTATE 0
#include "noise/simd_kernels.inc"
