// The ChaCha block function written out one quarter round at a time: the
// scalar model the vector keystream (noise/simd.hpp) and NoiseRng are checked
// against.
#pragma once

#include <cstdint>

namespace vexlume {

// `rounds` rounds (two per double round) over the 16-word `input`, added word
// by word to the input, into `output`.
void chacha_block(const std::uint32_t input[16], std::uint32_t output[16], int rounds);

}  // namespace vexlume
