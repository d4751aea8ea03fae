/*
 * Builds, for each of the baseline, avx2 and avx512 levels, a table of the ensemble kernel's
 * per-point loops, and picks one at run time. The level functions take plain pointers and unsigned
 * long sizes. A macro declares them in their level's namespace and wraps each one in a lambda with
 * the FieldLoops signature, which converts the Complex pointers and size_t counts. The three
 * tables go into one SimdTable, from which field_loops returns either this process's level or a
 * named one.
 */
#include "statistics/field_loops.hpp"

namespace vexlume {

// The whole-row filtered loop starts its eight lanes at zero and reduces them with lane_sum, so it
// gives the same bits as filtered_part called once on the whole row. storage_order hands the level
// function at most 32 row pointers at a time, copied into a local array. With 70 rows it calls it
// for rows 0–31, 32–63 and 64–69, writing from out, out + 32 and out + 64. The centre wrapper
// zeroes both sums before the level function fills them.
#define DECLARE_FIELD_LOOPS(space)                                                          \
    namespace space {                                                                       \
    void filtered(unsigned long n, const double* b, const double* m, const void* s,        \
                  const double* re, const double* im, void* out, double* lanes);            \
    double unfiltered(unsigned long n, const void* s, void* out);                           \
    void storage_order(unsigned long rows, unsigned long n, const void* const* s, double step, \
                       double* out);                                                        \
    void centre(const void* x, unsigned long begin, unsigned long end, double offset,       \
                double floor, double* weight, double* moment);                              \
    }                                                                                       \
    namespace {                                                                             \
    constexpr FieldLoops space##_table = {                                                  \
        [](std::size_t n, const double* b, const double* m, const Complex* s,               \
           const double* re, const double* im, Complex* out, double lanes[8]) {             \
            space::filtered(n, b, m, s, re, im, out, lanes);                                \
        },                                                                                  \
        [](std::size_t n, const double* b, const double* m, const Complex* s,               \
           const double* re, const double* im, Complex* out) {                              \
            double lanes[8] = {};                                                           \
            space::filtered(n, b, m, s, re, im, out, lanes);                                \
            return lane_sum(lanes);                                                         \
        },                                                                                  \
        [](std::size_t n, const Complex* s, Complex* out) {                                 \
            return space::unfiltered(n, s, out);                                            \
        },                                                                                  \
        [](std::size_t rows, std::size_t n, const Complex* const* s, double step,           \
           double* out) {                                                                   \
            /* The rows as plain pointers, a group at a time. */                            \
            const void* group[32];                                                          \
            for (std::size_t first = 0; first < rows; first += 32) {                        \
                const std::size_t count = rows - first < 32 ? rows - first : 32;            \
                for (std::size_t r = 0; r < count; ++r) group[r] = s[first + r];           \
                space::storage_order(count, n, group, step, out + first);                   \
            }                                                                               \
        },                                                                                  \
        [](const Complex* x, std::size_t begin, std::size_t end, double offset,             \
           double floor) {                                                                  \
            CentreSums sums{};                                                              \
            space::centre(x, begin, end, offset, floor, &sums.weight, &sums.moment);        \
            return sums;                                                                    \
        },                                                                                  \
    };                                                                                      \
    }

// Each expansion refers to the functions that the matching field_loops_<level>.cpp compiles from
// field_loops.inl under that namespace.
DECLARE_FIELD_LOOPS(field_loops_baseline)
DECLARE_FIELD_LOOPS(field_loops_avx2)
DECLARE_FIELD_LOOPS(field_loops_avx512)

#undef DECLARE_FIELD_LOOPS

namespace {

// One table per level, baseline first; these three are the only levels the loops are built for.
constexpr SimdTable<FieldLoops> loops{field_loops_baseline_table, field_loops_avx2_table,
                                      field_loops_avx512_table};

}  // namespace

// Returns the table of the level SimdTable reports as current, by reference to a constant that
// lives as long as the program.
const FieldLoops& field_loops() { return loops.current(); }

const FieldLoops& field_loops(SimdLevel level) { return loops.at(level); }

}  // namespace vexlume
