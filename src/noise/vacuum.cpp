#include "noise/vacuum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "noise/rng.hpp"
#include "noise/shot_noise.hpp"
#include "noise/simd.hpp"

namespace vexlume {

namespace {

// The stream reserved for deriving mask keys; realisations never reach it.
constexpr std::uint64_t derivation_stream = std::numeric_limits<std::uint64_t>::max();

}  // namespace

VacuumKey VacuumKey::from_entropy() {
    VacuumKey key;
    entropy_key(key.words_);
    return key;
}

VacuumKey VacuumKey::from_seed(std::uint64_t seed) {
    VacuumKey key;
    seed_key(seed, key.words_);
    return key;
}

VacuumKey VacuumKey::for_mask(std::uint64_t mask) const {
    std::uint32_t block[16];
    chacha12_blocks(words_, derivation_stream, mask, 1, block);
    VacuumKey derived;
    for (int i = 0; i < 8; ++i) derived.words_[i] = block[i];
    return derived;
}

void VacuumKey::phasors(std::uint64_t stream, std::size_t count, double* re, double* im) const {
    random_phasors(words_, stream, count, re, im);
}

OwnedArray<Complex> phase_noise_field(View1<double> w, double dw, bool constant_amplitude,
                                      const VacuumKey& key) {
    const std::size_t n = w.size;
    const double constant = n == 0 ? 0.0 : shot_noise_amplitude(w[0], dw);
    // sqrt(|w| · (ħ/2)/dw): the amplitude up to rounding, without a division
    // per point. (Seeded fields keep the exact order of operations; this
    // noise is defined only in distribution.)
    const double per_step = half_hbar / dw;
    Buffer<Complex> values = Buffer<Complex>::uninitialized(n);
    if (constant_amplitude || w.stride == 1) {
        random_field(key.words(), 0, n, constant_amplitude ? nullptr : w.data, per_step, constant,
                     values.data());
    } else {
        Buffer<double> grid = Buffer<double>::uninitialized(n);
        for (std::size_t k = 0; k < n; ++k) grid[k] = w[k];
        random_field(key.words(), 0, n, grid.data(), per_step, constant, values.data());
    }
    return OwnedArray<Complex>::vector(std::move(values));
}

}  // namespace vexlume
