// The per-point loops of the ensemble kernel for the avx512 level.
#define VEXLUME_LEVEL_NAMESPACE field_loops_avx512
#include "statistics/field_loops.inl"
