// NoiseRng: the module's only random generator.
//
// A ChaCha keystream (12 rounds, 64-bit block counter in words 12-13, stream
// number 0 in words 14-15) keyed either from a 64-bit seed through a PCG32
// key schedule or from 32 bytes of operating-system entropy. Every draw is a
// 64-bit draw built from two keystream words, the first one as the low half.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlume {

// The two key schedules: a PCG32 (XSH-RR) output per key word from a 64-bit
// seed, or 32 bytes of operating-system entropy read as little-endian words
// (failing with the seeding error when the system gives none).
void seed_key(std::uint64_t seed, std::uint32_t key[8]);
void entropy_key(std::uint32_t key[8]);

class NoiseRng {
public:
    static NoiseRng with_seed(std::uint64_t seed);
    // Fails with the seeding error when the system gives no entropy.
    static NoiseRng from_entropy();

    std::uint64_t draw64();
    double uniform();  // [0, 1), the top 53 bits of one draw
    double phase();    // uniform() times the double nearest 2 pi
    // The next `count` phases, exactly as `count` calls of phase().
    void phases(double* out, std::size_t count);
    double normal_deviate();

private:
    // A whole AVX-512 batch of the vector keystream (chacha12_blocks).
    static constexpr std::size_t blocks_per_refill = 16;
    static constexpr std::size_t buffer_words = 16 * blocks_per_refill;

    explicit NoiseRng(const std::uint32_t key[8]);
    void refill();

    std::uint32_t key_[8];
    std::uint64_t counter_ = 0;
    std::uint32_t buffer_[buffer_words];
    std::size_t position_ = buffer_words;
};

}  // namespace vexlume
