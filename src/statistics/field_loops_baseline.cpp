// The per-point loops of the ensemble kernel for the baseline level.
#define VEXLUME_LEVEL_NAMESPACE field_loops_baseline
#include "statistics/field_loops.inl"
