/*
 * Scalar Philox4x32-10: each of ten rounds forms two 32×32→64-bit products, xors their high halves
 * with the other two words and the round key, and moves the low halves over.
 */
#include "reference/philox.hpp"

namespace vexlume {

void philox4x32_10(const std::uint32_t counter[4], const std::uint32_t key[2],
                   std::uint32_t out[4]) {
    std::uint32_t x0 = counter[0], x1 = counter[1], x2 = counter[2], x3 = counter[3];
    std::uint32_t k0 = key[0], k1 = key[1];
    for (int round = 0; round < 10; ++round) {
        const std::uint64_t p0 = std::uint64_t{philox_m0} * x0;
        const std::uint64_t p1 = std::uint64_t{philox_m1} * x2;
        x0 = static_cast<std::uint32_t>(p1 >> 32) ^ x1 ^ k0;
        x1 = static_cast<std::uint32_t>(p1);
        x2 = static_cast<std::uint32_t>(p0 >> 32) ^ x3 ^ k1;
        x3 = static_cast<std::uint32_t>(p0);
        // Round r runs under key + r·w, each word wrapping mod 2^32.
        k0 += philox_w0;
        k1 += philox_w1;
    }
    out[0] = x0;
    out[1] = x1;
    out[2] = x2;
    out[3] = x3;
}

}  // namespace vexlume
