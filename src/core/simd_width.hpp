// The vector width of the level a per-level file is compiled for, from the
// compiler's own feature macros (the flags come from vexlume_per_level_sources
// in CMakeLists.txt). Included by the per-level kernel bodies only.
#pragma once

// A file may set the width itself (the native tests' model of a wider level
// compiled for the baseline).
#if defined(VEXLUME_VECTOR_BYTES)
#elif defined(__AVX512F__)
#define VEXLUME_VECTOR_BYTES 64
#elif defined(__AVX2__)
#define VEXLUME_VECTOR_BYTES 32
#else
#define VEXLUME_VECTOR_BYTES 16
#endif
