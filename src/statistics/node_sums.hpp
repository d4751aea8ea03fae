// Column sums of whole nodes of rows, by pairwise halving: the sums the
// package's aligned tree keeps for each node of a power of two rows, at most
// node_sum_rows.
//
// Rows 2i and 2i + 1 of a node are added first, then those sums pairwise,
// level by level, so a node's sums do not depend on how the rows around it
// were read, and they are, bit for bit, what halving the node with NumPy
// (`part[0::2] + part[1::2]` until one row is left) gives, but for the sign
// and payload of a NaN from two NaNs (the processor takes the one of the
// operand the compiler puts first): every column is
// added on its own, and each addition is one IEEE addition of two doubles (a
// complex column is its two double columns).
#pragma once

#include <cstddef>

#include "core/buffer.hpp"
#include "core/view.hpp"

namespace vexlume {

inline constexpr std::size_t node_sum_rows = 256;

struct NodeSumsRequest {
    // Whole nodes: a multiple of node_rows rows.
    View2<double> rows;
    // Rows per node: a power of two, 1 ... node_sum_rows.
    std::size_t node_rows = node_sum_rows;
    // Threads at most (0: the pool's size).
    std::size_t max_workers = 0;
};

// A nodes x cols C-order matrix: node j's column sums in row j.
OwnedArray<double> node_sums(const NodeSumsRequest& request);

}  // namespace vexlume
