/*
 * Computes one ChaCha block: the 16-word state is copied, mixed by pairs of rounds (four column
 * quarter rounds, then four diagonal ones), then added word by word to the input.
 */
#include "reference/chacha.hpp"

#include <bit>

namespace vexlume {

namespace {

inline void quarter_round(std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
                          std::uint32_t& d) {
    a += b; d ^= a; d = std::rotl(d, 16);
    c += d; b ^= c; b = std::rotl(b, 12);
    a += b; d ^= a; d = std::rotl(d, 8);
    c += d; b ^= c; b = std::rotl(b, 7);
}

}  // namespace

void chacha_block(const std::uint32_t input[16], std::uint32_t output[16], int rounds) {
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i) x[i] = input[i];
    // Each pass does two rounds, so an odd count runs one extra: 7 runs 8.
    for (int round = 0; round < rounds; round += 2) {
        quarter_round(x[0], x[4], x[8], x[12]);
        quarter_round(x[1], x[5], x[9], x[13]);
        quarter_round(x[2], x[6], x[10], x[14]);
        quarter_round(x[3], x[7], x[11], x[15]);
        quarter_round(x[0], x[5], x[10], x[15]);
        quarter_round(x[1], x[6], x[11], x[12]);
        quarter_round(x[2], x[7], x[8], x[13]);
        quarter_round(x[3], x[4], x[9], x[14]);
    }
    // The addition wraps modulo 2^32; with zero rounds each output word is its input doubled.
    for (int i = 0; i < 16; ++i) output[i] = x[i] + input[i];
}

}  // namespace vexlume
