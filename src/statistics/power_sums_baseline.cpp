// The node sums of the per-bin power sums for the baseline level.
#define VEXLUME_LEVEL_NAMESPACE power_sums_baseline
#include "statistics/power_sums.inl"
