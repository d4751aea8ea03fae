// Vacuum noise for the ensemble kernels: keys, streams and fields.
//
// One key serves a whole call. Mask j draws from a key derived from it, and
// realisation r (counted from the start of the ensemble, not of the call)
// from stream r of that key, so every (realisation, mask) pair has a stream
// of its own that does not depend on how rows are split over threads or
// calls. A key comes from one request of operating-system entropy per call,
// or from a seed for reproducible noise.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"
#include "core/view.hpp"

namespace vexlume {

class VacuumKey {
public:
    // Fails with the seeding error when the system gives no entropy.
    static VacuumKey from_entropy();
    // The same key schedule as a seeded NoiseRng.
    static VacuumKey from_seed(std::uint64_t seed);

    // The key of mask j's streams: the first eight words of a block of this
    // key's reserved last stream, so it never repeats a noise stream.
    VacuumKey for_mask(std::uint64_t mask) const;

    // Unit phasors (cos, sin of a uniform phase) of stream `stream`, one per
    // point. Defined in distribution only: the sine and cosine are a vector
    // approximation within a few ulp.
    void phasors(std::uint64_t stream, std::size_t count, double* re, double* im) const;

    const std::uint32_t* words() const { return words_; }

private:
    std::uint32_t words_[8] = {};
};

// A random-phase field of modulus a(w_k), or a(w_0) at every point when
// `constant_amplitude`, drawn from stream 0 of `key`.
OwnedArray<Complex> phase_noise_field(View1<double> w, double dw, bool constant_amplitude,
                                      const VacuumKey& key);

}  // namespace vexlume
