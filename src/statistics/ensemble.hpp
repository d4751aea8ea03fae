// The fused ensemble kernel: for every realisation and every mask it draws
// the vacuum noise, forms the filtered field and reduces it to its energy
// and/or its temporal centre of gravity, in one pass while the data is in
// cache. Both statistics of one realisation and mask come from the same
// field.
//
// Work is split into blocks of a few realisations; a worker takes a block
// through every mask, so each realisation is read from memory once per call
// and its noise streams never depend on which worker or call handles it.
// Scratch space belongs to the worker; nothing is allocated per row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/ensemble_view.hpp"
#include "core/error.hpp"
#include "core/view.hpp"
#include "noise/vacuum.hpp"
#include "runtime/progress.hpp"

namespace vexlume {

class InverseFft;

// The time step of the inverse transform of P points on a grid of step dw:
// dt = 1/(P·(dw·0.5/π)), in exactly this order of operations, which every
// time axis, gate and centre of this library uses.
double time_step(std::size_t points, double dw);

// Where sample k of an inverse transform of P points lies in time.
enum class TimeAxis {
    // t_k = (k - P/2)·dt: the origin in the middle of the trace as stored.
    FromMiddle,
    // t_k = k·dt for k < ceil(P/2), (k - P)·dt beyond: the window
    // [-P/2, P/2)·dt, on which a spectrum with flat phase lies at t = 0.
    Centred,
};

struct TimeGate {
    double t_min;
    double t_max;
};

struct EnsembleRequest {
    EnsembleView spectra;    // N realisations x P points
    View1<double> w;         // the grid of the vacuum amplitudes a(w_k); dw = w[1] - w[0]
    View2<double> masks;     // M masks x P points (M may be 0)
    // Complex masks m_k = |m_k|·exp(iψ_k), used in place of `masks` when
    // they have rows: F_k = sqrt(1 - |m_k|^2)·ν_k + m_k·s_k. Real masks
    // never pay for them.
    View2<Complex> complex_masks;

    // Row 0 of the outputs: every realisation as given, without mask or
    // noise. Mask j then writes row j + 1; without it, row j.
    bool unfiltered = true;
    // Row-major outputs of (rows) x N values; either may be null.
    double* energy = nullptr;
    double* centre = nullptr;

    // Energies are sum |F_k|^2 · energy_step.
    double energy_step = 0.0;
    // Row 0's energies as one sum in storage order with every term scaled
    // first, sum (|s_k|^2 · energy_step): the same bits however the ensemble
    // is laid out or split. Only for calls without centres.
    bool unfiltered_in_storage_order = false;
    // Centres: time step and axis of the inverse transform of length P.
    double dt = 0.0;
    TimeAxis axis = TimeAxis::FromMiddle;
    // The gate of every output row (unfiltered first when it is measured),
    // or none at all: every row's centre over the whole window.
    std::vector<std::optional<TimeGate>> gates;
    // The plan of the inverse transform of length P, shared with the caller;
    // when null the kernel makes its own.
    const InverseFft* transform = nullptr;
    // Subtract the vacuum's expectation: sum ħ|w_k|/2 from every energy,
    // and the vacuum's mean intensity from every sample before a centre.
    bool zero_point = false;

    // Noise of realisation r behind mask j: stream first_row + r of
    // key.for_mask(j).
    VacuumKey key;
    std::uint64_t first_row = 0;

    // At most this many threads compute (0: as many as the pool has
    // workers); the caller counts as one when it takes part.
    std::size_t max_workers = 0;
    bool caller_takes_part = false;
    // Refuse a realisation holding a NaN or an infinity with NonFiniteInput
    // (no result is written for the call then).
    bool check_finite = false;
    // Told the realisations done through every mask (see ProgressFunction).
    ProgressFunction progress;
};

// The peak memory a kernel call needs beyond its outputs, in bytes: every
// computing thread's scratch (block conversion only for rows that are not
// read in place, mask buffers only with masks, transform buffers only for
// centres), the vacuum amplitudes, the masks and their vacuum factors when
// they are computed once for all workers, and the transform's planning.
std::uint64_t ensemble_scratch_bytes(const EnsembleView& spectra, std::size_t masks, bool centre,
                                     bool noisy, std::size_t threads,
                                     bool complex_masks = false);

// Fills the requested outputs. Expects P = len(w) = the masks' length when
// there are masks (callers check), and a grid of at least two points.
void measure_ensemble(const EnsembleRequest& request);

}  // namespace vexlume
