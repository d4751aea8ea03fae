// Vacuum noise for the ensemble kernels: keys, streams and fields.
//
// One key serves a whole call. Realisation r (counted from the start of the
// ensemble, not of the call) behind mask j draws the words of row r under
// mask j of that key (noise/simd.hpp: Philox4x32-10 with the point, the row
// and the mask in the counter), so every (realisation, mask) pair has a stream
// of its own that does not depend on how rows are split over threads or
// calls. A key comes from one request of operating-system entropy per call,
// or from a seed and a domain for reproducible noise: the same seed in two
// domains gives unrelated streams.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/buffer.hpp"
#include "core/view.hpp"

namespace vexlume {

// Who draws from a seeded key. Each domain turns a seed into a key of its own.
enum class VacuumDomain : std::uint64_t {
    Measure = 0,            // the vacuum behind the masks of a seeded measurement
    CoherentEnsemble = 1,   // a generator of coherent ensembles
};

class VacuumKey {
public:
    // Fails with the seeding error when the system gives no entropy.
    static VacuumKey from_entropy();
    // key = the SplitMix64 mixing function of seed + (domain + 1)·0x9E3779B97F4A7C15,
    // low word first: a bijection of the seed within each domain.
    static VacuumKey from_seed(std::uint64_t seed, VacuumDomain domain = VacuumDomain::Measure);

    // The same key drawing the streams of mask j (0 until chosen). Fails for
    // j >= 2^32.
    VacuumKey for_mask(std::uint64_t mask) const;

    // Unit phasors (cos, sin of a uniform phase) of row `stream`, one per
    // point, within 1.25e-16 of the exact values (noise/simd.hpp).
    void phasors(std::uint64_t stream, std::size_t count, double* re, double* im) const;
    // Phasors [first, first + count) of row `stream` of `row_length` >= 32
    // points, first a multiple of 32: those points of phasors() of the row.
    void phasor_part(std::uint64_t stream, std::size_t row_length, std::size_t first,
                     std::size_t count, double* re, double* im) const;
    // The phasors of rows [first_stream, first_stream + rows), `count` each,
    // row by row at re and im: the same bits as one phasors() call per row,
    // drawn faster for short rows.
    void phasor_rows(std::uint64_t first_stream, std::size_t rows, std::size_t count, double* re,
                     double* im) const;

    // The mask combination F = b·phasor + m·s of rows [first_stream,
    // first_stream + rows) with their phasors, n points each, and sum |F|^2
    // of each row into sums (noise/simd.hpp: vacuum_filtered_rows); F is
    // stored at out (row r at out + r·n) unless out is null.
    void filtered_rows(std::uint64_t first_stream, std::size_t rows, std::size_t n,
                       const double* b, const double* m, const Complex* const* s, Complex* out,
                       double* sums) const;

    const std::uint32_t* words() const { return key_; }
    std::uint32_t mask() const { return mask_; }

private:
    std::uint32_t key_[2] = {};
    std::uint32_t mask_ = 0;
};

// A random-phase field of modulus a(w_k), or a(w_0) at every point when
// `constant_amplitude`, drawn from row 0 of mask 0 of `key`.
OwnedArray<Complex> phase_noise_field(View1<double> w, double dw, bool constant_amplitude,
                                      const VacuumKey& key);

}  // namespace vexlume
