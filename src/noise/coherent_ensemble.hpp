// Coherent ensembles: a mean field plus vacuum noise of half a photon per
// mode, one row per realisation, generated in parallel.
//
// Realisation r of a call is global row first_row + r, and draws only from
// the streams of that row under the generator's own keys, so any split of an
// ensemble into calls and any number of threads gives the same bits, and the
// noise is unrelated to the vacuum a measurement draws for the same seed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/view.hpp"
#include "noise/vacuum.hpp"
#include "runtime/progress.hpp"

namespace vexlume {

enum class CoherentVacuum {
    Phase,     // modulus a_k, uniform phase
    Gaussian,  // circular Gaussian with E|v_k|^2 = a_k^2 (the Wigner vacuum)
};

struct CoherentEnsembleRequest {
    View1<Complex> mean_field;
    View1<double> w;        // uniform grid, at least 2 points
    OutputView2<Complex> out;  // rows x points, every element written
    std::optional<std::uint64_t> seed;  // none: a key from operating-system entropy
    std::uint64_t first_row = 0;
    CoherentVacuum vacuum = CoherentVacuum::Phase;
    // At most this many threads, the caller included (0: the whole pool; 1:
    // the calling thread alone).
    std::size_t max_workers = 0;
    // Told the rows done (see ProgressFunction).
    ProgressFunction progress;
};

// The key of the generator's domain for `seed`: a key of its own, so the
// streams differ from a measurement's with the same seed.
VacuumKey coherent_ensemble_key(std::uint64_t seed);

void coherent_ensemble(const CoherentEnsembleRequest& request);

}  // namespace vexlume
