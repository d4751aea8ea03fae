#include "statistics/node_sums.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "runtime/worker_pool.hpp"

namespace vexlume {

namespace {

// Columns summed together: the partial sums of every level stay in the
// second-level cache.
constexpr std::size_t columns_at_once = 1024;
// Levels of partial sums of a node (2⁸ = 256 rows).
constexpr std::size_t levels = 9;
static_assert(std::size_t{1} << (levels - 1) == node_sum_rows);

// Scratch rows one node needs at most: a partial sum at each level above the
// first, a copy of a strided row at the first level and of the next row, and
// the sum being formed.
constexpr std::size_t scratch_rows = levels + 2;

// The sums of columns [first, first + count) of one node into out; scratch
// holds scratch_rows rows of columns_at_once.
//
// The halving as a binary counter: before row r is added, level l holds the
// sum of a block of 2^l rows exactly when bit l of r is set; row r then
// carries up through the set bits, each carry added to the block on its left.
// A level holds either a row of the input (not owned) or a scratch row.
void node_columns(const View2<double>& rows, std::size_t node_rows, std::size_t node,
                  std::size_t first, std::size_t count, double* scratch, double* out) {
    std::array<double*, scratch_rows> free_rows{};
    std::size_t free_count = 0;
    for (std::size_t i = 0; i < scratch_rows; ++i) {
        free_rows[free_count++] = scratch + i * columns_at_once;
    }
    std::array<const double*, levels> held{};
    std::array<double*, levels> owned{};  // held[l] when it is a scratch row
    const bool contiguous = rows.col_stride == 1;
    for (std::size_t r = 0; r < node_rows; ++r) {
        const double* carry = rows.data +
                              static_cast<std::ptrdiff_t>(node * node_rows + r) * rows.row_stride +
                              static_cast<std::ptrdiff_t>(first) * rows.col_stride;
        double* carry_owned = nullptr;
        if (!contiguous) {
            carry_owned = free_rows[--free_count];
            for (std::size_t j = 0; j < count; ++j) {
                carry_owned[j] = carry[static_cast<std::ptrdiff_t>(j) * rows.col_stride];
            }
            carry = carry_owned;
        }
        std::size_t level = 0;
        while ((r >> level) & 1) {
            const double* left = held[level];
            double* sum = owned[level] != nullptr ? owned[level]
                          : carry_owned != nullptr ? carry_owned
                                                   : free_rows[--free_count];
            for (std::size_t j = 0; j < count; ++j) sum[j] = left[j] + carry[j];
            for (double* used : {owned[level], carry_owned}) {
                if (used != nullptr && used != sum) free_rows[free_count++] = used;
            }
            owned[level] = nullptr;
            carry = carry_owned = sum;
            ++level;
        }
        held[level] = carry;
        owned[level] = carry_owned;
    }
    std::size_t top = 0;
    while ((std::size_t{1} << top) < node_rows) ++top;
    const double* total = held[top];
    for (std::size_t j = 0; j < count; ++j) out[j] = total[j];
}

}  // namespace

OwnedArray<double> node_sums(const NodeSumsRequest& request) {
    const std::size_t rows = request.rows.rows;
    const std::size_t cols = request.rows.cols;
    const std::size_t node_rows = request.node_rows;
    if (node_rows == 0 || node_rows > node_sum_rows || (node_rows & (node_rows - 1)) != 0) {
        fail("rows per node must be a power of two up to " + std::to_string(node_sum_rows) +
             ", got " + std::to_string(node_rows));
    }
    if (rows % node_rows != 0) {
        fail("the rows of whole nodes must be a multiple of " + std::to_string(node_rows) +
             ", got " + std::to_string(rows));
    }
    const std::size_t nodes = rows / node_rows;
    OwnedArray<double> out = OwnedArray<double>::zero_matrix(nodes, cols);
    const std::size_t chunks = (cols + columns_at_once - 1) / columns_at_once;
    const std::size_t items = nodes * chunks;
    if (items == 0) return out;
    const auto body = [&](std::size_t begin, std::size_t end) {
        std::vector<double> scratch(scratch_rows * columns_at_once);
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t node = item / chunks;
            const std::size_t first = (item % chunks) * columns_at_once;
            const std::size_t count = std::min(columns_at_once, cols - first);
            node_columns(request.rows, node_rows, node, first, count, scratch.data(),
                         out.row(node) + first);
        }
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = true;
    run_job(items, body, options);
    return out;
}

}  // namespace vexlume
