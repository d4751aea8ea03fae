// Ensemble statistics behind noise_signal and jitter_signal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/buffer.hpp"
#include "core/view.hpp"
#include "runtime/progress.hpp"
#include "statistics/ensemble.hpp"

namespace vexlume {

// The two results of both signal functions: the statistic matrix,
// (M + 1) x N with the unfiltered row first, and one example field per mask,
// M x L, both C order.
struct SignalResults {
    OwnedArray<double> statistics;
    OwnedArray<Complex> examples;
};

// Energies: row 0 unfiltered, row j + 1 behind mask j with its vacuum noise.
SignalResults energy_signals(View2<Complex> spectra, View1<double> w, View2<double> masks);

// Temporal centres of gravity after an unnormalised inverse FFT; the example
// fields are in the time domain.
SignalResults jitter_signals(View2<Complex> spectra, View1<double> w, View2<double> masks);

// What the vexlume package's measure asks for: energies and centres of
// every realisation, unfiltered (row 0) and behind every mask, on the
// centred time axis, with the package's vacuum (seeded, or from entropy).
struct MeasureRequest {
    EnsembleView spectra;
    View1<double> w;
    View2<double> masks;
    // Complex masks in place of `masks` when they have rows (EnsembleRequest).
    View2<Complex> complex_masks;
    std::optional<std::uint64_t> seed;
    std::uint64_t first_row = 0;
    // One gate per output row (unfiltered first), or none: whole windows.
    std::vector<std::optional<TimeGate>> gates;
    bool zero_point = false;
    std::size_t max_workers = 0;  // 0: as many as the pool has
    // Told the realisations done through every mask (see ProgressFunction).
    ProgressFunction progress;
};

struct MeasureResults {
    OwnedArray<double> energy;  // (M + 1) x N
    OwnedArray<double> centre;  // (M + 1) x N
};

// Runs a measure request on the calling thread and the pool (the caller
// takes part). Expects w, spectra and masks of one length P >= 2 and no gate
// or one per output row (fails otherwise), refuses a call that does not fit in memory, and a realisation
// with a non-finite value (NonFiniteInput).
MeasureResults measure_signals(const MeasureRequest& request);

// The peak working set of one call of the functions above, in bytes: the
// statistic matrices, the example fields with what is drawn for them, and
// the kernel's scratch on `threads` computing threads.
struct WorkingSet {
    std::size_t realisations;
    std::size_t points;
    std::size_t masks;
    std::size_t statistic_matrices;  // 1 for a signal, 2 for measure
    bool example_fields;
    bool centre;
    bool noisy;
    std::size_t threads;
    bool complex_masks = false;
};
std::uint64_t working_set_bytes(const WorkingSet& call, const EnsembleView& spectra);

}  // namespace vexlume
