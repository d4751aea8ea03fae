// The node sums of the per-bin power sums for the avx2 level.
#define VEXLUME_LEVEL_NAMESPACE power_sums_avx2
#include "statistics/power_sums.inl"
