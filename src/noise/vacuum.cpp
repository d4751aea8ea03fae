/*
 * Makes the two-word keys of the vacuum noise and forwards their phasor requests, with the key's
 * words and mask, to the dispatched kernels of simd.hpp. A key comes from system entropy or from a
 * seed mixed per domain. for_mask copies a key under another mask. phase_noise_field fills a whole
 * field from row 0 under mask 0, whatever mask the key holds.
 */
#include "noise/vacuum.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "core/error.hpp"
#include "noise/rng.hpp"
#include "noise/shot_noise.hpp"
#include "noise/simd.hpp"

namespace vexlume {

namespace {

// Each step is an xor-shift followed by a multiply by an odd constant. Both are invertible modulo
// 2^64, so the whole mix is a bijection.
std::uint64_t splitmix64_mix(std::uint64_t z) {
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

}  // namespace

VacuumKey VacuumKey::from_entropy() {
    std::uint32_t words[8];
    // Eight words are requested, but only the first two form the key.
    entropy_key(words);
    VacuumKey key;
    key.key_[0] = words[0];
    key.key_[1] = words[1];
    return key;
}

VacuumKey VacuumKey::from_seed(std::uint64_t seed, VacuumDomain domain) {
    const std::uint64_t mixed =
        splitmix64_mix(seed + (static_cast<std::uint64_t>(domain) + 1) * 0x9E3779B97F4A7C15ULL);
    VacuumKey key;
    key.key_[0] = static_cast<std::uint32_t>(mixed);
    key.key_[1] = static_cast<std::uint32_t>(mixed >> 32);
    return key;
}

VacuumKey VacuumKey::for_mask(std::uint64_t mask) const {
    // Masks 0 .. 2^32 - 1 are accepted, and 2^32 fails.
    if (mask > std::numeric_limits<std::uint32_t>::max()) {
        fail("vacuum noise streams exist for at most 2^32 masks, not mask " +
             std::to_string(mask));
    }
    // The copy keeps both key words, so all masks of one key share them and differ only in the
    // counter's mask word.
    VacuumKey derived = *this;
    derived.mask_ = static_cast<std::uint32_t>(mask);
    return derived;
}

void VacuumKey::phasors(std::uint64_t stream, std::size_t count, double* re, double* im) const {
    vacuum_phasors(key_, mask_, stream, count, re, im);
}

void VacuumKey::phasor_part(std::uint64_t stream, std::size_t row_length, std::size_t first,
                            std::size_t count, double* re, double* im) const {
    vacuum_phasor_part(key_, mask_, stream, row_length, first, count, re, im);
}

void VacuumKey::phasor_rows(std::uint64_t first_stream, std::size_t rows, std::size_t count,
                            double* re, double* im) const {
    vacuum_phasor_rows(key_, mask_, first_stream, rows, count, re, im);
}

void VacuumKey::filtered_rows(std::uint64_t first_stream, std::size_t rows, std::size_t n,
                              const double* b, const double* m, const Complex* const* s,
                              Complex* out, double* sums) const {
    vacuum_filtered_rows(key_, mask_, first_stream, rows, n, b, m, s, out, sums);
}

OwnedArray<Complex> phase_noise_field(View1<double> w, double dw, bool constant_amplitude,
                                      const VacuumKey& key) {
    const std::size_t n = w.size;
    // The constant amplitude comes from w[0] alone. The n == 0 test keeps an empty grid from being
    // read.
    const double constant = n == 0 ? 0.0 : shot_noise_amplitude(w[0], dw);
    // sqrt(|w| · (ħ/2)/dw): the amplitude up to rounding, without a division
    // per point. (Seeded fields keep the exact order of operations; this
    // noise is defined only in distribution.)
    const double per_step = half_hbar / dw;
    Buffer<Complex> values = Buffer<Complex>::uninitialized(n);
    // The kernel reads w contiguously. A unit-stride view is passed as it stands, and a null w
    // makes the kernel use constant. A strided view is first copied into a contiguous grid.
    if (constant_amplitude || w.stride == 1) {
        vacuum_field(key.words(), n, constant_amplitude ? nullptr : w.data, per_step, constant,
                     values.data());
    } else {
        Buffer<double> grid = Buffer<double>::uninitialized(n);
        for (std::size_t k = 0; k < n; ++k) grid[k] = w[k];
        vacuum_field(key.words(), n, grid.data(), per_step, constant, values.data());
    }
    return OwnedArray<Complex>::vector(std::move(values));
}

}  // namespace vexlume
