// The random generator, shot-noise fields, mask noise and coherent ensembles.
//
// Expected keystream and deviate values come from a separate plain-Python
// model of the generator (ChaCha12 keyed by PCG32, Ziggurat normal sampler),
// whose ChaCha block agrees with the RFC 7539 vector below.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "harness.hpp"
#include "noise/coherent_ensemble.hpp"
#include "noise/mask_noise.hpp"
#include "noise/rng.hpp"
#include "noise/shot_noise.hpp"
#include "noise/vacuum.hpp"
#include "noise/ziggurat_tables.hpp"
#include "reference/chacha.hpp"
#include "reference/philox.hpp"

using namespace vexlume;

using native_tests::failure_message;

namespace {

// The four ChaCha constant words, placed in words 0..3 of every block input built here.
constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Compares bit patterns, so 0.0 and -0.0 differ and a NaN equals only a NaN with the same bits;
// the tests pin results to the last bit, sign of zero included.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(Complex a, Complex b) { return same_bits(a.re, b.re) && same_bits(a.im, b.im); }

// Relative tolerance 1e-14 on the modulus; for amplitude 0 only an exact zero modulus passes.
bool modulus_is(Complex z, double amplitude) {
    return std::fabs(std::hypot(z.re, z.im) - amplitude) <= 1e-14 * amplitude;
}

// A stride of -1 with data at the last element walks the array backwards, as the reversed-grid
// tests use.
View1<double> view_of(const double* data, std::size_t size, std::ptrdiff_t stride = 1) {
    return View1<double>{data, size, stride};
}

}  // namespace

NATIVE_TEST(chacha_block_matches_known_answers) {
    struct Case {
        const char* name;
        int rounds;
        std::uint32_t input[16];
        std::uint32_t output[16];
    };
    // Input words: 0..3 constants, 4..11 key, 12 block counter, 13..15 nonce; in the cases that
    // list only the constants, the remaining words are value-initialised to zero.
    const Case cases[] = {
        // RFC 7539 section 2.3.2: key 00:01:..:1f, block counter 1,
        // nonce 00:00:00:09:00:00:00:4a:00:00:00:00.
        {"rfc7539 chacha20", 20,
         {sigma[0], sigma[1], sigma[2], sigma[3], 0x03020100, 0x07060504, 0x0b0a0908,
          0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c, 0x00000001, 0x09000000,
          0x4a000000, 0x00000000},
         {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3, 0xc7f4d1c7, 0x0368c033, 0x9aaa2204,
          0x4e6cd4c3, 0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9, 0xd19c12b5, 0xb94e16de,
          0xe883d0cb, 0x4e3c50a2}},
        // All-zero 256-bit key, counter 0, stream 0: the ChaCha20 and ChaCha12
        // first blocks (keystream bytes 76 b8 e0 ad ... and 9b f4 9a 6a ...).
        {"zero key chacha20", 20,
         {sigma[0], sigma[1], sigma[2], sigma[3]},
         {0xade0b876, 0x903df1a0, 0xe56a5d40, 0x28bd8653, 0xb819d2bd, 0x1aed8da0, 0xccef36a8,
          0xc70d778b, 0x7c5941da, 0x8d485751, 0x3fe02477, 0x374ad8b8, 0xf4b8436a, 0x1ca11815,
          0x69b687c3, 0x8665eeb2}},
        {"zero key chacha12", 12,
         {sigma[0], sigma[1], sigma[2], sigma[3]},
         {0x6a9af49b, 0x53f95507, 0x12ce1f81, 0xd583265f, 0xbbc32904, 0x1474e049, 0xa589007e,
          0x5f15ae2e, 0x79f86405, 0xc0e37ad2, 0x3428e82c, 0x798cfaac, 0x2c9f623a, 0x1969dea0,
          0x2fe80b61, 0xbe261341}},
    };
    for (const Case& c : cases) {
        std::uint32_t output[16];
        chacha_block(c.input, output, c.rounds);
        // All 64 bytes at once; the name is printed so a failing case can be told apart.
        bool equal = native_tests::same_bytes(output, c.output, sizeof output);
        if (!equal) std::fprintf(stderr, "  mismatch in %s\n", c.name);
        EXPECT(equal);
    }
}

NATIVE_TEST(philox4x32_10_matches_known_answers) {
    // The known-answer vectors published with the generator (Random123).
    struct Case {
        std::uint32_t counter[4];
        std::uint32_t key[2];
        std::uint32_t output[4];
    };
    const Case cases[] = {
        {{0, 0, 0, 0}, {0, 0}, {0x6627e8d5, 0xe169c58d, 0xbc57ac4c, 0x9b00dbd8}},
        {{0xffffffff, 0xffffffff, 0xffffffff, 0xffffffff},
         {0xffffffff, 0xffffffff},
         {0x408f276d, 0x41c83b0e, 0xa20bc7c6, 0x6d5451fd}},
        {{0x243f6a88, 0x85a308d3, 0x13198a2e, 0x03707344},
         {0xa4093822, 0x299f31d0},
         {0xd16cfe09, 0x94fdcceb, 0x5001e420, 0x24126ea1}},
    };
    // Each case runs the ten rounds once and the 16 output bytes must match in word order; the
    // all-ones key wraps on its first increment.
    for (const Case& c : cases) {
        std::uint32_t output[4];
        philox4x32_10(c.counter, c.key, output);
        EXPECT(native_tests::same_bytes(output, c.output, sizeof output));
    }
}

NATIVE_TEST(seeded_vacuum_keys_are_distinct_per_seed_and_domain) {
    // The key schedule is the SplitMix64 mix of seed + (domain + 1)·golden ratio;
    // seed 0 in the measure domain mixes the golden ratio itself, whose image is
    // SplitMix64's first output from state 0.
    const VacuumKey zero = VacuumKey::from_seed(0);
    // Seed 0 in the default domain must give exactly these two words, so any change to the seed
    // mix shows here.
    EXPECT(zero.words()[0] == 0x7b1dcdaf && zero.words()[1] == 0xe220a839);
    const VacuumKey other = VacuumKey::from_seed(0, VacuumDomain::CoherentEnsemble);
    // The same seed in another domain must change at least one of the two words.
    EXPECT(other.words()[0] != zero.words()[0] || other.words()[1] != zero.words()[1]);
    // for_mask records the mask and leaves word 0 unchanged.
    EXPECT(zero.for_mask(7).mask() == 7 && zero.for_mask(7).words()[0] == zero.words()[0]);
    // Mask numbers must fit in 32 bits: 2^32 is the first one refused, and the message names it in
    // decimal.
    EXPECT(native_tests::failure_message([&] { zero.for_mask(std::uint64_t{1} << 32); }) ==
           "vacuum noise streams exist for at most 2^32 masks, not mask 4294967296");
}

NATIVE_TEST(seeded_generator_is_chacha12_block_by_block_under_pcg32_key) {
    // Keys of the PCG32 (XSH-RR) schedule, worked out separately in Python.
    struct Case {
        std::uint64_t seed;
        std::uint32_t key[8];
    };
    const Case cases[] = {
        {0, {0xf973f2ec, 0x45cdb581, 0x7346f087, 0xad6cad06, 0xe3a3d0d0, 0x67e71733, 0x72ea9bf2,
             0xfe7d8ad7}},
        {42, {0x7ba18fa4, 0x0a3d3258, 0xcca1b8ea, 0xb8140169, 0x75c88c2b, 0x54f7b418, 0xa16e448d,
              0xf220dfe4}},
        {UINT64_MAX, {0xe392472f, 0x102810d6, 0x952d5435, 0x435ef92c, 0x7b34e99a, 0x37c5dd03,
                      0xb0c77a63, 0x3e612043}},
    };
    for (const Case& c : cases) {
        // The generator under test; the expected stream is rebuilt independently from the case's
        // key through the reference block.
        NoiseRng rng = NoiseRng::with_seed(c.seed);
        // 37 blocks: two full refills of 16 blocks and part of a third.
        bool equal = true;
        for (std::uint32_t counter = 0; counter < 37; ++counter) {
            std::uint32_t input[16] = {sigma[0], sigma[1], sigma[2], sigma[3]};
            std::memcpy(input + 4, c.key, sizeof c.key);
            // Only the low counter word is set and words 13..15 stay zero: stream 0, counters
            // 0..36.
            input[12] = counter;
            std::uint32_t block[16];
            chacha_block(input, block, 12);
            for (int k = 0; k < 16; k += 2) {
                // Each 64-bit draw joins two consecutive block words, the even-indexed one as the
                // low half, so a block yields 8 draws and 37 blocks give 296.
                const std::uint64_t expected = std::uint64_t{block[k + 1]} << 32 | block[k];
                equal = equal && rng.draw64() == expected;
            }
        }
        EXPECT(equal);
    }

    // The same stream through the derived draws.
    NoiseRng rng = NoiseRng::with_seed(0);
    // The first draw of seed 0, the same value the block loop checks for counter 0.
    EXPECT(rng.draw64() == 0xbb2a3fb2cd2c6f7fULL);
    NoiseRng twin = NoiseRng::with_seed(0);
    // twin discards its first draw so that its phase() and rng's uniform() both start after one
    // draw; the expected u ≈ 0.773 and phase ≈ 4.86, about 2π·u.
    twin.draw64();
    const double u = rng.uniform();
    EXPECT(same_bits(u, 0x1.8c02f9291c4edp-1));
    EXPECT(same_bits(twin.phase(), 0x1.3706dc03365fap+2));
}

NATIVE_TEST(ziggurat_tables_hold_the_reference_rows) {
    struct Row {
        const double* table;
        int index;
        double value;
    };
    // Indices 0, 1, 2, 255 and 256: the tables have 257 entries, zig_x ending at exactly 0 and
    // zig_f at exactly 1.
    const Row rows[] = {
        {zig_x, 0, 3.91075795953709},      {zig_x, 1, 3.654152885361009},
        {zig_x, 2, 3.4492782985609645},    {zig_x, 255, 0.2152418959132738},
        {zig_x, 256, 0.0},                 {zig_f, 0, 0.000477467764586655},
        {zig_f, 1, 0.001260285930498598},  {zig_f, 94, 0.2064054063986793},
        {zig_f, 255, 0.9771017012827313},  {zig_f, 256, 1.0},
    };
    for (const Row& row : rows) {
        if (!same_bits(row.table[row.index], row.value)) {
            std::fprintf(stderr, "  %s[%d] = %.17g\n", row.table == zig_x ? "zig_x" : "zig_f",
                         row.index, row.table[row.index]);
            EXPECT(false);
        }
    }
    // zig_r, the bound the tail count below uses, must be the same double as zig_x[1], about
    // 3.654.
    EXPECT(zig_r == zig_x[1]);
    // A mistyped entry would most likely break the ordering of the layers.
    bool ordered = true;
    // i runs to 255 and compares with i + 1, so all 257 entries of both tables take part: x
    // strictly falling, f strictly rising.
    for (int i = 0; i < 256; ++i) {
        ordered = ordered && zig_x[i] > zig_x[i + 1] && zig_f[i] < zig_f[i + 1];
    }
    EXPECT(ordered);
}

NATIVE_TEST(normal_deviates_follow_the_model_sequence) {
    NoiseRng rng = NoiseRng::with_seed(2024);
    const double first[] = {0x1.e1336d08337fep-1,  0x1.5ec28244bd98dp-5,  0x1.4f19455a4061ep-3,
                            -0x1.4259312455fbap-1, -0x1.1f6c8ca0b6aafp-1, -0x1.155724f4b7b6ep+0};
    // Six bit-exact deviates from seed 2024, of both signs.
    for (double expected : first) EXPECT(same_bits(rng.normal_deviate(), expected));

    // Over 100000 deviates, which reach the tail 23 times and the wedge test
    // often: two tail values, one on each side, and a fingerprint of all bits
    // (rotate left by one after each xor) from the model.
    rng = NoiseRng::with_seed(2024);
    std::uint64_t fingerprint = 0;
    for (int k = 0; k < 100000; ++k) {
        const double x = rng.normal_deviate();
        // Both lie beyond zig_r ≈ 3.654 (about 3.77 and -4.21), one on each side.
        if (k == 12636) EXPECT(same_bits(x, 0x1.e299d9c0555a5p+1));
        if (k == 15658) EXPECT(same_bits(x, -0x1.0da53b05bc55cp+2));
        // Xor then rotate: order matters, so a swapped, dropped or extra deviate changes the
        // fingerprint, not only a changed bit.
        fingerprint = std::rotl(fingerprint ^ std::bit_cast<std::uint64_t>(x), 1);
    }
    EXPECT(fingerprint == 0xd17134942e51e9ccULL);
}

NATIVE_TEST(normal_deviates_are_standard_normal) {
    // Entropy-seeded, so the sample differs on every run; each bound sits about six standard
    // errors out to keep chance failures rare.
    NoiseRng rng = NoiseRng::from_entropy();
    const int count = 1000000;
    double sum = 0.0;
    double sum_squares = 0.0;
    int beyond_one = 0;
    int beyond_r = 0;
    for (int k = 0; k < count; ++k) {
        const double x = rng.normal_deviate();
        sum += x;
        sum_squares += x * x;
        beyond_one += std::fabs(x) > 1.0;
        beyond_r += std::fabs(x) > zig_r;
    }
    const double mean = sum / count;
    // Population variance E[x²] − mean², taken about the sample's own mean.
    const double variance = sum_squares / count - mean * mean;
    // Standard errors: 0.001 for the mean, 0.0014 for the variance,
    // 0.00047 for P(|x| > 1) = 0.3173, and 16 counts around 258 beyond R.
    EXPECT(std::fabs(mean) < 0.006);
    EXPECT(std::fabs(variance - 1.0) < 0.01);
    EXPECT(std::fabs(beyond_one / double(count) - 0.3173) < 0.003);
    // About 258 expected, P(|x| > 3.654) times a million; 160..360 is roughly ±6 standard errors
    // of 16.
    EXPECT(beyond_r > 160 && beyond_r < 360);
}

NATIVE_TEST(entropy_seeded_generators_differ) {
    NoiseRng a = NoiseRng::from_entropy();
    NoiseRng b = NoiseRng::from_entropy();
    bool differ = false;
    // Four 64-bit draws each; the test fails only if all four coincide.
    for (int k = 0; k < 4; ++k) differ = differ || a.draw64() != b.draw64();
    EXPECT(differ);
}

NATIVE_TEST(shot_noise_kind_names_match_exactly) {
    struct Case {
        std::string_view name;
        std::optional<ShotNoiseKind> kind;
    };
    using K = ShotNoiseKind;
    // Matching is exact: another case, a trailing space, an embedded NUL counted in the view's
    // length of 14, a prefix and the empty name all give no kind.
    const Case cases[] = {
        {"variable_phase_only", K::VariablePhaseOnly},
        {"constant_phse_only", K::ConstantPhaseOnly},
        {"variable_both", K::VariableBoth},
        {"constant_both", K::ConstantBoth},
        {"constant_phase_only", std::nullopt},
        {"Variable_both", std::nullopt},
        {"variable_both ", std::nullopt},
        {std::string_view("variable_both\0", 14), std::nullopt},
        {"variable", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT(shot_noise_kind_from_name(c.name) == c.kind);
}

NATIVE_TEST(shot_noise_field_draws_per_point_in_index_order) {
    // A zero and a negative frequency among the points; dw is given apart.
    // Seed 13 puts the phase at the zero frequency in the third quadrant,
    // where the signs of the zeros show the full complex product.
    const double w[] = {0.75, 1.5, 0.0, -3.0, 2.25};
    // dw is passed apart, not derived from w, which is not evenly spaced.
    const double dw = 0.5;
    using K = ShotNoiseKind;
    for (K kind : {K::VariablePhaseOnly, K::ConstantPhaseOnly, K::VariableBoth, K::ConstantBoth}) {
        const bool variable = kind == K::VariablePhaseOnly || kind == K::VariableBoth;
        const bool gaussian = kind == K::VariableBoth || kind == K::ConstantBoth;
        const auto field = shot_noise_field(view_of(w, 5), dw, kind, NoiseRng::with_seed(13));
        EXPECT(field.extents[0] == 5 && field.strides[0] == 1);
        NoiseRng twin = NoiseRng::with_seed(13);
        for (std::size_t i = 0; i < 5; ++i) {
            // Amplitude sqrt(|w|/dw · half_hbar), from the point itself for the variable kinds and
            // from w[0] for the constant ones: for point 0, 0.75/0.5 = 1.5.
            const double a = std::sqrt(std::fabs(variable ? w[i] : w[0]) / dw * half_hbar);
            Complex expected;
            if (gaussian) {
                // The Gaussian kinds draw two deviates per point, real part first, and the field
                // must consume them in that order.
                const double re = twin.normal_deviate();
                expected = Complex{re * a, twin.normal_deviate() * a};
            } else {
                // The complex product (a + 0i)(cos + i sin), which also fixes
                // the signs of the zeros at the zero frequency.
                const double phi = twin.phase();
                const double c = std::cos(phi);
                const double s = std::sin(phi);
                expected = Complex{a * c - 0.0 * s, 0.0 * c + a * s};
                EXPECT(modulus_is(field.view()[i], a) || a == 0.0);
            }
            EXPECT(same_bits(field.view()[i], expected));
        }
    }
}

NATIVE_TEST(shot_noise_field_walks_a_reversed_grid_in_memory_order) {
    const double memory[] = {1.0, 2.0, 3.0, 4.0};
    const double dw = 1.0;
    const auto forward =
        shot_noise_field(view_of(memory, 4), dw, ShotNoiseKind::VariableBoth, NoiseRng::with_seed(3));
    // The reversed grid 4, 3, 2, 1: its draws go to memory positions 0..3.
    const auto reversed = shot_noise_field(view_of(memory + 3, 4, -1), dw,
                                           ShotNoiseKind::VariableBoth, NoiseRng::with_seed(3));
    // The output keeps the input's layout: stride -1 and origin 3, so view index i lives at buffer
    // position 3 − i.
    EXPECT(reversed.extents[0] == 4 && reversed.strides[0] == -1 && reversed.origin == 3);
    for (std::size_t i = 0; i < 4; ++i) {
        // Draws follow memory, not logical order: view index i matches forward index 3 − i, and
        // the buffers agree element by element.
        EXPECT(same_bits(reversed.view()[i], forward.view()[3 - i]));
        EXPECT(same_bits(reversed.buffer[i], forward.buffer[i]));
    }

    // The constant kinds take their amplitude from logical point 0 (here 4).
    const auto constant = shot_noise_field(view_of(memory + 3, 4, -1), dw,
                                           ShotNoiseKind::ConstantPhaseOnly, NoiseRng::with_seed(3));
    for (std::size_t i = 0; i < 4; ++i) {
        // Logical point 0 of the reversed view is memory[3] = 4, so every point has the amplitude
        // of w = 4 at dw = 1.
        EXPECT(modulus_is(constant.view()[i], shot_noise_amplitude(4.0, dw)));
    }

    // Any other stride is walked in index order.
    const double spaced[] = {1.0, -1.0, 2.0, -1.0, 3.0, -1.0, 4.0};
    const auto strided = shot_noise_field(view_of(spaced, 4, 2), dw,
                                          ShotNoiseKind::VariableBoth, NoiseRng::with_seed(3));
    // Stride 2 is not kept: the output is packed with stride 1, and since the logical values 1, 2,
    // 3, 4 equal the forward grid, the draws agree too.
    EXPECT(strided.strides[0] == 1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT(same_bits(strided.view()[i], forward.view()[i]));
}

NATIVE_TEST(shot_noise_with_degenerate_steps_is_not_finite) {
    const auto nan = [](Complex z) { return std::isnan(z.re) && std::isnan(z.im); };
    const auto infinite = [](Complex z) { return std::isinf(z.re) || std::isinf(z.im); };

    const double falling[] = {2.0, 1.0, 0.0, -1.0};  // dw = -1
    // shot_noise takes dw from the first two points, 1 − 2 = −1, so |w|/dw < 0 and the square root
    // is NaN, except at w = 0, where the amplitude is a zero and the point stays zero.
    const auto f = shot_noise(view_of(falling, 4), ShotNoiseKind::VariablePhaseOnly, 1);
    EXPECT(nan(f.view()[0]) && nan(f.view()[1]) && nan(f.view()[3]));
    EXPECT(f.view()[2].re == 0.0 && f.view()[2].im == 0.0);

    const double flat[] = {0.0, 0.0, 5.0};  // dw = 0
    const auto g = shot_noise(view_of(flat, 3), ShotNoiseKind::VariablePhaseOnly, 1);
    // dw = 0 − 0 = 0: 0/0 is NaN at the first point and 5/0 is infinite at the last.
    EXPECT(nan(g.view()[0]) && infinite(g.view()[2]));

    // w[0] = 0 silences the constant kinds entirely.
    const double from_zero[] = {0.0, 1.0, 2.0};
    for (ShotNoiseKind kind : {ShotNoiseKind::ConstantPhaseOnly, ShotNoiseKind::ConstantBoth}) {
        // The amplitude from w[0] = 0 is zero, so every point of a constant kind is zero whatever
        // its phase or deviates.
        const auto z = shot_noise(view_of(from_zero, 3), kind, 1);
        for (std::size_t i = 0; i < 3; ++i) EXPECT(z.view()[i].re == 0.0 && z.view()[i].im == 0.0);
    }
}

NATIVE_TEST(shot_noise_checks_the_grid_and_seeds) {
    const double w[] = {1.0, 2.0, 3.0};
    // One point leaves no second point to take the step from; an empty grid fails the same way.
    EXPECT(starts_with(failure_message([&] { shot_noise(view_of(w, 1), {}, 5); }),
                       "index out of bounds"));
    EXPECT(starts_with(failure_message([&] { shot_noise(view_of(w, 0), {}, std::nullopt); }),
                       "index out of bounds"));

    // The largest seed is accepted, and two points are enough.
    const auto two = shot_noise(view_of(w, 2), ShotNoiseKind::VariablePhaseOnly, UINT64_MAX);
    EXPECT(two.extents[0] == 2);

    const auto a = shot_noise(view_of(w, 3), ShotNoiseKind::ConstantBoth, 99);
    const auto b = shot_noise(view_of(w, 3), ShotNoiseKind::ConstantBoth, 99);
    // Seed 99 through shot_noise must equal NoiseRng::with_seed(99) through shot_noise_field with
    // dw = 2 − 1 = 1, bit for bit.
    const auto direct = shot_noise_field(view_of(w, 3), 1.0, ShotNoiseKind::ConstantBoth,
                                         NoiseRng::with_seed(99));
    // Without a seed the result must differ from seed 99's in at least one point.
    const auto c = shot_noise(view_of(w, 3), ShotNoiseKind::ConstantBoth, std::nullopt);
    bool c_differs = false;
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT(same_bits(a.view()[i], b.view()[i]) && same_bits(a.view()[i], direct.view()[i]));
        c_differs = c_differs || !same_bits(a.view()[i], c.view()[i]);
    }
    EXPECT(c_differs);
}

NATIVE_TEST(mask_noise_combines_spectrum_and_vacuum_noise) {
    const double w[] = {1.0, 2.0, 3.0, 4.0};
    const double dw = 1.0;
    // Spectrum values of the size of the noise (about 1e-17), so that the
    // noise part can be recovered from the sum without cancellation.
    const Complex spectrum[] = {{1e-17, -2e-17}, {3.5e-17, 2.5e-18}, {-1e-17, 4e-18}, {0.0, 7e-17}};
    const View1<Complex> s{spectrum, 4, 1};
    // The noise amplitude at point i with dw = 1, which each case scales.
    const auto a = [&](std::size_t i) { return shot_noise_amplitude(w[i], dw); };

    struct Case {
        double m;
        std::function<bool(Complex out, std::size_t i)> holds;
    };
    // Read with the cases: m = 1 gives the spectrum bits, m = −1 its exact negation, m = 0 pure
    // noise of modulus a, m = 0.6 the spectrum times 0.6 plus noise of modulus 0.8·a = sqrt(1 −
    // 0.36)·a, and m = 1.5 NaN in both parts.
    const Case cases[] = {
        {1.0, [&](Complex z, std::size_t i) { return same_bits(z, spectrum[i]); }},
        {-1.0,
         [&](Complex z, std::size_t i) {
             return z.re == -spectrum[i].re && z.im == -spectrum[i].im;
         }},
        {0.0, [&](Complex z, std::size_t i) { return modulus_is(z, a(i)); }},
        {0.6,
         [&](Complex z, std::size_t i) {
             return modulus_is(Complex{z.re - 0.6 * spectrum[i].re, z.im - 0.6 * spectrum[i].im},
                               0.8 * a(i));
         }},
        {1.5, [](Complex z, std::size_t) { return std::isnan(z.re) && std::isnan(z.im); }},
    };
    for (const Case& c : cases) {
        const double mask[] = {c.m, c.m, c.m, c.m};
        // mask_noise takes no seed, so for the noisy cases only statements about the modulus can
        // be checked.
        const auto out = mask_noise(view_of(w, 4), s, view_of(mask, 4));
        EXPECT(out.extents[0] == 4 && out.strides[0] == 1 && out.origin == 0);
        for (std::size_t i = 0; i < 4; ++i) {
            if (!c.holds(out.view()[i], i)) {
                std::fprintf(stderr, "  mask %g, point %zu\n", c.m, i);
                EXPECT(false);
            }
        }
    }

    // Only the point with |m| > 1 turns NaN; two calls draw different noise.
    const double mixed[] = {0.0, 2.0, 0.0, 0.0};
    const auto first = mask_noise(view_of(w, 4), s, view_of(mixed, 4));
    const auto second = mask_noise(view_of(w, 4), s, view_of(mixed, 4));
    EXPECT(std::isnan(first.view()[1].re) && !std::isnan(first.view()[0].re));
    EXPECT(!same_bits(first.view()[0], second.view()[0]));

    // A reversed grid still pairs noise point i with spectrum and mask point i.
    const double zeros[] = {0.0, 0.0, 0.0, 0.0};
    const double falling_memory[] = {4.0, 3.0, 2.0, 1.0};
    // The reversed view reads w as 1, 2, 3, 4, so point i has a(i) as on the forward grid; unlike
    // shot_noise_field, the output is packed with stride 1.
    const auto reversed = mask_noise(view_of(falling_memory + 3, 4, -1), s, view_of(zeros, 4));
    EXPECT(reversed.strides[0] == 1);
    for (std::size_t i = 0; i < 4; ++i) EXPECT(modulus_is(reversed.view()[i], a(i)));
}

NATIVE_TEST(mask_noise_rejects_mismatched_lengths) {
    const double w[] = {1.0, 2.0, 3.0};
    const Complex spectrum[] = {{1.0, 0.0}, {1.0, 0.0}, {1.0, 0.0}};
    const double mask[] = {0.5, 0.5, 0.5};
    // A length mismatch fails this one assertion, compared in full; the other failure is matched
    // by prefix, and an empty expectation means the call must not fail.
    const std::string mismatch = "assertion failed: part.equal_dim(dimension)";
    struct Case {
        std::size_t grid, spectrum, mask;
        std::string message;
    };
    const Case cases[] = {
        {3, 2, 3, mismatch},
        {3, 3, 2, mismatch},
        {2, 3, 3, mismatch},
        {2, 2, 2, ""},
        {1, 1, 1, "index out of bounds"},
    };
    for (const Case& c : cases) {
        const std::string message = failure_message([&] {
            mask_noise(view_of(w, c.grid), View1<Complex>{spectrum, c.spectrum, 1},
                       view_of(mask, c.mask));
        });
        EXPECT(c.message.empty() ? message.empty()
                                 : c.message == mismatch ? message == mismatch
                                                         : starts_with(message, c.message));
    }
}

NATIVE_TEST(vacuum_phases_are_uniform_and_streams_uncorrelated) {
    // Per stream: the low moments of the unit phasor vanish and the angles fill
    // 64 equal bins (chi-square with 63 degrees of freedom, +8 sigma bound).
    // Across streams that differ in one counter word (row low or high word,
    // mask, domain), the phasors of the same points do not correlate.
    const std::size_t n = 1 << 16;
    // With n = 65536 the bound is 6/256 ≈ 0.023, against a standard deviation of at most
    // 1/sqrt(2n) ≈ 0.0028 for each moment's mean.
    const double bound = 6.0 / std::sqrt(static_cast<double>(n));
    struct Stream {
        const char* name;
        VacuumKey key;
        std::uint64_t row;
    };
    const VacuumKey key = VacuumKey::from_seed(3);
    const Stream streams[] = {
        {"row 0", key, 0},
        {"row 1", key, 1},
        {"row 2^32", key, std::uint64_t{1} << 32},
        {"mask 1", key.for_mask(1), 0},
        {"last mask, last row", key.for_mask(0xffffffff), UINT64_MAX},
        {"other domain", VacuumKey::from_seed(3, VacuumDomain::CoherentEnsemble), 0},
    };
    std::vector<std::vector<double>> cosines;
    std::vector<std::vector<double>> sines;
    for (const Stream& stream : streams) {
        std::vector<double> re(n), im(n);
        // Fills re and im with n phasors of the given row under the stream's key and mask.
        stream.key.phasors(stream.row, n, re.data(), im.data());
        double m1 = 0, m2 = 0, m3 = 0;
        std::vector<double> counts(64, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            m1 += re[k];
            m2 += re[k] * re[k] - im[k] * im[k];            // Re e^{2i phi}
            m3 += re[k] * im[k];                            // Im e^{2i phi} / 2
            const double angle = std::atan2(im[k], re[k]);  // (-pi, pi]
            // atan2 lies in (−π, π], which maps to [0, 64]; π itself would land in bin 64, so min
            // clamps it to 63.
            const int bin = std::min(63, static_cast<int>((angle + std::numbers::pi) / (2 * std::numbers::pi) * 64));
            counts[bin] += 1;
        }
        double chi2 = 0;
        // Expected count per bin n/64 = 1024; the chi-square with 63 degrees of freedom has
        // variance 126, so the bound is 63 + 8·sqrt(126) ≈ 152.8.
        for (double c : counts) chi2 += (c - n / 64.0) * (c - n / 64.0) / (n / 64.0);
        const bool uniform = std::fabs(m1 / n) < bound && std::fabs(m2 / n) < bound &&
                             std::fabs(m3 / n) < bound && chi2 < 63 + 8 * std::sqrt(126.0);
        if (!uniform) std::fprintf(stderr, "  %s: chi2 %.1f\n", stream.name, chi2);
        EXPECT(uniform);
        cosines.push_back(re);
        sines.push_back(im);
    }
    for (std::size_t a = 0; a < cosines.size(); ++a) {
        for (std::size_t b = a + 1; b < cosines.size(); ++b) {
            double c = 0;
            for (std::size_t k = 0; k < n; ++k) {
                // cos a·cos b + sin a·sin b = cos(φa − φb), summed over the same points of two
                // streams.
                c += cosines[a][k] * cosines[b][k] + sines[a][k] * sines[b][k];
            }
            // The mean of cos(phi_a - phi_b) has standard deviation 1/sqrt(2n).
            const bool independent = std::fabs(c / n) < bound;
            if (!independent) {
                std::fprintf(stderr, "  %s and %s correlate: %.3g\n", streams[a].name,
                             streams[b].name, c / n);
            }
            EXPECT(independent);
        }
    }
}

// ------------------------------------------------------- coherent ensembles

NATIVE_TEST(coherent_ensemble_rows_depend_on_seed_and_global_row_only) {
    constexpr std::size_t points = 37;  // not a whole number of generator words per vector
    constexpr std::size_t rows = 70;    // several groups of rows, the last one short
    std::vector<double> w(points);
    std::vector<Complex> mean(points);
    for (std::size_t k = 0; k < points; ++k) {
        w[k] = 1.2e15 + static_cast<double>(k) * 1e12;
        mean[k] = Complex{1e-9 * static_cast<double>(k), -2e-9};
    }
    // Runs the ensemble for `count` rows from global row first_row into a buffer with column
    // stride col_stride, prefilled with −1 − i so unwritten gaps stand out, then packs the written
    // elements row-major.
    const auto generate = [&](CoherentVacuum vacuum, std::uint64_t first_row, std::size_t count,
                              std::size_t max_workers, std::ptrdiff_t col_stride) {
        // Element (r, k) sits at (r·points + k)·col_stride, since the row stride is
        // points·col_stride: with stride 2 and 17 rows, 1258 elements, every second one written.
        std::vector<Complex> out(count * points * static_cast<std::size_t>(col_stride),
                                 Complex{-1.0, -1.0});
        CoherentEnsembleRequest request;
        request.mean_field = View1<Complex>{mean.data(), points, 1};
        request.w = View1<double>{w.data(), points, 1};
        request.out = OutputView2<Complex>{out.data(), count, points,
                                           static_cast<std::ptrdiff_t>(points) * col_stride,
                                           col_stride};
        request.seed = 99;
        request.first_row = first_row;
        request.vacuum = vacuum;
        request.max_workers = max_workers;
        coherent_ensemble(request);
        std::vector<Complex> packed;
        for (std::size_t i = 0; i < count * points; ++i) {
            packed.push_back(out[i * static_cast<std::size_t>(col_stride)]);
        }
        return packed;
    };
    // Compares with ==, so here 0.0 equals −0.0, unlike same_bits.
    const auto same = [](const std::vector<Complex>& a, const std::vector<Complex>& b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](Complex x, Complex y) {
                   return x.re == y.re && x.im == y.im;
               });
    };
    for (CoherentVacuum vacuum : {CoherentVacuum::Phase, CoherentVacuum::Gaussian}) {
        // Rows 0..69 in one call against rows 0..16 and 17..69 in two calls with other worker
        // limits and strides; equality shows each row depends only on seed and global row.
        const std::vector<Complex> whole = generate(vacuum, 0, rows, 0, 1);
        std::vector<Complex> split = generate(vacuum, 0, 17, 1, 2);
        const std::vector<Complex> rest = generate(vacuum, 17, rows - 17, 2, 1);
        split.insert(split.end(), rest.begin(), rest.end());
        EXPECT(same(whole, split));
        // Starting at global row 1 shifts every row's noise, so the result must differ.
        EXPECT(!same(whole, generate(vacuum, 1, rows, 0, 1)));
        bool noisy = true;
        for (std::size_t i = 0; i < whole.size(); ++i) {
            // Every real part must move off the mean and every imaginary part stay finite.
            noisy = noisy && whole[i].re != mean[i % points].re && std::isfinite(whole[i].im);
        }
        EXPECT(noisy);
    }
    // The two vacuum kinds must not give the same ensemble for the same seed.
    EXPECT(!same(generate(CoherentVacuum::Phase, 0, rows, 0, 1),
                 generate(CoherentVacuum::Gaussian, 0, rows, 0, 1)));
}
