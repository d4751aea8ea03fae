/*
 * Computes the per-node power sums of an ensemble by splitting the output into work items, each
 * one node and a run of up to power_sum_bins_at_once bins. The items run on the worker pool, with
 * the caller taking part. Each item calls the node_sums of the current SIMD level, which receives
 * the whole request, the node, the first bin and the output matrix.
 */
#include "statistics/power_sums.hpp"

#include <string>

#include "core/error.hpp"
#include "core/simd_level.hpp"
#include "runtime/worker_pool.hpp"

namespace vexlume {

#define VEXLUME_POWER_SUMS_LEVEL(space)                                                 \
    namespace space {                                                                   \
    void node_sums(const PowerSumsRequest& request, std::size_t node, std::size_t first, \
                   OwnedArray<double>& out);                                           \
    }
VEXLUME_POWER_SUMS_LEVEL(power_sums_baseline)
VEXLUME_POWER_SUMS_LEVEL(power_sums_avx2)
VEXLUME_POWER_SUMS_LEVEL(power_sums_avx512)
#undef VEXLUME_POWER_SUMS_LEVEL

namespace {

using NodeSums = void (*)(const PowerSumsRequest&, std::size_t, std::size_t,
                          OwnedArray<double>&);
constexpr SimdTable<NodeSums> node_sums_by_level{
    &power_sums_baseline::node_sums, &power_sums_avx2::node_sums, &power_sums_avx512::node_sums};

}  // namespace

OwnedArray<double> bin_power_sums(const PowerSumsRequest& request) {
    const std::size_t rows = request.spectra.rows;
    const std::size_t points = request.spectra.cols;
    if (rows % power_sum_node_rows != 0) {
        fail("the rows of whole nodes must be a multiple of " +
             std::to_string(power_sum_node_rows) + ", got " + std::to_string(rows));
    }
    if (request.scale.size != points || request.reference.size != points) {
        fail("scale and reference must have one value per point (" + std::to_string(points) +
             ")");
    }
    const std::size_t nodes = rows / power_sum_node_rows;
    OwnedArray<double> out = OwnedArray<double>::zero_matrix(nodes * power_sum_terms, points);
    const std::size_t chunks = (points + power_sum_bins_at_once - 1) / power_sum_bins_at_once;
    // The level is looked up once per call, before any worker starts.
    const NodeSums node_sums = node_sums_by_level.current();
    // With 512 rows and 40 points there are 2 nodes and 3 chunks starting at bins 0, 16 and 32, so
    // 6 items; item 4 is node 1, bins from 16.
    const std::size_t items = nodes * chunks;
    // No rows or no points leaves nothing to compute, so the zeroed matrix is returned as is, 0 x
    // P when there are no rows.
    if (items == 0) return out;
    const auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t node = item / chunks;
            node_sums(request, node, (item % chunks) * power_sum_bins_at_once, out);
        }
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = true;
    run_job(items, body, options);
    return out;
}

}  // namespace vexlume
