// The vector paths: keystream blocks against the scalar block function, the
// vacuum's words against scalar Philox, phasors against a long-double
// reference, and the choice of path.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "harness.hpp"
#include "noise/rng.hpp"
#include "noise/simd.hpp"
#include "noise/simd_kernels.hpp"
#include "reference/chacha.hpp"
#include "reference/philox.hpp"
#include "statistics/field_loops.hpp"

// The noise kernels at the widest level's width for any processor
// (simd_wide_model.cpp).
VEXLUME_DECLARE_SIMD_KERNELS(simd_wide_model)

using namespace vexlume;

using native_tests::failure_message;

namespace {

// The four fixed words that scalar_blocks puts in input words 0 to 3 of every block, whatever the
// key, stream or counter.
constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Largest absolute error of a phasor component allowed on any path: half an
// ulp of 1 (the rounding of the last addition) and a little for the table's
// rounding and the polynomials. unit_phasors_match_long_double_cos_and_sin
// prints the largest measured.
constexpr double phasor_error_bound = 0x1p-53 + 0x1p-56;

// Builds the 16-word input once: words 0-3 from sigma, 4-11 the key, 14-15 the stream with its low
// word first. Then, for each block, it rewrites only words 12-13 with the 64-bit block number and
// runs chacha_block into that block's 16 output words. Zero blocks give an empty vector.
std::vector<std::uint32_t> scalar_blocks(const std::uint32_t key[8], std::uint64_t stream,
                                         std::uint64_t counter, std::size_t blocks) {
    // Block b fills words 16b to 16b + 15, the layout that chacha12_blocks is compared against.
    std::vector<std::uint32_t> words(16 * blocks);
    // Words 4 to 15 start at zero and are all overwritten before the first block.
    std::uint32_t input[16] = {sigma[0], sigma[1], sigma[2], sigma[3]};
    std::memcpy(input + 4, key, 8 * sizeof(std::uint32_t));
    // The 64-bit stream is split low word first: stream 0x0123456789abcdef gives word 14 =
    // 0x89abcdef and word 15 = 0x01234567.
    input[14] = static_cast<std::uint32_t>(stream);
    input[15] = static_cast<std::uint32_t>(stream >> 32);
    for (std::size_t block = 0; block < blocks; ++block) {
        // The sum wraps modulo 2^64. Counter 0xfffffffffffffffe over 5 blocks numbers them 2^64 -
        // 2, 2^64 - 1, 0, 1 and 2. Counter 0xfffffffd reaches 0x100000000 at block 3, where word
        // 12 becomes 0 and word 13 becomes 1.
        const std::uint64_t number = counter + block;
        input[12] = static_cast<std::uint32_t>(number);
        input[13] = static_cast<std::uint32_t>(number >> 32);
        chacha_block(input, words.data() + 16 * block, 12);
    }
    return words;
}

// Each of these keys is run through every stream/counter case on every level. The third key also
// checks the process's own path at the end of the keystream test.
const std::uint32_t test_keys[][8] = {
    {0, 0, 0, 0, 0, 0, 0, 0},
    {0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c, 0x13121110, 0x17161514, 0x1b1a1918,
     0x1f1e1d1c},
    {0xffffffff, 0x80000000, 0xdeadbeef, 0x00000001, 0x7fffffff, 0xc0ffee00, 0x12345678,
     0xfedcba98},
};

// Outputs are written into buffers this much longer than asked for, filled
// with a marker, so that a path writing past its end is caught.
constexpr std::size_t guard = 64;
// The fill for guard words of 32-bit outputs. Any other value found there means a path wrote past
// the n words it was asked for.
constexpr std::uint32_t marker_word = 0xa5a5a5a5;

// The caller passes a pointer one past the last word it asked for, in a buffer that has at least
// guard more words, all set to marker_word.
bool guard_intact(const std::uint32_t* after_end) {
    for (std::size_t i = 0; i < guard; ++i) {
        if (after_end[i] != marker_word) return false;
    }
    return true;
}

// Double buffers are filled with NAN instead of a marker word. NaN never compares equal, even to
// itself, so std::isnan is the test here.
bool guard_intact(const double* after_end) {
    for (std::size_t i = 0; i < guard; ++i) {
        if (!std::isnan(after_end[i])) return false;
    }
    return true;
}

// The exact phasor of a draw, in long double: 2 pi (d + 1/2) / 2^32 taken in
// (-pi, pi] so the argument is as small as it can be.
void reference_phasor(std::uint32_t draw, long double& re, long double& im) {
    // 2 pi to long-double precision, so the reference angle carries more bits than the double
    // results it judges.
    const long double two_pi = 6.283185307179586476925286766559L;
    // The half-step offset keeps turns strictly inside (0, 1): draw 0 gives 2^-33 and draw
    // 0xffffffff gives 1 - 2^-33, so no draw maps to exactly 0 or to a half turn.
    const long double turns = (static_cast<long double>(draw) + 0.5L) * 0x1p-32L;
    // Turns at or above one half move down by a whole turn. Draw 0x80000000 gives 0.5 + 2^-33,
    // hence -0.5 + 2^-33 turns, just above -pi. Draw 0xffffffff gives -2^-33 turns, a tiny
    // negative angle.
    const long double angle = (turns >= 0.5L ? turns - 1.0L : turns) * two_pi;
    re = cosl(angle);
    im = sinl(angle);
}

// The word of point k of a row, straight from the scalar generator.
// Word k of a row of n points: rows of 32 points or more take word
// (k mod 32) / 8 of counter 8 (k / 32) + k mod 8; shorter rows take word k / q
// of counter k mod q, q the smallest power of two with 4q >= n.
std::uint32_t scalar_vacuum_word(const std::uint32_t key[2], std::uint32_t mask,
                                 std::uint64_t row, std::uint64_t n, std::uint64_t k) {
    // Short rows spread their n words over q counters of four words each. For n = 5, q goes 1 to 2
    // and stops, since 8 >= 5, so point 3 takes counter 3 % 2 = 1, word 3 / 2 = 1. For n of 0 or
    // 1, q stays 1.
    std::uint64_t q = 1;
    while (4 * q < n) q *= 2;
    // For rows of 32 points or more, q is worked out but not used.
    const bool short_row = n < 32;
    // A long row uses eight counters per 32-point chunk. For k = 45, the counter is 8 * 1 + 45 % 8
    // = 13 and the word is (45 % 32) / 8 = 1. The row's low and high words and the mask fill the
    // other three counter words.
    const std::uint32_t counter[4] = {
        static_cast<std::uint32_t>(short_row ? k % q : 8 * (k / 32) + k % 8),
        static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(row >> 32), mask};
    std::uint32_t out[4];
    philox4x32_10(counter, key, out);
    // The answer depends on n as well as k, so callers must pass the row's full length, not a
    // part's.
    return out[short_row ? k / q : (k % 32) / 8];
}

// About 1.5 million draws: both sides of every table cell's edges (where the
// polynomial's argument is largest and the cell changes), the ends of the
// range, and random words.
std::vector<std::uint32_t> phasor_test_draws() {
    // Both ends of the range and both sides of its midpoint.
    std::vector<std::uint32_t> draws = {0, 1, 0x7fffffff, 0x80000000, 0xffffffff, 0xfffffffe};
    // Cells are 2^24 draws wide, so edges run from 0 to 2^32. Cell 0 has nothing below it, and
    // edge 2^32 only adds the 1024 draws just under it. That gives about 255 * 2048 + 2048 edge
    // draws, roughly half a million.
    for (std::uint64_t cell = 0; cell <= 256; ++cell) {
        const std::uint64_t edge = cell << 24;
        for (std::uint64_t offset = 0; offset < 1024; ++offset) {
            // The bound test keeps draws in range, since edge + offset can pass UINT32_MAX at the
            // top edge.
            if (edge + offset <= UINT32_MAX) draws.push_back(static_cast<std::uint32_t>(edge + offset));
            // Written as edge >= offset + 1 so that edge - 1 - offset never goes below zero in
            // unsigned arithmetic.
            if (edge >= offset + 1) draws.push_back(static_cast<std::uint32_t>(edge - 1 - offset));
        }
        // The middle of the cell, where the offset is zero.
        draws.push_back(static_cast<std::uint32_t>(edge + (1 << 23)));
    }
    const std::uint32_t key[2] = {0x01234567, 0x89abcdef};
    std::vector<std::uint32_t> random(1'000'000);
    // The random words come from the Baseline vacuum path with a fixed key, mask and row. Every
    // run tests the same draws, so a worst draw printed by the phasor test can be reproduced.
    // Those words are checked against scalar Philox in
    // vacuum_words_are_scalar_philox_on_every_path.
    vacuum_words(SimdLevel::Baseline, key, 5, 77, random.size(), random.data());
    draws.insert(draws.end(), random.begin(), random.end());
    return draws;
}

// Two-word Philox keys. The third is the one the phasor, batching and fused-filter tests use, and
// the second is the one the run test uses.
const std::uint32_t vacuum_keys[][2] = {{0, 0}, {0xffffffff, 0xffffffff}, {0xa4093822, 0x299f31d0}};

}  // namespace

// Every supported level, key and case must give exactly the scalar keystream. Each case also
// checks the guard, so a path that writes whole vector batches past the last asked-for block fails
// even when its blocks are right.
NATIVE_TEST(chacha12_blocks_match_the_scalar_block_on_every_path) {
    struct Case {
        std::uint64_t stream;
        std::uint64_t counter;
        std::size_t blocks;
    };
    // 0x1fffffff0 + 16 = 0x200000000, so in the second carry case the low word wraps at block 16
    // of 35. The last case asks for zero blocks: nothing may be written, and only the guard at
    // out.data() is checked.
    const Case cases[] = {
        {0, 0, 1},
        {0, 0, 3},
        {0, 5, 17},
        {0x0123456789abcdef, 0, 33},
        {0xffffffffffffffff, 1000, 64},
        {7, 0xfffffffdULL, 7},            // the counter carries from word 12 into 13
        {7, 0x1fffffff0ULL, 35},          // carries inside a batch, not at its start
        {0, 0xfffffffffffffffeULL, 5},    // wraps to 0 after 2^64 - 1
        {0, 0, 0},
    };
    for (SimdLevel level : supported_simd_levels()) {
        for (const auto& key : test_keys) {
            for (const Case& c : cases) {
                const std::vector<std::uint32_t> expected =
                    scalar_blocks(key, c.stream, c.counter, c.blocks);
                // Sized for the asked blocks plus the guard, all set to the marker, so writes into
                // the guard can be told apart from untouched words.
                std::vector<std::uint32_t> out(16 * c.blocks + guard, marker_word);
                chacha12_blocks(level, key, c.stream, c.counter, c.blocks, out.data());
                // Compares only expected.size() words from the start of out. The guard words are
                // left to guard_intact.
                const bool equal = std::equal(expected.begin(), expected.end(), out.begin());
                if (!equal) {
                    std::fprintf(stderr, "  %s: stream %llx counter %llx blocks %zu differ\n",
                                 simd_level_name(level), (unsigned long long)c.stream,
                                 (unsigned long long)c.counter, c.blocks);
                }
                EXPECT(equal);
                EXPECT(guard_intact(out.data() + 16 * c.blocks));
            }
        }
    }
    // The process's own path gives the same keystream.
    std::vector<std::uint32_t> out(16 * 19);
    // The level-free overload runs the process's chosen path. Counter 0xffffffff makes the carry
    // into word 13 fall on the second block.
    chacha12_blocks(test_keys[2], 3, 0xffffffffULL, 19, out.data());
    EXPECT(out == scalar_blocks(test_keys[2], 3, 0xffffffffULL, 19));
}

// For each level, key, row, mask and length, every word of the row must equal scalar_vacuum_word
// for the same n, because the word layout changes with n. The guard check catches writes past n.
NATIVE_TEST(vacuum_words_are_scalar_philox_on_every_path) {
    // Lengths around the vector widths and the 32-point chunks; rows that use
    // the counter's high word; masks up to the largest.
    const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  12,  15,  16,
                                   17, 24, 31, 32, 33, 100, 1027};
    // UINT64_MAX and the large constant put nonzero values in the counter's row-high word. Row 0
    // leaves it zero.
    const std::uint64_t rows[] = {0, 1, 0x9e3779b97f4a7c15ULL, UINT64_MAX};
    const std::uint32_t masks[] = {0, 1, UINT32_MAX};
    for (SimdLevel level : supported_simd_levels()) {
        for (const auto& key : vacuum_keys) {
            for (std::uint64_t row : rows) {
                for (std::uint32_t mask : masks) {
                    for (std::size_t n : lengths) {
                        // Length 0 leaves out holding only the guard, which must stay intact.
                        std::vector<std::uint32_t> out(n + guard, marker_word);
                        vacuum_words(level, key, mask, row, n, out.data());
                        bool equal = true;
                        for (std::size_t k = 0; k < n; ++k) {
                            // Once a mismatch is found, the && skips the scalar Philox call for
                            // the remaining points.
                            equal = equal && out[k] == scalar_vacuum_word(key, mask, row, n, k);
                        }
                        if (!equal) {
                            std::fprintf(stderr, "  %s: row %llx mask %x n %zu differ\n",
                                         simd_level_name(level), (unsigned long long)row,
                                         mask, n);
                        }
                        EXPECT(equal);
                        EXPECT(guard_intact(out.data() + n));
                    }
                }
            }
        }
    }
}

// Baseline's bits are computed first as the reference. Each level is then measured against the
// long-double cos and sin and held to the error bound, and must match Baseline bit for bit.
NATIVE_TEST(unit_phasors_match_long_double_cos_and_sin) {
    const std::vector<std::uint32_t> draws = phasor_test_draws();
    const std::size_t n = draws.size();
    std::vector<double> baseline_re(n);
    std::vector<double> baseline_im(n);
    // Baseline is always in the supported list, so this reference exists on every processor.
    unit_phasors(SimdLevel::Baseline, draws.data(), n, baseline_re.data(), baseline_im.data());
    for (SimdLevel level : supported_simd_levels()) {
        std::vector<double> re(n);
        std::vector<double> im(n);
        unit_phasors(level, draws.data(), n, re.data(), im.data());
        double max_error = 0;
        double max_modulus_error = 0;
        std::uint32_t worst = 0;
        for (std::size_t i = 0; i < n; ++i) {
            long double exact_re;
            long double exact_im;
            reference_phasor(draws[i], exact_re, exact_im);
            // The error is the larger of the two component errors, worked out in long double and
            // then narrowed to double.
            const double error = static_cast<double>(
                std::fmax(std::fabs(re[i] - exact_re), std::fabs(im[i] - exact_im)));
            if (error > max_error) {
                max_error = error;
                worst = draws[i];
            }
            // The modulus is taken in long double from the double components, so its own rounding
            // stays below what it measures.
            const long double modulus =
                sqrtl(static_cast<long double>(re[i]) * re[i] +
                      static_cast<long double>(im[i]) * im[i]);
            max_modulus_error =
                std::fmax(max_modulus_error, static_cast<double>(std::fabs(modulus - 1.0L)));
        }
        std::printf("  %s: max error %.3g at draw %#x, modulus %.3g\n", simd_level_name(level),
                    max_error, worst, max_modulus_error);
        EXPECT(max_error <= phasor_error_bound);
        // Each component is off by at most the bound, so |z| differs from 1 by at most sqrt(2)
        // times the bound. The factor 2 covers that.
        EXPECT(max_modulus_error <= 2 * phasor_error_bound);
        // Every path computes the same bits.
        EXPECT(native_tests::same_bytes(re.data(), baseline_re.data(), n * sizeof(double)));
        EXPECT(native_tests::same_bytes(im.data(), baseline_im.data(), n * sizeof(double)));
    }
    // The supported list runs upward from Baseline, so back() is the widest level this processor
    // can run.
    if (supported_simd_levels().back() == SimdLevel::Avx512) {
        // The table's cells from the first octant by reflections and quarter
        // turns, on processors whose gathers are slow.
        std::vector<double> re(n);
        std::vector<double> im(n);
        // This variant is compared only with Baseline's bits. Matching them means it also meets
        // the long-double bound already checked for Baseline.
        simd_octant_avx512::unit_phasors(draws.data(), n, re.data(), im.data());
        EXPECT(native_tests::same_bytes(re.data(), baseline_re.data(), n * sizeof(double)));
        EXPECT(native_tests::same_bytes(im.data(), baseline_im.data(), n * sizeof(double)));
    }
}

// For each level, row and length, the fused vacuum_phasors must give the exact bits of Baseline
// drawing the words and then Baseline turning them into phasors. On the process's own level, the
// level-free overload must agree too.
NATIVE_TEST(vacuum_phasors_are_the_phasors_of_the_vacuum_words) {
    // Lengths on both sides of 8, 32 and 256, plus longer rows with ragged tails.
    const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 31, 32, 33, 255, 256, 257, 1000, 4099};
    const std::uint64_t rows[] = {0, 0x9e3779b97f4a7c15ULL};
    const std::uint32_t* key = vacuum_keys[2];
    for (SimdLevel level : supported_simd_levels()) {
        for (std::uint64_t row : rows) {
            for (std::size_t n : lengths) {
                std::vector<std::uint32_t> words(n);
                // Mask 3 both here and in the fused call below, so the two sides draw the same
                // words.
                vacuum_words(SimdLevel::Baseline, key, 3, row, n, words.data());
                std::vector<double> expected_re(n);
                std::vector<double> expected_im(n);
                unit_phasors(SimdLevel::Baseline, words.data(), n, expected_re.data(),
                             expected_im.data());

                // The outputs get NaN guards. The expected buffers have none, since Baseline's
                // two-step output is taken as given.
                std::vector<double> re(n + guard, NAN);
                std::vector<double> im(n + guard, NAN);
                vacuum_phasors(level, key, 3, row, n, re.data(), im.data());
                const bool equal =
                    native_tests::same_bytes(re.data(), expected_re.data(), n * sizeof(double)) &&
                    native_tests::same_bytes(im.data(), expected_im.data(), n * sizeof(double));
                if (!equal) {
                    std::fprintf(stderr, "  %s: row %llx, %zu phasors differ\n",
                                 simd_level_name(level), (unsigned long long)row, n);
                }
                EXPECT(equal);
                EXPECT(guard_intact(re.data() + n));
                EXPECT(guard_intact(im.data() + n));

                // Only the iteration whose level is the one the process picked compares against
                // the level-free overload.
                if (level == simd_level()) {
                    std::vector<double> own_re(n);
                    std::vector<double> own_im(n);
                    vacuum_phasors(key, 3, row, n, own_re.data(), own_im.data());
                    // Only the first n entries are compared, leaving out the NaN guard, which
                    // would never compare equal.
                    EXPECT(own_re == std::vector<double>(re.begin(), re.begin() + n));
                    EXPECT(own_im == std::vector<double>(im.begin(), im.begin() + n));
                }
            }
        }
    }
}

// vacuum_phasor_rows writes rows of n phasors one after another, row r at r * n holding row first
// + r. Each must match Baseline's single-row call, for every row count from 0 to 11. First row
// 0xfffffffe makes row 2 and later carry into the row's high word.
NATIVE_TEST(vacuum_phasor_rows_do_not_depend_on_how_rows_are_batched) {
    // Row counts around every level's batch of short rows, lengths below and
    // above the 32-point chunk, first rows across the counter's high word.
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 8, 9, 13, 16, 17, 31, 32, 40};
    const std::uint64_t first_rows[] = {0, 0xfffffffeULL};
    const std::uint32_t* key = vacuum_keys[2];
    for (SimdLevel level : supported_simd_levels()) {
        for (std::uint64_t first : first_rows) {
            for (std::size_t n : lengths) {
                for (std::size_t rows = 0; rows <= 11; ++rows) {
                    // Zero rows still leaves a guard-only buffer to check.
                    std::vector<double> re(rows * n + guard, NAN);
                    std::vector<double> im(rows * n + guard, NAN);
                    vacuum_phasor_rows(level, key, 9, first, rows, n, re.data(), im.data());
                    bool equal = true;
                    for (std::size_t r = 0; r < rows; ++r) {
                        // Each row is drawn alone by Baseline into its own buffers, then compared
                        // against its place in the batched output.
                        std::vector<double> one_re(n), one_im(n);
                        vacuum_phasors(SimdLevel::Baseline, key, 9, first + r, n, one_re.data(),
                                       one_im.data());
                        equal = equal &&
                                native_tests::same_bytes(one_re.data(), re.data() + r * n, n * sizeof(double)) &&
                                native_tests::same_bytes(one_im.data(), im.data() + r * n, n * sizeof(double));
                    }
                    if (!equal) {
                        std::fprintf(stderr, "  %s: first row %llx, %zu rows of %zu differ\n",
                                     simd_level_name(level), (unsigned long long)first, rows, n);
                    }
                    EXPECT(equal);
                    EXPECT(guard_intact(re.data() + rows * n));
                    EXPECT(guard_intact(im.data() + rows * n));
                }
            }
        }
    }
}

// choose_simd_level's cases: a null or empty setting leaves the processor's best level; a named
// level caps the choice but never raises it, so "avx512" on an AVX2 processor stays AVX2.
NATIVE_TEST(simd_level_follows_the_processor_and_the_environment_cap) {
    using L = SimdLevel;
    struct Case {
        const char* env_value;
        L cpu_best;
        L chosen;
    };
    const Case cases[] = {
        {nullptr, L::Avx512, L::Avx512}, {"", L::Avx2, L::Avx2},
        {"baseline", L::Avx512, L::Baseline}, {"avx2", L::Avx512, L::Avx2},
        {"avx512", L::Avx512, L::Avx512}, {"avx512", L::Avx2, L::Avx2},
        {"avx2", L::Baseline, L::Baseline},
    };
    // The environment value is passed in directly, so these checks don't depend on the real
    // environment or processor.
    for (const Case& c : cases) EXPECT(choose_simd_level(c.env_value, c.cpu_best) == c.chosen);

    // The match is exact and case-sensitive: capitals, a leading space, extra suffixes and unknown
    // names are all refused with the same message naming the value.
    for (const char* value : {"AVX2", "avx", "sse2", " avx2", "avx512f", "none"}) {
        EXPECT(failure_message([&] { choose_simd_level(value, L::Avx512); }) ==
               std::string("VEXLUME_SIMD must be \"baseline\", \"avx2\", \"avx512\" or empty, "
                           "but it is \"") + value + "\"");
    }

    const std::vector<L> levels = supported_simd_levels();
    EXPECT(!levels.empty() && levels.front() == L::Baseline);
    // simd_level() can never be wider than the widest level this processor supports.
    EXPECT(simd_level() <= levels.back());
    EXPECT(std::string(simd_level_name(L::Baseline)) == "baseline");
    EXPECT(std::string(simd_level_name(L::Avx2)) == "avx2");
    EXPECT(std::string(simd_level_name(L::Avx512)) == "avx512");
    // A path the processor lacks is refused, not run.
    for (L level : {L::Avx2, L::Avx512}) {
        // Only levels wider than the processor supports are tried. On an AVX-512 processor this
        // loop checks nothing.
        if (level <= levels.back()) continue;
        std::uint32_t out[16];
        EXPECT(failure_message([&] { chacha12_blocks(level, test_keys[0], 0, 0, 1, out); }) ==
               std::string("the ") + simd_level_name(level) +
                   " code path cannot run on this processor");
    }
}

// Each level's FieldLoops must give Baseline's exact bits for filtered, unfiltered and centre,
// over lengths 0 to 61 and two start points. Any reordering of sums or fused multiply-add that
// changes rounding would fail.
NATIVE_TEST(field_loops_give_the_same_bits_on_every_level) {
    // Lengths and ranges around the eight lanes; values of mixed sign and size.
    const std::size_t n = 61;
    std::vector<double> b(n), m(n), re(n), im(n);
    std::vector<Complex> s(n);
    for (std::size_t k = 0; k < n; ++k) {
        // Spectrum values of about 3e5 next to imaginary parts near 1e-7 make the sums sensitive
        // to the order of additions.
        const double u = std::sin(1.7 * static_cast<double>(k) + 0.3);
        b[k] = 1e-3 * (1.0 + u);
        m[k] = 0.5 + 0.4 * std::cos(static_cast<double>(k));
        re[k] = std::cos(2.1 * static_cast<double>(k));
        im[k] = std::sin(2.1 * static_cast<double>(k));
        s[k] = Complex{u * 3e5, -1e-7 * static_cast<double>(k)};
    }
    const FieldLoops& reference = field_loops(SimdLevel::Baseline);
    for (SimdLevel level : supported_simd_levels()) {
        const FieldLoops& loops = field_loops(level);
        // Lengths on both sides of multiples of eight, plus 0 and the full 61.
        for (std::size_t length : {0, 1, 7, 8, 9, 16, 23, 61}) {
            std::vector<Complex> expected(length), out(length);
            const double f0 = reference.filtered(length, b.data(), m.data(), s.data(), re.data(),
                                                 im.data(), expected.data());
            const double f1 = loops.filtered(length, b.data(), m.data(), s.data(), re.data(),
                                             im.data(), out.data());
            EXPECT(native_tests::same_bytes(&f0, &f1, sizeof f0));
            EXPECT(native_tests::same_bytes(expected.data(), out.data(), length * sizeof(Complex)));
            // unfiltered reuses expected as its output. Comparing out to s afterwards shows each
            // level leaves a copy of s there.
            const double u0 = reference.unfiltered(length, s.data(), expected.data());
            const double u1 = loops.unfiltered(length, s.data(), out.data());
            EXPECT(native_tests::same_bytes(&u0, &u1, sizeof u0));
            EXPECT(native_tests::same_bytes(s.data(), out.data(), length * sizeof(Complex)));
            // Start 3 puts the range off the eight-point alignment of start 0.
            for (std::size_t begin : {std::size_t{0}, std::size_t{3}}) {
                const CentreSums c0 = reference.centre(s.data(), begin, length, 30.5, 1e5);
                const CentreSums c1 = loops.centre(s.data(), begin, length, 30.5, 1e5);
                // The whole CentreSums struct is compared as raw bytes.
                EXPECT(native_tests::same_bytes(&c0, &c1, sizeof c0));
            }
        }
    }
}

// Row energies in storage order, rows side by side in the lanes: each row
// one chain of sums over its points in order, as a scalar loop adds them.
NATIVE_TEST(storage_order_sums_are_one_chain_per_row_on_every_level) {
    // The expected sum for each row is a scalar chain starting at 0.0 that adds (re^2 + im^2) *
    // 0.37 point by point. The lane-parallel result must equal it exactly, so each lane must hold
    // one row and add in the same order.
    const std::size_t max_rows = 37;
    const std::size_t max_points = 21;
    std::vector<Complex> values(max_rows * max_points);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double u = std::sin(0.77 * static_cast<double>(i) + 0.1);
        values[i] = Complex{u * 1e3, std::cos(1.3 * static_cast<double>(i)) * 1e-4};
    }
    for (SimdLevel level : supported_simd_levels()) {
        const FieldLoops& loops = field_loops(level);
        for (std::size_t n : {0, 1, 2, 3, 4, 5, 8, 9, 21}) {
            for (std::size_t rows : {1, 2, 3, 7, 8, 9, 16, 17, 33, 37}) {
                std::vector<const Complex*> pointers(rows);
                std::vector<double> expected(rows), sums(rows + guard, NAN);
                for (std::size_t r = 0; r < rows; ++r) {
                    // Rows in any order and place, as a block's rows may lie.
                    pointers[r] = values.data() + ((r * 5) % max_rows) * max_points;
                    double total = 0.0;
                    for (std::size_t k = 0; k < n; ++k) {
                        const Complex e = pointers[r][k];
                        total += (e.re * e.re + e.im * e.im) * 0.37;
                    }
                    expected[r] = total;
                }
                // Rows are reached through the pointers, not by stride, and one sum per row is
                // written into sums.
                loops.storage_order(rows, n, pointers.data(), 0.37, sums.data());
                const bool equal =
                    native_tests::same_bytes(sums.data(), expected.data(), rows * sizeof(double));
                if (!equal) {
                    std::fprintf(stderr, "  %s: %zu rows of %zu differ\n", simd_level_name(level),
                                 rows, n);
                }
                EXPECT(equal);
                EXPECT(guard_intact(sums.data() + rows));
            }
        }
    }
}

// The widest level's lane bookkeeping (sixteen keystream blocks or eight
// phasors a vector, its batches of short rows, their transposes and tails),
// in plain vector arithmetic, gives the baseline's bits: checked on every
// processor, AVX-512 or not.
NATIVE_TEST(the_widest_vectors_give_the_baseline_bits_on_any_processor) {
    const std::uint32_t* key = vacuum_keys[2];
    for (const auto& chacha_key : test_keys) {
        for (std::size_t blocks : {1, 15, 16, 17, 33}) {
            std::vector<std::uint32_t> out(16 * blocks + guard, marker_word);
            // Counter 0xfffffff8 carries into the high word at block 8, inside the first
            // sixteen-block batch when there are 16 or more blocks.
            simd_wide_model::chacha12_blocks(chacha_key, 9, 0xfffffff8ULL, blocks, out.data());
            EXPECT(std::equal(out.begin(), out.begin() + 16 * blocks,
                              scalar_blocks(chacha_key, 9, 0xfffffff8ULL, blocks).begin()));
            EXPECT(guard_intact(out.data() + 16 * blocks));
        }
    }
    const std::size_t lengths[] = {0,  1,  2,  3,  4,  5,  7,  8,  9,  12, 13, 16,
                                   17, 24, 31, 32, 33, 40, 64, 100, 255, 257, 1027};
    // First row 0xfffffff3 makes row 13 of a batch cross into the row's high word.
    for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0xfffffff3}}) {
        for (std::size_t n : lengths) {
            std::vector<std::uint32_t> words(n + guard, marker_word);
            simd_wide_model::vacuum_words(key, 4, first, n, words.data());
            bool equal = true;
            for (std::size_t k = 0; k < n; ++k) {
                equal = equal && words[k] == scalar_vacuum_word(key, 4, first, n, k);
            }
            EXPECT(guard_intact(words.data() + n));

            // Up to 40 rows: every batch size of short rows and its tails.
            for (std::size_t rows : {1, 2, 3, 7, 8, 9, 16, 17, 31, 40}) {
                // Long rows are capped at two rows to bound the run time.
                if (n > 64 && rows > 2) continue;
                std::vector<double> re(rows * n + guard, NAN), im(rows * n + guard, NAN);
                simd_wide_model::vacuum_phasor_rows(key, 4, first, rows, n, re.data(), im.data());
                std::vector<double> one_re(n), one_im(n);
                // one_re and one_im are reused; each Baseline call fills all n entries before the
                // comparison.
                for (std::size_t r = 0; r < rows; ++r) {
                    simd_baseline::vacuum_phasors(key, 4, first + r, n, one_re.data(),
                                                  one_im.data());
                    equal = equal &&
                            native_tests::same_bytes(one_re.data(), re.data() + r * n, n * sizeof(double)) &&
                            native_tests::same_bytes(one_im.data(), im.data() + r * n, n * sizeof(double));
                }
                EXPECT(guard_intact(re.data() + rows * n));
                EXPECT(guard_intact(im.data() + rows * n));
            }

            std::vector<double> re(n + guard, NAN), im(n + guard, NAN), one_re(n), one_im(n);
            simd_wide_model::vacuum_phasors(key, 4, first, n, re.data(), im.data());
            simd_baseline::vacuum_phasors(key, 4, first, n, one_re.data(), one_im.data());
            equal = equal && native_tests::same_bytes(re.data(), one_re.data(), n * sizeof(double)) &&
                    native_tests::same_bytes(im.data(), one_im.data(), n * sizeof(double));
            EXPECT(guard_intact(re.data() + n));

            // vacuum_field writes 2n doubles for n points. The output is compared with Baseline's
            // bits given the same w array and scalar arguments.
            std::vector<double> w(n), field(2 * n + guard, NAN), expected(2 * n);
            for (std::size_t k = 0; k < n; ++k) w[k] = 1.1e15 + 1e11 * static_cast<double>(k);
            simd_wide_model::vacuum_field(key, 0, 0, n, w.data(), 5e-31, 0.0, field.data());
            simd_baseline::vacuum_field(key, 0, 0, n, w.data(), 5e-31, 0.0, expected.data());
            equal = equal && native_tests::same_bytes(field.data(), expected.data(), 2 * n * sizeof(double));
            EXPECT(guard_intact(field.data() + 2 * n));
            if (!equal) {
                std::fprintf(stderr, "  first row %llx, %zu points differ\n",
                             (unsigned long long)first, n);
            }
            EXPECT(equal);
        }
    }
}

// Long rows are drawn and filtered a run at a time: the parts of a row's
// phasors and a filtered row in runs with carried lanes give the bits of the
// whole row, on every level.
NATIVE_TEST(a_row_in_runs_gives_the_bits_of_the_whole_row) {
    // Long rows cut into 32-, 64- or 1024-point parts must give the whole row's phasors bit for
    // bit. Filtering those parts with eight carried lane sums, then adding the lanes with
    // lane_sum, must reproduce both the whole row's filtered spectrum and its total exactly.
    const std::uint32_t* key = vacuum_keys[1];
    for (SimdLevel level : supported_simd_levels()) {
        const FieldLoops& loops = field_loops(level);
        for (std::size_t n : {32, 33, 100, 1024, 2049, 4099}) {
            std::vector<double> re(n), im(n);
            // Row 0xfffffffb, mask 6, key 1, drawn whole on this level, is what every part is
            // checked against.
            vacuum_phasors(level, key, 6, 0xfffffffbULL, n, re.data(), im.data());
            std::vector<double> b(n), m(n);
            std::vector<Complex> s(n), whole(n), runs(n);
            for (std::size_t k = 0; k < n; ++k) {
                b[k] = 1e-3 * (1.5 + std::sin(0.3 * static_cast<double>(k)));
                m[k] = 0.5 + 0.4 * std::cos(static_cast<double>(k));
                s[k] = Complex{std::cos(0.01 * static_cast<double>(k)), 1e-3};
            }
            const double total = loops.filtered(n, b.data(), m.data(), s.data(), re.data(),
                                                im.data(), whole.data());
            for (std::size_t run : {32, 64, 1024}) {
                // The eight partial sums carry across parts and start at zero, so one row's runs
                // must all go through the same array in order.
                double lanes[8] = {};
                bool equal = true;
                std::vector<double> part_re(run + guard, NAN), part_im(run + guard, NAN);
                for (std::size_t first = 0; first < n; first += run) {
                    // The last part may be short: n = 100 in runs of 32 ends with 4 points at 96.
                    const std::size_t count = std::min(run, n - first);
                    // Only part_re is refilled with NaN before each part, so its guard check sees
                    // only what this part wrote.
                    std::fill(part_re.begin(), part_re.end(), NAN);
                    // Every part passes the row's full length n, since the word layout depends on
                    // it, plus the offset and count of the part.
                    vacuum_phasor_part(level, key, 6, 0xfffffffbULL, n, first, count,
                                       part_re.data(), part_im.data());
                    equal = equal &&
                            native_tests::same_bytes(part_re.data(), re.data() + first, count * sizeof(double)) &&
                            native_tests::same_bytes(part_im.data(), im.data() + first, count * sizeof(double));
                    EXPECT(guard_intact(part_re.data() + count));
                    loops.filtered_part(count, b.data() + first, m.data() + first, s.data() + first,
                                        part_re.data(), part_im.data(), runs.data() + first, lanes);
                }
                // Adding the lanes only at the end must match the single-call total, so filtered
                // must keep the same eight lanes internally.
                const double sum = lane_sum(lanes);
                equal = equal && native_tests::same_bytes(&sum, &total, sizeof sum) &&
                        native_tests::same_bytes(runs.data(), whole.data(), n * sizeof(Complex));
                if (!equal) {
                    std::fprintf(stderr, "  %s: %zu points in runs of %zu differ\n",
                                 simd_level_name(level), n, run);
                }
                EXPECT(equal);
            }
        }
    }
    // Parts start on a chunk of 32 points of a row that has one.
    std::vector<double> re(64), im(64);
    // Three refused parts: a 16-point row has no 32-point chunk; first 16 is not on a chunk edge;
    // 32 + 33 = 65 runs past a 64-point row. A non-empty failure message shows each was stopped.
    for (const auto& [length, first, count] :
         {std::tuple<std::size_t, std::size_t, std::size_t>{16, 0, 16}, {64, 16, 16}, {64, 32, 33}}) {
        EXPECT(failure_message([&] {
                   vacuum_phasor_part(key, 0, 0, length, first, count, re.data(), im.data());
               }) != "");
    }
}

// The mask combination fused with the vacuum draw gives the bits of drawing
// the phasors and filtering them apart, row by row: every level and the
// widest level's model, short rows in batches of every size, long rows with
// partial chunks, with and without the field.
NATIVE_TEST(filtered_rows_give_the_bits_of_phasors_then_filtered) {
    // The fused vacuum_filtered_rows, on each level, on the AVX-512 octant variant and on the wide
    // model, must give the exact sums and fields of Baseline drawing each row's phasors and then
    // filtering them one row at a time.
    const std::uint32_t* key = vacuum_keys[2];
    const std::size_t lengths[] = {1, 2, 3, 4, 5, 7, 8, 9, 13, 16, 17, 24, 31, 32, 33, 40, 64, 100,
                                   255, 257, 1027};
    const FieldLoops& loops = field_loops(SimdLevel::Baseline);
    for (std::size_t n : lengths) {
        std::vector<double> b(n), m(n);
        for (std::size_t k = 0; k < n; ++k) {
            b[k] = 1e-3 * (1.5 + std::sin(0.3 * static_cast<double>(k)));
            // Every seventh mask value is zero, so points the mask removes are covered too.
            m[k] = k % 7 == 3 ? 0.0 : 0.5 + 0.4 * std::cos(static_cast<double>(k));
        }
        for (std::uint64_t first : {std::uint64_t{0}, std::uint64_t{0xfffffff3}}) {
            for (std::size_t rows : {1, 2, 3, 7, 9, 33}) {
                // Long rows are capped at three rows to bound the run time.
                if (n > 64 && rows > 3) continue;
                std::vector<std::vector<Complex>> spectra(rows, std::vector<Complex>(n));
                std::vector<const Complex*> row_pointers(rows);
                std::vector<const double*> plain_pointers(rows);
                for (std::size_t r = 0; r < rows; ++r) {
                    for (std::size_t k = 0; k < n; ++k) {
                        spectra[r][k] = Complex{std::cos(0.01 * static_cast<double>(k + 3 * r)),
                                                -1e-3 * static_cast<double>(r + 1)};
                    }
                    row_pointers[r] = spectra[r].data();
                    // The octant variant and the wide model take rows as plain double pointers, so
                    // each Complex row is also viewed as doubles.
                    plain_pointers[r] = reinterpret_cast<const double*>(spectra[r].data());
                }
                std::vector<double> expected_sums(rows);
                std::vector<Complex> expected_fields(rows * n);
                for (std::size_t r = 0; r < rows; ++r) {
                    std::vector<double> re(n), im(n);
                    vacuum_phasors(SimdLevel::Baseline, key, 5, first + r, n, re.data(), im.data());
                    expected_sums[r] = loops.filtered(n, b.data(), m.data(), spectra[r].data(),
                                                      re.data(), im.data(),
                                                      expected_fields.data() + r * n);
                }
                // Runs a path twice, without and then with the field output. Sums are always
                // compared; fields only when asked for. Both guards are checked, so with no field
                // requested the whole fields buffer must stay NaN.
                const auto compare = [&](const char* name, auto run) {
                    for (bool with_field : {false, true}) {
                        std::vector<double> sums(rows + guard, NAN);
                        std::vector<double> fields(2 * rows * n + guard, NAN);
                        // A null field pointer asks for sums only.
                        run(with_field ? fields.data() : nullptr, sums.data());
                        bool equal = native_tests::same_bytes(sums.data(), expected_sums.data(),
                                                              rows * sizeof(double));
                        if (with_field) {
                            equal = equal && native_tests::same_bytes(fields.data(), expected_fields.data(),
                                                                      rows * n * sizeof(Complex));
                        }
                        EXPECT(guard_intact(sums.data() + rows));
                        EXPECT(guard_intact(fields.data() + 2 * rows * n));
                        if (!equal) {
                            std::fprintf(stderr, "  %s: %zu rows of %zu from %llx (field %d) differ\n",
                                         name, rows, n, (unsigned long long)first, with_field);
                        }
                        EXPECT(equal);
                    }
                };
                for (SimdLevel level : supported_simd_levels()) {
                    compare(simd_level_name(level), [&](double* fields, double* sums) {
                        vacuum_filtered_rows(level, key, 5, first, rows, n, b.data(), m.data(),
                                             row_pointers.data(), reinterpret_cast<Complex*>(fields),
                                             sums);
                    });
                }
                if (supported_simd_levels().back() == SimdLevel::Avx512) {
                    // The AVX-512 level of processors with slow gathers.
                    compare("avx512 octant", [&](double* fields, double* sums) {
                        simd_octant_avx512::vacuum_filtered_rows(
                            key, 5, first, rows, n, b.data(), m.data(), plain_pointers.data(),
                            fields, sums);
                    });
                }
                // The wide model is fed at most 32 rows per call: 33 rows become calls of 32 and
                // 1. Each call's first row, pointers, field offset (2n doubles per row) and sums
                // offset move forward by r0.
                compare("wide model", [&](double* fields, double* sums) {
                    for (std::size_t r0 = 0; r0 < rows; r0 += 32) {
                        const std::size_t count = std::min<std::size_t>(32, rows - r0);
                        simd_wide_model::vacuum_filtered_rows(
                            key, 5, first + r0, count, n, b.data(), m.data(),
                            plain_pointers.data() + r0,
                            fields == nullptr ? nullptr : fields + 2 * n * r0, sums + r0);
                    }
                });
            }
        }
    }
}
