// Philox4x32-10, the counter-based generator of Salmon, Moraes, Dror and Shaw,
// "Parallel random numbers: as easy as 1, 2, 3" (SC 2011), which passes
// TestU01's BigCrush. A bijection of a 128-bit counter under a 64-bit key:
// any counter gives four independent-looking 32-bit words, in any order, on
// any thread. Written out one round at a time: the scalar model the vector
// vacuum generator (noise/simd.hpp) is checked against.
#pragma once

#include <cstdint>

namespace vexlume {

// The multipliers and key increments of Philox4x32.
inline constexpr std::uint32_t philox_m0 = 0xD2511F53;
inline constexpr std::uint32_t philox_m1 = 0xCD9E8D57;
inline constexpr std::uint32_t philox_w0 = 0x9E3779B9;
inline constexpr std::uint32_t philox_w1 = 0xBB67AE85;

// The ten rounds on counter[0..3] under key[0..1], into out[0..3].
void philox4x32_10(const std::uint32_t counter[4], const std::uint32_t key[2],
                   std::uint32_t out[4]);

}  // namespace vexlume
