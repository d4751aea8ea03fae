#include "statistics/power_sums.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/error.hpp"
#include "runtime/worker_pool.hpp"

namespace vexlume {
namespace {

// Bins computed together: one row's terms for them, and the partial sums of
// every level, stay in the first-level cache.
constexpr std::size_t bins_at_once = 32;
// Levels of partial sums a node of power_sum_node_rows rows needs (2⁸ = 256).
constexpr std::size_t levels = 9;
static_assert(std::size_t{1} << (levels - 1) == power_sum_node_rows);

using Terms = std::array<std::array<double, bins_at_once>, power_sum_terms>;

// One row's terms for bins [first, first + count).
void row_terms(const Complex* row, std::ptrdiff_t col_stride, const PowerSumsRequest& request,
               std::size_t first, std::size_t count, Terms& out) {
    for (std::size_t j = 0; j < count; ++j) {
        const std::size_t k = first + j;
        const Complex value = row[static_cast<std::ptrdiff_t>(k) * col_stride];
        const Complex reference = request.reference[k];
        const double scale = request.scale[k];
        const double p = value.re * scale - reference.re;
        const double s = value.im * scale - reference.im;
        const double pp = p * p;
        const double ps = p * s;
        const double ss = s * s;
        out[0][j] = p;
        out[1][j] = s;
        out[2][j] = pp;
        out[3][j] = ps;
        out[4][j] = ss;
        out[5][j] = pp * p;
        out[6][j] = pp * s;
        out[7][j] = ss * p;
        out[8][j] = ss * s;
        out[9][j] = pp * pp;
        out[10][j] = pp * ps;
        out[11][j] = pp * ss;
        out[12][j] = ss * ps;
        out[13][j] = ss * ss;
        double u = p * (2.0 * reference.re);
        u = u + s * (2.0 * reference.im);
        u = u + pp;
        u = u + ss;
        const double u2 = u * u;
        out[14][j] = u;
        out[15][j] = u2;
        out[16][j] = u2 * u;
        out[17][j] = u2 * u2;
    }
}

// left += right, term by term (left holds the earlier rows; addition is
// commutative, so the order of the operands does not change the bits).
void add_into(Terms& left, const Terms& right, std::size_t count) {
    for (std::size_t t = 0; t < power_sum_terms; ++t) {
        for (std::size_t j = 0; j < count; ++j) left[t][j] = left[t][j] + right[t][j];
    }
}

// Node `node`'s sums for bins [first, first + count), written into `out`.
void node_sums(const PowerSumsRequest& request, std::size_t node, std::size_t first,
               std::size_t count, OwnedArray<double>& out) {
    // A binary counter of complete subtrees: level L holds the sum of the
    // last 2^L rows once they are complete, and joins its sibling at once.
    std::array<Terms, levels> partial;
    std::array<bool, levels> held{};
    Terms current;
    const std::size_t first_row = node * power_sum_node_rows;
    for (std::size_t r = 0; r < power_sum_node_rows; ++r) {
        const Complex* row =
            request.spectra.data +
            static_cast<std::ptrdiff_t>(first_row + r) * request.spectra.row_stride;
        row_terms(row, request.spectra.col_stride, request, first, count, current);
        const Terms* sum = &current;
        std::size_t level = 0;
        while (held[level]) {
            add_into(partial[level], *sum, count);
            sum = &partial[level];
            held[level] = false;
            ++level;
        }
        if (sum != &partial[level]) partial[level] = *sum;
        held[level] = true;
    }
    const Terms& total = partial[levels - 1];
    for (std::size_t t = 0; t < power_sum_terms; ++t) {
        double* target = out.row(node * power_sum_terms + t) + first;
        std::copy_n(total[t].data(), count, target);
    }
}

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
    const std::size_t chunks = (points + bins_at_once - 1) / bins_at_once;
    const std::size_t items = nodes * chunks;
    if (items == 0) return out;
    const auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item) {
            const std::size_t node = item / chunks;
            const std::size_t first = (item % chunks) * bins_at_once;
            node_sums(request, node, first, std::min(bins_at_once, points - first), out);
        }
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = true;
    run_job(items, body, options);
    return out;
}

}  // namespace vexlume
