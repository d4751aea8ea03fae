// The per-bin power sums of whole nodes against a term-by-term model summed
// by recursive halving.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "harness.hpp"
#include "statistics/power_sums.hpp"

namespace vexlume {
namespace {

// Builds the expected terms for one value. p and s are the real and imaginary parts after scaling
// and subtracting the reference. u is 2·p·ref.re + 2·s·ref.im + p² + s², which in exact arithmetic
// equals |scaled value|² − |reference|². The 18 entries are products of p, s and u, in the order
// the term rows of a node are compared below.
std::vector<double> model_terms(Complex value, double scale, Complex reference) {
    const double p = value.re * scale - reference.re;
    const double s = value.im * scale - reference.im;
    const double pp = p * p, ps = p * s, ss = s * s;
    // Each addition is its own statement, so u is rounded in exactly this order; grouping the
    // terms differently could change the bits the test compares.
    double u = p * (2.0 * reference.re);
    u = u + s * (2.0 * reference.im);
    u = u + pp;
    u = u + ss;
    const double u2 = u * u;
    return {p,       s,       pp,      ps,      ss,      pp * p, pp * s, ss * p, ss * s,
            pp * pp, pp * ps, pp * ss, ss * ps, ss * ss, u,      u2,     u2 * u, u2 * u2};
}

// Sum of values[first .. first + count), count a power of two: both halves
// first, then the two.
double halving_sum(const std::vector<double>& values, std::size_t first, std::size_t count) {
    // count must be a power of two, or the halves stop matching the range. For example, count 4
    // gives (v0 + v1) + (v2 + v3).
    if (count == 1) return values[first];
    const std::size_t half = count / 2;
    return halving_sum(values, first, half) + halving_sum(values, first + half, half);
}

NATIVE_TEST(power_sums_of_whole_nodes_follow_the_halving_order_bit_for_bit) {
    // Two nodes, 37 bins (not a whole number of the bins computed together),
    // read through a view of every other column; values spread over many
    // magnitudes so that any other order of the additions changes the bits.
    constexpr std::size_t rows = 2 * power_sum_node_rows, points = 37;
    // A fixed seed gives the same inputs on every run, so a mismatch can be reproduced.
    std::mt19937_64 random(7);
    std::normal_distribution<double> normal;
    std::vector<Complex> storage(rows * points * 2);
    for (Complex& value : storage) {
        value = Complex{normal(random) * std::exp2(normal(random) * 8),
                        normal(random) * std::exp2(normal(random) * 8)};
    }
    std::vector<double> scale(points);
    std::vector<Complex> reference(points);
    for (std::size_t k = 0; k < points; ++k) {
        // The scale differs per bin, so sums that mix up bins do not match the model.
        scale[k] = 0.5 + 0.01 * double(k);
        reference[k] = Complex{normal(random), normal(random)};
    }
    PowerSumsRequest request;
    // A row stride of 2·points with a column step of 2 reads every other element; half of storage
    // is never read.
    request.spectra = View2<Complex>{storage.data(), rows, points,
                                     static_cast<std::ptrdiff_t>(2 * points), 2};
    request.scale = View1<double>{scale.data(), points, 1};
    request.reference = View1<Complex>{reference.data(), points, 1};
    OwnedArray<double> sums = bin_power_sums(request);
    // The result holds a block of power_sum_terms rows per node and one column per bin.
    EXPECT(sums.extents[0] == 2 * power_sum_terms && sums.extents[1] == points);

    bool same = true;
    for (std::size_t node = 0; node < 2; ++node) {
        for (std::size_t k = 0; k < points; ++k) {
            // columns[t] gathers term t of every row of this node in row order, so halving_sum
            // adds them in the same tree order.
            std::vector<std::vector<double>> columns(power_sum_terms);
            for (std::size_t r = 0; r < power_sum_node_rows; ++r) {
                const auto terms = model_terms(
                    request.spectra(node * power_sum_node_rows + r, k), scale[k], reference[k]);
                for (std::size_t t = 0; t < power_sum_terms; ++t) columns[t].push_back(terms[t]);
            }
            for (std::size_t t = 0; t < power_sum_terms; ++t) {
                const double expected = halving_sum(columns[t], 0, power_sum_node_rows);
                const double found = sums.row(node * power_sum_terms + t)[k];
                // The comparison is byte for byte rather than ==, because the test requires the
                // exact bits.
                same = same && native_tests::same_bytes(&found, &expected, sizeof(double));
            }
        }
    }
    EXPECT(same);
}

NATIVE_TEST(power_sums_refuse_rows_that_are_not_whole_nodes) {
    std::vector<Complex> storage(300 * 4);
    std::vector<double> scale(4, 1.0);
    std::vector<Complex> reference(4);
    PowerSumsRequest request;
    // 300 rows are expected to be refused on the row count alone.
    request.spectra = View2<Complex>{storage.data(), 300, 4, 4, 1};
    request.scale = View1<double>{scale.data(), 4, 1};
    request.reference = View1<Complex>{reference.data(), 4, 1};
    // failure_message gives an empty string when the call does not fail, so a non-empty message
    // means the request was refused.
    EXPECT(!native_tests::failure_message([&] { bin_power_sums(request); }).empty());
    // With the rows now accepted, the scale view has one entry fewer than the four bins; that
    // mismatch alone must be refused.
    request.spectra.rows = 256;
    request.scale.size = 3;
    EXPECT(!native_tests::failure_message([&] { bin_power_sums(request); }).empty());
}

}  // namespace
}  // namespace vexlume
