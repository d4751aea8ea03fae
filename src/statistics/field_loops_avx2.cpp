// The per-point loops of the ensemble kernel for the avx2 level.
#define VEXLUME_LEVEL_NAMESPACE field_loops_avx2
#include "statistics/field_loops.inl"
