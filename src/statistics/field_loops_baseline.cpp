// The per-point loops compiled for the baseline instruction set.
#define FIELD_LOOPS_NAMESPACE field_loops_baseline
#include "statistics/field_loops.inl"
