// The vector paths: keystream blocks against the scalar block function, phasors
// against a long-double reference, and the choice of path.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "harness.hpp"
#include "noise/rng.hpp"
#include "noise/simd.hpp"

using namespace vexlume;

using native_tests::failure_message;

namespace {

constexpr std::uint32_t sigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};

// Largest absolute error of a phasor component allowed on any path: 2^-52,
// one ulp of 1. The largest measured over the draws of phasor_test_draws() is
// 1.72e-16 on every path (unit_phasors_match_long_double_cos_and_sin prints it).
constexpr double phasor_error_bound = 0x1p-52;

std::vector<std::uint32_t> scalar_blocks(const std::uint32_t key[8], std::uint64_t stream,
                                         std::uint64_t counter, std::size_t blocks) {
    std::vector<std::uint32_t> words(16 * blocks);
    std::uint32_t input[16] = {sigma[0], sigma[1], sigma[2], sigma[3]};
    std::memcpy(input + 4, key, 8 * sizeof(std::uint32_t));
    input[14] = static_cast<std::uint32_t>(stream);
    input[15] = static_cast<std::uint32_t>(stream >> 32);
    for (std::size_t block = 0; block < blocks; ++block) {
        const std::uint64_t number = counter + block;
        input[12] = static_cast<std::uint32_t>(number);
        input[13] = static_cast<std::uint32_t>(number >> 32);
        chacha_block(input, words.data() + 16 * block, 12);
    }
    return words;
}

std::vector<std::uint64_t> draws_of(const std::vector<std::uint32_t>& words, std::size_t n) {
    std::vector<std::uint64_t> draws(n);
    for (std::size_t i = 0; i < n; ++i) {
        draws[i] = std::uint64_t{words[2 * i + 1]} << 32 | words[2 * i];
    }
    return draws;
}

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
constexpr std::uint32_t marker_word = 0xa5a5a5a5;

bool guard_intact(const std::uint32_t* after_end) {
    for (std::size_t i = 0; i < guard; ++i) {
        if (after_end[i] != marker_word) return false;
    }
    return true;
}

bool guard_intact(const double* after_end) {
    for (std::size_t i = 0; i < guard; ++i) {
        if (!std::isnan(after_end[i])) return false;
    }
    return true;
}

// The exact phasor of a draw, in long double: 2 pi d / 2^64 taken in
// (-pi, pi] so the argument is as small as it can be.
void reference_phasor(std::uint64_t draw, long double& re, long double& im) {
    const long double two_pi = 6.283185307179586476925286766559L;
    const long double angle =
        static_cast<long double>(static_cast<std::int64_t>(draw)) * (two_pi * 0x1p-64L);
    re = cosl(angle);
    im = sinl(angle);
}

// About a million draws: the edges of the range, the neighbourhoods of the
// quadrant and octant boundaries (where the reduced angle is 0 or +-pi/4 and
// the quadrant rounding switches), and keystream draws.
std::vector<std::uint64_t> phasor_test_draws() {
    std::vector<std::uint64_t> draws = {0, 1, 1ULL << 62, 1ULL << 63, 3ULL << 62, UINT64_MAX,
                                        UINT64_MAX - 1};
    for (std::uint64_t eighth = 0; eighth < 8; ++eighth) {
        const std::uint64_t boundary = eighth << 61;
        for (std::uint64_t offset = 0; offset < 2048; ++offset) {
            draws.push_back(boundary + offset);
            draws.push_back(boundary - 1 - offset);
        }
        // Around the rounding step of the 54 bits used.
        for (std::uint64_t k = 1; k < 64; ++k) {
            draws.push_back(boundary + (k << 10) - 512);
            draws.push_back(boundary + (k << 10) - 513);
        }
    }
    const std::uint32_t key[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::size_t random = 1'000'000;
    std::vector<std::uint32_t> words(2 * random);
    chacha12_blocks(SimdLevel::Baseline, key, 99, 0, random / 8, words.data());
    const std::vector<std::uint64_t> keystream = draws_of(words, random);
    draws.insert(draws.end(), keystream.begin(), keystream.end());
    return draws;
}

}  // namespace

NATIVE_TEST(chacha12_blocks_match_the_scalar_block_on_every_path) {
    struct Case {
        std::uint64_t stream;
        std::uint64_t counter;
        std::size_t blocks;
    };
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
                std::vector<std::uint32_t> out(16 * c.blocks + guard, marker_word);
                chacha12_blocks(level, key, c.stream, c.counter, c.blocks, out.data());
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
    chacha12_blocks(test_keys[2], 3, 0xffffffffULL, 19, out.data());
    EXPECT(out == scalar_blocks(test_keys[2], 3, 0xffffffffULL, 19));
}

NATIVE_TEST(unit_phasors_match_long_double_cos_and_sin) {
    const std::vector<std::uint64_t> draws = phasor_test_draws();
    const std::size_t n = draws.size();
    std::vector<double> baseline_re(n);
    std::vector<double> baseline_im(n);
    unit_phasors(SimdLevel::Baseline, draws.data(), n, baseline_re.data(), baseline_im.data());
    for (SimdLevel level : supported_simd_levels()) {
        std::vector<double> re(n);
        std::vector<double> im(n);
        unit_phasors(level, draws.data(), n, re.data(), im.data());
        double max_error = 0;
        double max_modulus_error = 0;
        double max_difference = 0;
        std::uint64_t worst = 0;
        for (std::size_t i = 0; i < n; ++i) {
            long double exact_re;
            long double exact_im;
            reference_phasor(draws[i], exact_re, exact_im);
            const double error = static_cast<double>(
                std::fmax(std::fabs(re[i] - exact_re), std::fabs(im[i] - exact_im)));
            if (error > max_error) {
                max_error = error;
                worst = draws[i];
            }
            const long double modulus =
                sqrtl(static_cast<long double>(re[i]) * re[i] +
                      static_cast<long double>(im[i]) * im[i]);
            max_modulus_error =
                std::fmax(max_modulus_error, static_cast<double>(std::fabs(modulus - 1.0L)));
            max_difference =
                std::fmax(max_difference, std::fmax(std::fabs(re[i] - baseline_re[i]),
                                                    std::fabs(im[i] - baseline_im[i])));
        }
        std::printf("  %s: max error %.3g at draw %#llx, modulus %.3g, from baseline %.3g\n",
                    simd_level_name(level), max_error, (unsigned long long)worst,
                    max_modulus_error, max_difference);
        EXPECT(max_error <= phasor_error_bound);
        EXPECT(max_modulus_error <= 1e-15);
        EXPECT(max_difference <= phasor_error_bound);
    }
}

NATIVE_TEST(unit_phasors_are_exact_at_the_quarter_turns) {
    const std::uint64_t draws[] = {0, 1ULL << 62, 1ULL << 63, 3ULL << 62};
    const double expected_re[] = {1, 0, -1, 0};
    const double expected_im[] = {0, 1, 0, -1};
    for (SimdLevel level : supported_simd_levels()) {
        double re[4];
        double im[4];
        unit_phasors(level, draws, 4, re, im);
        for (int i = 0; i < 4; ++i) {
            EXPECT(re[i] == expected_re[i]);
            EXPECT(im[i] == expected_im[i]);
        }
    }
}

NATIVE_TEST(random_phasors_are_the_phasors_of_the_keystream_draws) {
    // Lengths around the vector widths and the 256-draw chunks.
    const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 255, 256, 257, 1000, 4099};
    const std::uint64_t streams[] = {0, 0x9e3779b97f4a7c15ULL};
    for (SimdLevel level : supported_simd_levels()) {
        for (std::uint64_t stream : streams) {
            for (std::size_t n : lengths) {
                const std::size_t blocks = (n + 7) / 8;
                const std::vector<std::uint64_t> draws =
                    draws_of(scalar_blocks(test_keys[1], stream, 0, blocks), n);
                std::vector<double> expected_re(n);
                std::vector<double> expected_im(n);
                unit_phasors(level, draws.data(), n, expected_re.data(), expected_im.data());

                std::vector<double> re(n + guard, NAN);
                std::vector<double> im(n + guard, NAN);
                random_phasors(level, test_keys[1], stream, n, re.data(), im.data());
                const bool equal =
                    std::memcmp(re.data(), expected_re.data(), n * sizeof(double)) == 0 &&
                    std::memcmp(im.data(), expected_im.data(), n * sizeof(double)) == 0;
                if (!equal) {
                    std::fprintf(stderr, "  %s: stream %llx, %zu phasors differ\n",
                                 simd_level_name(level), (unsigned long long)stream, n);
                }
                EXPECT(equal);
                EXPECT(guard_intact(re.data() + n));
                EXPECT(guard_intact(im.data() + n));

                if (level == simd_level()) {
                    std::vector<double> own_re(n);
                    std::vector<double> own_im(n);
                    random_phasors(test_keys[1], stream, n, own_re.data(), own_im.data());
                    EXPECT(own_re == std::vector<double>(re.begin(), re.begin() + n));
                    EXPECT(own_im == std::vector<double>(im.begin(), im.begin() + n));
                }
            }
        }
    }
}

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
    for (const Case& c : cases) EXPECT(choose_simd_level(c.env_value, c.cpu_best) == c.chosen);

    for (const char* value : {"AVX2", "avx", "sse2", " avx2", "avx512f", "none"}) {
        EXPECT(failure_message([&] { choose_simd_level(value, L::Avx512); }) ==
               std::string("VEXLUME_SIMD must be \"baseline\", \"avx2\", \"avx512\" or empty, "
                           "but it is \"") + value + "\"");
    }

    const std::vector<L> levels = supported_simd_levels();
    EXPECT(!levels.empty() && levels.front() == L::Baseline);
    EXPECT(simd_level() <= levels.back());
    EXPECT(std::string(simd_level_name(L::Baseline)) == "baseline");
    EXPECT(std::string(simd_level_name(L::Avx2)) == "avx2");
    EXPECT(std::string(simd_level_name(L::Avx512)) == "avx512");
    // A path the processor lacks is refused, not run.
    for (L level : {L::Avx2, L::Avx512}) {
        if (level <= levels.back()) continue;
        std::uint32_t out[16];
        EXPECT(failure_message([&] { chacha12_blocks(level, test_keys[0], 0, 0, 1, out); }) ==
               std::string("the ") + simd_level_name(level) +
                   " code path cannot run on this processor");
    }
}
