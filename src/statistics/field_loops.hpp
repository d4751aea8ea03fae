// The per-point loops of the ensemble kernel, compiled once per level and
// chosen at run time (core/simd_level.hpp).
//
// Every sum runs in eight fixed lanes, added in a fixed order at the end, and
// no multiply-add is contracted, so every level gives the same bits.
#pragma once

#include <cstddef>

#include "core/simd_level.hpp"
#include "core/view.hpp"

namespace vexlume {

struct CentreSums {
    double weight;  // sum of (I_k - floor)
    double moment;  // sum of (k - offset)·(I_k - floor)
};

// The eight lanes of a sum, added in the order every level uses.
inline double lane_sum(const double lanes[8]) {
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) +
           ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
}

struct FieldLoops {
    // F_k = b_k·(re_k + i·im_k) + m_k·s_k for k < n, written to `out` unless
    // it is null; adds |F_k|^2 to lane k mod 8 of `lanes`. A row filtered in
    // parts (every part but the last a multiple of 8 long) carries its lanes
    // from part to part and gives the bits of the whole row at once.
    void (*filtered_part)(std::size_t n, const double* b, const double* m, const Complex* s,
                          const double* re, const double* im, Complex* out, double lanes[8]);
    // The same for a whole row: returns sum |F_k|^2.
    double (*filtered)(std::size_t n, const double* b, const double* m, const Complex* s,
                       const double* re, const double* im, Complex* out);
    // sum |s_k|^2, copying s to `out` unless it is null.
    double (*unfiltered)(std::size_t n, const Complex* s, Complex* out);
    // For each of `rows` rows of n points at s[r]: sum (|s_k|^2 · step) added
    // in storage order into out[r], one chain per row (rows go through the
    // vector lanes side by side).
    void (*storage_order)(std::size_t rows, std::size_t n, const Complex* const* s, double step,
                          double* out);
    // The sums of the centre of gravity over samples [begin, end) of x.
    CentreSums (*centre)(const Complex* x, std::size_t begin, std::size_t end, double offset,
                         double floor);
};

// The loops of the level this process uses.
const FieldLoops& field_loops();
// The loops of a given level; fails when the processor cannot run it.
const FieldLoops& field_loops(SimdLevel level);

}  // namespace vexlume
