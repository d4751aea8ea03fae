// The node sums of the per-bin power sums for the avx512 level.
#define VEXLUME_LEVEL_NAMESPACE power_sums_avx512
#include "statistics/power_sums.inl"
