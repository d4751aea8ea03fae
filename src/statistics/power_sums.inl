// The node sums of src/statistics/power_sums.hpp, compiled once per SIMD
// level (power_sums_<level>.cpp); no level contracts multiply-adds, so every
// level gives the same bits.
#include <algorithm>
#include <array>
#include <cstddef>

#include "statistics/power_sums.hpp"

#ifndef VEXLUME_LEVEL_NAMESPACE
#error "define VEXLUME_LEVEL_NAMESPACE before including power_sums.inl"
#endif

namespace vexlume {
namespace VEXLUME_LEVEL_NAMESPACE {
namespace {

// Levels of partial sums a node of power_sum_node_rows rows needs (2⁸ = 256).
constexpr std::size_t levels = 9;
static_assert(std::size_t{1} << (levels - 1) == power_sum_node_rows);

using Terms = std::array<std::array<double, power_sum_bins_at_once>, power_sum_terms>;

// One row's terms for bins [first, first + count) (count == Bins when Bins is
// not 0: the loops then have a fixed length and vectorise).
template <std::size_t Bins, bool Contiguous>
void row_terms(const Complex* row, std::ptrdiff_t col_stride, const PowerSumsRequest& request,
               std::size_t first, std::size_t runtime_count, Terms& out) {
    const std::size_t count = Bins != 0 ? Bins : runtime_count;
    const double* scale = request.scale.data + static_cast<std::ptrdiff_t>(first);
    const Complex* reference = request.reference.data + static_cast<std::ptrdiff_t>(first);
    const std::ptrdiff_t scale_stride = request.scale.stride;
    const std::ptrdiff_t reference_stride = request.reference.stride;
    row += static_cast<std::ptrdiff_t>(first) * col_stride;
    for (std::size_t j = 0; j < count; ++j) {
        const auto i = static_cast<std::ptrdiff_t>(j);
        const Complex value = row[Contiguous ? i : i * col_stride];
        const Complex c = reference[Contiguous ? i : i * reference_stride];
        const double factor = scale[Contiguous ? i : i * scale_stride];
        const double p = value.re * factor - c.re;
        const double s = value.im * factor - c.im;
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
        double u = p * (2.0 * c.re);
        u = u + s * (2.0 * c.im);
        u = u + pp;
        u = u + ss;
        const double u2 = u * u;
        out[14][j] = u;
        out[15][j] = u2;
        out[16][j] = u2 * u;
        out[17][j] = u2 * u2;
    }
}

// out = left + right, term by term (left holds the earlier rows; addition is
// commutative, so the order of the operands does not change the bits). `out`
// may be `left`.
template <std::size_t Bins>
void add_terms(Terms& out, const Terms& left, const Terms& right, std::size_t runtime_count) {
    const std::size_t count = Bins != 0 ? Bins : runtime_count;
    for (std::size_t t = 0; t < power_sum_terms; ++t) {
        for (std::size_t j = 0; j < count; ++j) out[t][j] = left[t][j] + right[t][j];
    }
}

// Node `node`'s sums for bins [first, first + count), written into `out`.
template <std::size_t Bins, bool Contiguous>
void chunk_sums(const PowerSumsRequest& request, std::size_t node, std::size_t first,
               std::size_t count, OwnedArray<double>& out) {
    // A binary counter of complete subtrees: level L holds the sum of 2^L
    // rows until its sibling is complete, and the two join at once.
    std::array<Terms, levels> partial;
    std::array<bool, levels> held{};
    Terms scratch;
    const std::size_t first_row = node * power_sum_node_rows;
    for (std::size_t r = 0; r < power_sum_node_rows; ++r) {
        const Complex* row =
            request.spectra.data +
            static_cast<std::ptrdiff_t>(first_row + r) * request.spectra.row_stride;
        if (!held[0]) {
            row_terms<Bins, Contiguous>(row, request.spectra.col_stride, request, first, count,
                                        partial[0]);
            held[0] = true;
            continue;
        }
        row_terms<Bins, Contiguous>(row, request.spectra.col_stride, request, first, count,
                                    scratch);
        // Carry: the sum of level L and its right sibling belongs to level
        // L + 1: stored there when that level is free, else kept in place at
        // level L as the right sibling of the one held at L + 1.
        const Terms* right = &scratch;
        std::size_t level = 0;
        while (true) {
            held[level] = false;
            if (!held[level + 1]) {
                add_terms<Bins>(partial[level + 1], partial[level], *right, count);
                held[level + 1] = true;
                break;
            }
            add_terms<Bins>(partial[level], partial[level], *right, count);
            right = &partial[level];
            ++level;
        }
    }
    const Terms& total = partial[levels - 1];
    for (std::size_t t = 0; t < power_sum_terms; ++t) {
        double* target = out.row(node * power_sum_terms + t) + first;
        std::copy_n(total[t].data(), count, target);
    }
}

}  // namespace

void node_sums(const PowerSumsRequest& request, std::size_t node, std::size_t first,
               OwnedArray<double>& out) {
    const std::size_t count = std::min(power_sum_bins_at_once, request.spectra.cols - first);
    const bool contiguous = request.spectra.col_stride == 1 && request.scale.stride == 1 &&
                            request.reference.stride == 1;
    if (count == power_sum_bins_at_once && contiguous) {
        chunk_sums<power_sum_bins_at_once, true>(request, node, first, count, out);
    } else {
        chunk_sums<0, false>(request, node, first, count, out);
    }
}

}  // namespace VEXLUME_LEVEL_NAMESPACE
}  // namespace vexlume
