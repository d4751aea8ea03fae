// The centre of gravity of one trace and the two ensemble signals.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "harness.hpp"
#include "reference/center_of_gravity.hpp"
#include "runtime/inverse_fft.hpp"
#include "statistics/signals.hpp"

using namespace vexlume;

using native_tests::failure_message;

namespace {

// Passes when the gap is within `relative` times max(1, |expected|), so the bound is absolute near
// zero and relative elsewhere: expected 0 allows 1e-12, expected 1000 allows 1e-9.
bool close_to(double actual, double expected, double relative = 1e-12) {
    return std::fabs(actual - expected) <= relative * std::max(1.0, std::fabs(expected));
}

}  // namespace

// ------------------------------------------------------- centre of gravity

NATIVE_TEST(center_of_gravity_cases) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<Complex> trace;
        double dt;
        double expected;  // NaN: the result must be NaN
    };
    // The expected values all place sample k at time (k - n/2)·dt with n/2 unrounded and weight it
    // by |x|²; e.g. n = 1 gives -0.5·dt, and n = 5, dt = 2 gives times -5, -3, -1, 1, 3 with mean
    // -1.
    const Case cases[] = {
        {"constant, n = 1", {{2, 0}}, 1.0, -0.5},
        {"constant, n = 2", {{1, 1}, {1, -1}}, 0.25, -0.125},
        {"constant, n = 5", {{0, 3}, {3, 0}, {0, -3}, {-3, 0}, {0, 3}}, 2.0, -1.0},
        {"single sample at the middle", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {5, 0}, {0, 0}, {0, 0}, {0, 0}}, 0.3, 0.0},
        {"single sample first", {{0, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, 1.0, -2.5},
        {"single sample last, odd n", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {1, 1}}, 1.0, 1.5},
        // I = 1, 4, 0, 25 at t = -1, -0.5, 0, 0.5: (-1 - 2 + 12.5) / 30
        {"mixed", {{1, 0}, {0, 2}, {0, 0}, {3, 4}}, 0.5, 9.5 / 30},
        {"all zero", {{0, 0}, {0, 0}, {0, 0}}, 1.0, nan},
        {"empty", {}, 1.0, nan},
    };
    for (const Case& c : cases) {
        const double got = _center_of_gravity(View1<Complex>{c.trace.data(), c.trace.size(), 1}, c.dt);
        // A NaN expectation is tested with isnan, because NaN compares unequal to everything,
        // including itself.
        const bool ok = std::isnan(c.expected) ? std::isnan(got) : close_to(got, c.expected, 1e-14);
        if (!ok) std::fprintf(stderr, "  %s: got %.17g, expected %.17g\n", c.name, got, c.expected);
        EXPECT(ok);
    }
}

NATIVE_TEST(center_of_gravity_follows_the_logical_order_and_ignores_scale) {
    const std::size_t n = 9;
    std::vector<Complex> trace(n);
    // Decaying magnitudes with a growing imaginary part make the intensities uneven, so a wrong
    // sample order or time origin would change the centre.
    for (std::size_t k = 0; k < n; ++k) trace[k] = Complex{std::exp(-0.3 * double(k)), 0.1 * double(k)};
    const double dt = 0.7;
    const double c = _center_of_gravity(View1<Complex>{trace.data(), n, 1}, dt);

    // The same samples reached through a reversed view of reversed storage,
    // and through a stride of 3 into a padded array.
    std::vector<Complex> reversed(trace.rbegin(), trace.rend());
    // The 99 fillers sit between the real samples; reading any of them would change the result, so
    // stride 3 must be honoured.
    std::vector<Complex> padded(3 * n, Complex{99, 99});
    for (std::size_t k = 0; k < n; ++k) padded[3 * k] = trace[k];
    // Starting at the last stored element with stride -1 yields the original logical order, so the
    // result must match bit for bit, not just closely.
    EXPECT(_center_of_gravity(View1<Complex>{reversed.data() + n - 1, n, -1}, dt) == c);
    EXPECT(_center_of_gravity(View1<Complex>{padded.data(), n, 3}, dt) == c);

    // Time runs the other way through the reversed samples: c -> -c - dt.
    EXPECT(close_to(_center_of_gravity(View1<Complex>{reversed.data(), n, 1}, dt), -c - dt));

    // A complex factor scales every intensity alike.
    for (const Complex factor : {Complex{1000, 0}, Complex{0, 1}, Complex{-0.5, 2}}) {
        std::vector<Complex> scaled(n);
        for (std::size_t k = 0; k < n; ++k) {
            // Complex multiplication scales each |x|² by |factor|², which cancels in the weighted
            // mean; only rounding differs, hence close_to.
            scaled[k] = Complex{trace[k].re * factor.re - trace[k].im * factor.im,
                                trace[k].re * factor.im + trace[k].im * factor.re};
        }
        EXPECT(close_to(_center_of_gravity(View1<Complex>{scaled.data(), n, 1}, dt), c));
    }
    // Negating dt negates the result exactly.
    EXPECT(_center_of_gravity(View1<Complex>{trace.data(), n, 1}, -dt) == -c);
}

// ----------------------------------------------------------------- signals

namespace {

using SignalFunction = SignalResults (*)(View2<Complex>, View1<double>, View2<double>);

struct SignalCase {
    const char* name;
    SignalFunction function;
};
// Each entry pairs a label for failure output with the function under test.
const SignalCase both_signals[] = {{"energy", energy_signals}, {"jitter", jitter_signals}};

// An ensemble of `n` rows over a rising grid w_k = 1 + k/2 with P = L = 8,
// and the masks given.
struct SignalFixture {
    static constexpr std::size_t points = 8;
    // Holds n rows of `points` samples, row-major. Row r is (r + 1)·exp(i k), so |E_k| = r + 1 at
    // every point.
    std::vector<Complex> spectra;
    std::vector<double> w;
    // Mask rows concatenated in order; each must hold `points` values for mask_view to read them
    // correctly.
    std::vector<double> masks;
    std::size_t n;
    std::size_t mask_count;

    // mask_count comes from mask_rows, so an empty list yields a fixture with no masks.
    SignalFixture(std::size_t n, std::vector<std::vector<double>> mask_rows) : n(n), mask_count(mask_rows.size()) {
        for (std::size_t k = 0; k < points; ++k) w.push_back(1.0 + 0.5 * double(k));
        for (std::size_t r = 0; r < n; ++r) {
            for (std::size_t k = 0; k < points; ++k) {
                spectra.push_back(Complex{double(r + 1) * std::cos(double(k)), double(r + 1) * std::sin(double(k))});
            }
        }
        for (const auto& row : mask_rows) masks.insert(masks.end(), row.begin(), row.end());
    }
    View2<Complex> spectra_view() const {
        // Views the flat vector as n rows of `points`, one row per realisation.
        return View2<Complex>{spectra.data(), n, points, static_cast<std::ptrdiff_t>(points), 1};
    }
    View1<double> grid() const { return View1<double>{w.data(), w.size(), 1}; }
    View2<double> mask_view() const {
        return View2<double>{masks.data(), mask_count, points, static_cast<std::ptrdiff_t>(points), 1};
    }
    // The views point into this fixture's own vectors, so a copied fixture reads its copies.
    SignalResults run(SignalFunction f) const { return f(spectra_view(), grid(), mask_view()); }
};

}  // namespace

NATIVE_TEST(signals_fail_where_their_inputs_first_fall_short) {
    const std::vector<Complex> spectrum(8, Complex{1, 0});
    const std::vector<double> grid8 = {1, 2, 3, 4, 5, 6, 7, 8}, grid1 = {1};
    const std::vector<double> mask6(6, 0.5);
    struct Case {
        const char* name;
        std::size_t n;
        const std::vector<double>* w;
        std::size_t masks;
        const char* message_start;
    };
    // The mask is 6 long against 8 points, so it is malformed whenever masks > 0; "empty ensemble
    // with masks" still expects the index message, showing the ensemble is checked before the
    // masks.
    const Case cases[] = {
        {"empty ensemble", 0, &grid8, 0, "assertion failed: index < dim"},
        {"empty ensemble with masks", 0, &grid8, 1, "assertion failed: index < dim"},
        {"one grid point", 1, &grid1, 0, "index out of bounds"},
        {"mask shorter than the grid", 1, &grid8, 1, "assertion failed: part.equal_dim(dimension)"},
    };
    for (const SignalCase& s : both_signals) {
        for (const Case& c : cases) {
            // failure_message runs the call and returns the error text; only its prefix is
            // compared, so trailing detail can vary.
            const std::string message = failure_message([&] {
                s.function(View2<Complex>{spectrum.data(), c.n, 8, 8, 1}, View1<double>{c.w->data(), c.w->size(), 1},
                           View2<double>{mask6.data(), c.masks, 6, 6, 1});
            });
            // rfind with start position 0 matches only at the beginning, making this a prefix
            // test.
            const bool ok = message.rfind(c.message_start, 0) == 0;
            if (!ok) std::fprintf(stderr, "  %s, %s: \"%s\"\n", s.name, c.name, message.c_str());
            EXPECT(ok);
        }
    }
}

NATIVE_TEST(signals_without_masks_need_no_agreeing_lengths) {
    // P = 4 points per row against a grid of 3.
    const std::vector<Complex> spectra = {{1, 0}, {1, 0}, {1, 0}, {1, 0}, {1, 0}, {-1, 0}, {1, 0}, {-1, 0}};
    const std::vector<double> w = {2.0, 2.5, 3.0};
    for (const SignalCase& s : both_signals) {
        const SignalResults r = s.function(View2<Complex>{spectra.data(), 2, 4, 4, 1}, View1<double>{w.data(), 3, 1},
                                           View2<double>{nullptr, 0, 7, 7, 1});
        // One statistics row, the unfiltered one, holding a value for each of the 2 realisations.
        EXPECT(r.statistics.ndim == 2 && r.statistics.extents[0] == 1 && r.statistics.extents[1] == 2);
        // Example rows number one per mask, so none here, yet their width follows the grid (3),
        // not P (4).
        EXPECT(r.examples.ndim == 2 && r.examples.extents[0] == 0 && r.examples.extents[1] == 3);
    }
    const SignalResults energy = energy_signals(View2<Complex>{spectra.data(), 2, 4, 4, 1}, View1<double>{w.data(), 3, 1},
                                                View2<double>{nullptr, 0, 7, 7, 1});
    // 2.0 is 4 samples × |E|² = 1 × dw = 0.5, so all four samples count although the grid has only
    // three points.
    EXPECT(energy.statistics.buffer[0] == 2.0 && energy.statistics.buffer[1] == 2.0);
    // Row of ones: all intensity in sample 0 at -(P/2) dt with dt = 1/(3 * (0.5 * 0.5 / pi)).
    // Alternating row: all intensity in sample P/2, at time 0.
    const SignalResults jitter = jitter_signals(View2<Complex>{spectra.data(), 2, 4, 4, 1}, View1<double>{w.data(), 3, 1},
                                                View2<double>{nullptr, 0, 7, 7, 1});
    // 1/(3·0.5·0.5/π) equals 2π/(3·0.5) ≈ 4.19, with 3 the grid length and 0.5 its spacing; the
    // row of ones then centres at (0 - 4/2)·dt = -2·dt.
    const double dt = 1.0 / (3.0 * (0.5 * 0.5 / std::numbers::pi));
    EXPECT(close_to(jitter.statistics.buffer[0], -2.0 * dt, 1e-12));
    // The expected centre is exactly 0, so an absolute bound scaled by dt is used instead of
    // close_to.
    EXPECT(std::fabs(jitter.statistics.buffer[1]) < 1e-12 * dt);
}

NATIVE_TEST(energy_signals_behind_masks_of_ones_and_zeros) {
    const std::vector<double> ones(SignalFixture::points, 1.0), zeros(SignalFixture::points, 0.0);
    const SignalFixture fixture(5, {ones, zeros, ones});
    const SignalResults r = fixture.run(energy_signals);
    // One unfiltered row plus one per mask, by 5 realisations; statistics are row-major, so mask
    // m's value for realisation j is at e[5·(m + 1) + j].
    EXPECT(r.statistics.extents[0] == 4 && r.statistics.extents[1] == 5);
    EXPECT(r.examples.extents[0] == 3 && r.examples.extents[1] == SignalFixture::points);

    double vacuum = 0.0;
    // Behind the zero mask the energy is expected to be this sum over the grid alone, whatever the
    // row's amplitude.
    for (double w : fixture.w) vacuum += 5.272859085e-35 * std::fabs(w);
    const double* e = r.statistics.buffer.data();
    for (std::size_t row = 0; row < 5; ++row) {
        // |E_k| = row + 1 at 8 points, dw = 0.5.
        const double unfiltered = 8 * double((row + 1) * (row + 1)) * 0.5;
        EXPECT(close_to(e[row], unfiltered));
        // A mask of ones must leave the energy bit-identical, for both the first and the third
        // mask.
        EXPECT(e[5 + row] == e[row]);
        EXPECT(e[15 + row] == e[row]);
        EXPECT(close_to(e[10 + row], vacuum, 1e-12));
    }
    // Behind a mask of ones the example is the example spectrum itself.
    bool example_is_spectrum = true;
    for (std::size_t k = 0; k < SignalFixture::points; ++k) {
        // The first 8 stored samples are row 0, so the example is compared with the first
        // realisation.
        const Complex x = r.examples.buffer[k], s = fixture.spectra[k];
        example_is_spectrum = example_is_spectrum && x.re == s.re && x.im == s.im;
    }
    EXPECT(example_is_spectrum);
}

NATIVE_TEST(jitter_signals_behind_masks_of_ones_and_zeros) {
    const std::vector<double> ones(SignalFixture::points, 1.0), zeros(SignalFixture::points, 0.0);
    const SignalFixture fixture(6, {ones, zeros});
    const SignalResults r = fixture.run(jitter_signals);
    EXPECT(r.statistics.extents[0] == 3 && r.statistics.extents[1] == 6);
    EXPECT(r.examples.extents[0] == 2 && r.examples.extents[1] == SignalFixture::points);

    // Row r of the fixture is (r + 1) exp(i k): after the inverse transform
    // a linear phase ramp, the same centre for every realisation.
    const double* c = r.statistics.buffer.data();
    bool noise_centres_differ = false;
    for (std::size_t row = 0; row < 6; ++row) {
        // The amplitude r + 1 scales every intensity alike, so each row has row 0's centre, up to
        // rounding.
        EXPECT(close_to(c[row], c[0], 1e-9));
        EXPECT(c[6 + row] == c[row]);
        // An all-zero trace would give a NaN centre, so finite values behind the zero mask show
        // something nonzero is used there, and it must vary between realisations.
        EXPECT(std::isfinite(c[12 + row]));
        noise_centres_differ = noise_centres_differ || c[12 + row] != c[12];
    }
    EXPECT(noise_centres_differ);

    // The example behind the mask of ones is the transform of the spectrum.
    const InverseFft transform(SignalFixture::points);
    FftwBuffer spectrum(SignalFixture::points);
    FftwBuffer expected(SignalFixture::points);
    for (std::size_t k = 0; k < SignalFixture::points; ++k) spectrum[k] = fixture.spectra[k];
    // The expected example is built with a separate single-row transform of row 0.
    transform.execute(spectrum, expected);
    double worst = 0.0;
    for (std::size_t k = 0; k < SignalFixture::points; ++k) {
        worst = std::max(worst, std::hypot(r.examples.buffer[k].re - expected[k].re,
                                           r.examples.buffer[k].im - expected[k].im));
    }
    EXPECT(worst < 1e-12);
}

NATIVE_TEST(falling_grid_negates_row_zero_and_poisons_the_masked_rows) {
    const std::vector<double> half(SignalFixture::points, 0.5);
    SignalFixture rising(3, {half, half});
    // The copy owns its vectors, so reversing its grid leaves `rising` unchanged.
    SignalFixture falling = rising;
    std::reverse(falling.w.begin(), falling.w.end());
    for (const SignalCase& s : both_signals) {
        const SignalResults up = rising.run(s.function), down = falling.run(s.function);
        for (std::size_t row = 0; row < 3; ++row) {
            // Reversing the grid makes its step -0.5; both signals must then flip sign exactly on
            // the unfiltered row, as negating dt did for the centre above.
            EXPECT(down.statistics.buffer[row] == -up.statistics.buffer[row]);
            // Under a falling grid every masked statistic, and the example below, must come out as
            // NaN, while the rising grid keeps them finite.
            EXPECT(std::isnan(down.statistics.buffer[3 + row]) && std::isnan(down.statistics.buffer[6 + row]));
            EXPECT(std::isfinite(up.statistics.buffer[3 + row]));
        }
        EXPECT(std::isnan(down.examples.buffer[0].re) && std::isnan(down.examples.buffer[0].im));
    }
}

NATIVE_TEST(block_transform_of_a_row_does_not_depend_on_the_rows_beside_it) {
    // The same rows in another order, and one row among zeros: each row's
    // transform keeps its bits, whatever its position and neighbours.
    const std::size_t rows = 32;
    // 100 is included as a length that is not a power of two.
    for (std::size_t points : {16, 64, 100, 256}) {
        const InverseFft transform(points, rows);
        FftwBuffer input(points * rows);
        FftwBuffer output(points * rows);
        for (std::size_t i = 0; i < points * rows; ++i) {
            input[i] = Complex{std::sin(0.37 * static_cast<double>(i)), std::cos(1.1 * static_cast<double>(i))};
        }
        transform.execute(input, output);

        FftwBuffer shifted(points * rows);
        FftwBuffer shifted_output(points * rows);
        for (std::size_t r = 0; r < rows; ++r) {
            // Shifted row r holds input row (r + 3) mod 32, so every row moves and gets new
            // neighbours.
            std::copy_n(input.data() + ((r + 3) % rows) * points, points, shifted.data() + r * points);
        }
        transform.execute(shifted, shifted_output);
        bool same = true;
        for (std::size_t r = 0; r < rows; ++r) {
            // same_bytes demands identical bits, which rules out any dependence on a row's
            // position within the batch.
            same = same && native_tests::same_bytes(shifted_output.data() + r * points,
                                       output.data() + ((r + 3) % rows) * points,
                                       points * sizeof(Complex));
        }

        FftwBuffer lone(points * rows);
        FftwBuffer lone_output(points * rows);
        std::fill_n(lone.data(), points * rows, Complex{0.0, 0.0});
        // Row 5 alone at row 17, surrounded by zeros, must transform to the same bits as in the
        // full batch.
        std::copy_n(input.data() + 5 * points, points, lone.data() + 17 * points);
        transform.execute(lone, lone_output);
        same = same && native_tests::same_bytes(lone_output.data() + 17 * points, output.data() + 5 * points,
                                   points * sizeof(Complex));
        if (!same) std::fprintf(stderr, "  %zu points: a row's transform changed with its place\n", points);
        EXPECT(same);
    }
}
