// The package's measurement (measure_signals): a gate per output row and
// complex masks beside the real ones.

#include <cmath>
#include <complex>
#include <cstdio>
#include <optional>
#include <vector>

#include "core/ensemble_view.hpp"
#include "harness.hpp"
#include "statistics/signals.hpp"

using namespace vexlume;

namespace {

// A seeded ensemble of N rows of P points on an optical grid, with M masks.
struct Case {
    // Row count N; spectra holds N rows of `points` values each, row-major.
    std::size_t rows;
    std::size_t points;
    std::vector<double> w;
    std::vector<Complex> spectra;
    // M masks of `points` real values each, row-major, so mask j starts at j·points.
    std::vector<double> masks;

    // Deterministic data without a generator: w rises by 1e14/p per point from 1.2e15, so for p =
    // 24 point 12 sits at 1.25e15 and the last point stays below 1.3e15; spectra have amplitude
    // 1e-9 and masks lie in [0, 1].
    Case(std::size_t n, std::size_t p, std::size_t m) : rows(n), points(p), w(p), spectra(n * p), masks(m * p) {
        for (std::size_t k = 0; k < p; ++k) w[k] = 1.2e15 + 1e14 * static_cast<double>(k) / static_cast<double>(p);
        for (std::size_t i = 0; i < n * p; ++i) {
            const double x = static_cast<double>(i);
            spectra[i] = Complex{1e-9 * std::sin(0.37 * x), 1e-9 * std::cos(1.1 * x + 0.2)};
        }
        for (std::size_t i = 0; i < m * p; ++i) masks[i] = 0.5 + 0.5 * std::sin(0.013 * static_cast<double>(i));
    }

    // Recovered from the stored masks: Case(3, 16, 2) holds 32 values, so 32 / 16 = 2 masks.
    std::size_t mask_count() const { return masks.size() / points; }

    // The views point into this Case, so it must outlive every call that uses the request; the
    // fixed seed 7 lets two calls on copies of the request be compared bit for bit.
    MeasureRequest request() const {
        MeasureRequest request;
        request.spectra = EnsembleView::of(View2<Complex>{spectra.data(), rows, points,
                                                          static_cast<std::ptrdiff_t>(points), 1});
        request.w = View1<double>{w.data(), points, 1};
        request.masks = View2<double>{masks.data(), mask_count(), points,
                                      static_cast<std::ptrdiff_t>(points), 1};
        request.seed = 7;
        request.zero_point = true;
        return request;
    }
};

// Compares one row as bytes at offset row·extents[1] in each buffer, using a's row length for
// both; -0.0 against 0.0 counts as different.
bool same(const OwnedArray<double>& a, const OwnedArray<double>& b, std::size_t row) {
    return native_tests::same_bytes(a.buffer.data() + row * a.extents[1],
                                    b.buffer.data() + row * b.extents[1],
                                    a.extents[1] * sizeof(double));
}

// False at once when the shapes differ, otherwise row by row until the first differing row.
bool same(const OwnedArray<double>& a, const OwnedArray<double>& b) {
    bool equal = a.extents[0] == b.extents[0] && a.extents[1] == b.extents[1];
    for (std::size_t row = 0; equal && row < a.extents[0]; ++row) equal = same(a, b, row);
    return equal;
}

}  // namespace

// With three masks there are four output rows, the unfiltered one and one per mask, so four gates;
// energy is compared whole, so no gate may change it.
NATIVE_TEST(each_row_is_gated_as_a_call_with_its_gate_for_every_row) {
    // Short rows (a block's phasors at once), rows of one run, rows in runs.
    for (std::size_t points : {24, 200, 2500}) {
        const Case c(9, points, 3);
        const std::vector<std::optional<TimeGate>> gates = {
            TimeGate{-2e-13, 1e-13}, std::nullopt, TimeGate{0.0, 4e-14}, TimeGate{-5e-14, 5e-14}};
        MeasureRequest request = c.request();
        request.gates = gates;
        const MeasureResults mixed = measure_signals(request);
        bool equal = true;
        for (std::size_t row = 0; row < gates.size(); ++row) {
            MeasureRequest alone = c.request();
            alone.gates.assign(gates.size(), gates[row]);
            const MeasureResults one = measure_signals(alone);
            equal = equal && same(mixed.centre, one.centre, row) && same(mixed.energy, one.energy);
        }
        if (!equal) std::fprintf(stderr, "  %zu points: a row's gate reached another row\n", points);
        EXPECT(equal);
        // Without gates: the whole window for every row.
        MeasureRequest open = c.request();
        open.gates.assign(gates.size(), std::nullopt);
        // A list of empty gates must give the bits of a request with no gate list at all.
        EXPECT(same(measure_signals(open).centre, measure_signals(c.request()).centre));
    }
}

NATIVE_TEST(a_gate_list_of_the_wrong_length_is_refused) {
    // Two masks make three output rows, so a list of two gates is one short.
    const Case c(3, 16, 2);
    MeasureRequest request = c.request();
    request.gates.assign(2, std::nullopt);
    EXPECT(native_tests::failure_message([&] { measure_signals(request); }) ==
           "one gate for every row (the unfiltered one and each mask), or none");
}

NATIVE_TEST(complex_masks_of_real_values_give_the_real_masks_bits) {
    for (std::size_t points : {24, 200, 2500}) {
        const Case c(9, points, 3);
        std::vector<Complex> complex_masks(c.masks.size());
        for (std::size_t i = 0; i < c.masks.size(); ++i) complex_masks[i] = Complex{c.masks[i], 0.0};
        MeasureRequest request = c.request();
        // The real masks are cleared so only the complex ones, with zero imaginary parts, take
        // part.
        request.masks = View2<double>{};
        request.complex_masks = View2<Complex>{complex_masks.data(), c.mask_count(), points,
                                               static_cast<std::ptrdiff_t>(points), 1};
        const MeasureResults complex_result = measure_signals(request);
        const MeasureResults real_result = measure_signals(c.request());
        EXPECT(same(complex_result.energy, real_result.energy));
        EXPECT(same(complex_result.centre, real_result.centre));
    }
}

NATIVE_TEST(a_pure_phase_admits_no_vacuum_and_keeps_the_energy) {
    // |m| = 1 up to rounding: the energy is the unfiltered one (no vacuum,
    // zero point subtracted from both), the field only rephased.
    for (std::size_t points : {24, 2500}) {
        const Case c(5, points, 1);
        std::vector<Complex> phase(points);
        for (std::size_t k = 0; k < points; ++k) {
            const std::complex<double> value = std::polar(1.0, 0.7 * static_cast<double>(k * k) / points);
            phase[k] = Complex{value.real(), value.imag()};
        }
        MeasureRequest request = c.request();
        request.zero_point = false;
        request.masks = View2<double>{};
        // Row stride 0 over a single row: the one chirped phase 0.7·k²/points is the only mask.
        request.complex_masks = View2<Complex>{phase.data(), 1, points, 0, 1};
        const MeasureResults result = measure_signals(request);
        bool kept = true;
        for (std::size_t r = 0; r < c.rows; ++r) {
            const double unfiltered = result.energy.buffer[r];
            // Energy rows run unfiltered first, then c.rows per mask, so row r of the single mask
            // sits at c.rows + r.
            const double filtered = result.energy.buffer[c.rows + r];
            kept = kept && std::isfinite(filtered) &&
                   std::fabs(filtered - unfiltered) <= 1e-13 * unfiltered;
        }
        EXPECT(kept);
    }
}
