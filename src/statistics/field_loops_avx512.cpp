// The per-point loops compiled for the avx512 instruction set.
#define FIELD_LOOPS_NAMESPACE field_loops_avx512
#include "statistics/field_loops.inl"
