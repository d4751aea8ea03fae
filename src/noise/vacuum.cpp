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
    // Chunks of phasors on the stack, each from a stream of its own, so the
    // whole field is written once and nothing else the size of the grid is
    // allocated.
    constexpr std::size_t chunk_points = 1024;
    const std::size_t n = w.size;
    const double constant = n == 0 ? 0.0 : shot_noise_amplitude(w[0], dw);
    const double per_step = half_hbar / dw;
    Buffer<Complex> values = Buffer<Complex>::uninitialized(n);
    double re[chunk_points];
    double im[chunk_points];
    double amplitude[chunk_points];
    for (std::size_t first = 0, chunk = 0; first < n; first += chunk_points, ++chunk) {
        const std::size_t count = std::min(chunk_points, n - first);
        key.phasors(chunk, count, re, im);
        if (constant_amplitude) {
            std::fill_n(amplitude, count, constant);
        } else if (w.stride == 1) {
            // sqrt(|w| · (ħ/2)/dw): the same amplitude up to rounding, without a
            // division per point, in a loop the compiler vectorises. (Seeded
            // fields keep the exact order of operations; this noise is defined
            // only in distribution.)
            const double* grid = w.data + first;
            for (std::size_t k = 0; k < count; ++k) {
                amplitude[k] = std::sqrt(std::fabs(grid[k]) * per_step);
            }
        } else {
            for (std::size_t k = 0; k < count; ++k) amplitude[k] = shot_noise_amplitude(w[first + k], dw);
        }
        Complex* out = values.data() + first;
        for (std::size_t k = 0; k < count; ++k) {
            // The full product (a + 0i)(cos + i sin), so that an infinite or
            // NaN amplitude propagates as in complex multiplication.
            const double a = amplitude[k];
            out[k] = Complex{a * re[k] - 0.0 * im[k], 0.0 * re[k] + a * im[k]};
        }
    }
    return OwnedArray<Complex>::vector(std::move(values));
}

OwnedArray<Complex> unseeded_vacuum_field(View1<double> w) {
    const VacuumKey key = VacuumKey::from_entropy();
    return phase_noise_field(w, grid_step(w), false, key);
}

}  // namespace vexlume
