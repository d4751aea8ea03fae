// The per-point loops compiled for the avx2 instruction set.
#define FIELD_LOOPS_NAMESPACE field_loops_avx2
#include "statistics/field_loops.inl"
