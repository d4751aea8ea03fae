// Per-bin power sums of an ensemble's photon-normalised fluctuations, summed
// over aligned nodes of rows by pairwise halving.
//
// For row r and bin k, with a = A_rk·scale_k and the reference c_k,
// p + is = a − c and u = |a|² − |c|² (computed as p·2Re c + s·2Im c + p² + s²),
// the 18 terms are, in this order:
//   p, s, p², ps, s², p³, p²s, s²p, s³, p⁴, p²·ps, p²s², s²·ps, s⁴,
//   u, u², u²·u, u²·u².
// Each is formed exactly as written (no fused multiply-adds), and the rows of
// a node are summed by halving: rows 2i and 2i + 1 first, then those sums
// pairwise, level by level, so a node's sums do not depend on how the rows
// around it were grouped.
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "core/view.hpp"

namespace vexlume {

inline constexpr std::size_t power_sum_terms = 18;
inline constexpr std::size_t power_sum_node_rows = 256;
// Bins summed together: one row's terms for them, and the partial sums of
// every level of a node, stay in the first-level cache.
inline constexpr std::size_t power_sum_bins_at_once = 16;

struct PowerSumsRequest {
    // Whole nodes: a multiple of power_sum_node_rows rows, P columns.
    View2<Complex> spectra;
    View1<double> scale;      // P photon normalisations
    View1<Complex> reference; // P photon-normalised references
    // Threads at most (0: the pool's size).
    std::size_t max_workers = 0;
};

// A (nodes·18) x P C-order matrix: node j's term t in row 18·j + t.
OwnedArray<double> bin_power_sums(const PowerSumsRequest& request);

}  // namespace vexlume
