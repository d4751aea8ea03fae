#include "statistics/signals.hpp"

#include <algorithm>
#include <cstddef>
#include <numbers>
#include <string>
#include <utility>

#include "core/memory.hpp"
#include "noise/mask_noise.hpp"
#include "runtime/inverse_fft.hpp"
#include "runtime/progress_bar.hpp"
#include "runtime/worker_pool.hpp"
#include "statistics/ensemble.hpp"

namespace vexlume {

namespace {

// Row k of a statistic matrix as the contiguous output of one reduction.
double* statistic_row(OwnedArray<double>& matrix, std::size_t k) {
    if (matrix.ndim != 2 || (matrix.strides[1] != 1 && matrix.extents[1] > 1)) {
        fail(k == 0 ? "new array should be aligned" : "brand new array should be aligned");
    }
    return matrix.row(k);
}

// One filtered, noisy example of the example spectrum behind `mask`, stored
// in row j of the example fields. The first one compares the lengths.
void store_example(OwnedArray<Complex>& examples, std::size_t j, View1<double> w,
                   View1<Complex> example_spectrum, View1<double> mask) {
    const OwnedArray<Complex> field = mask_noise(w, example_spectrum, mask);
    check(field.extents[0] == examples.extents[1], "example field length == len(w)");
    std::copy_n(field.buffer.data(), field.extents[0], examples.row(j));
}

// Moves a bar over masks along with the realisations the kernel has done
// through every mask; it never goes back.
class MaskProgress {
public:
    MaskProgress(ProgressBar& bar, std::size_t masks, std::size_t realisations)
        : bar_(bar), masks_(masks), realisations_(realisations) {}

    void operator()(std::size_t realisations_done) {
        const std::size_t masks_done =
            realisations_ == 0 ? masks_ : masks_ * realisations_done / realisations_;
        if (masks_done > shown_) {
            bar_.advance(masks_done - shown_);
            shown_ = masks_done;
        }
    }

private:
    ProgressBar& bar_;
    std::size_t masks_;
    std::size_t realisations_;
    std::size_t shown_ = 0;
};

// Runs `request` (spectra, grid and its statistic's output at row 0 already
// set) unfiltered and behind every mask in one pass, with fresh vacuum from
// one key and the bar following the realisations done.
void measure_all_rows(EnsembleRequest request, View2<double> masks, ProgressBar& bar) {
    request.masks = masks;
    request.unfiltered = true;
    if (masks.rows > 0) request.key = VacuumKey::from_entropy();
    MaskProgress progress(bar, masks.rows, request.spectra.rows);
    request.progress = [&progress](std::size_t done, ExclusiveSection&) { progress(done); };
    measure_ensemble(request);
}

// Refuses a call whose peak working set does not fit: the results, the
// example fields with what mask_noise draws for them, and the kernel's
// scratch (sized as if spectra, masks and grid agreed, which a call that
// gets that far needs).
void require_signal_memory(const char* name, View2<Complex> spectra, View1<double> w,
                           View2<double> masks, bool centre) {
    const WorkingSet call{spectra.rows, w.size,  masks.rows, 1, true, centre,
                          masks.rows > 0,  process_pool_size()};
    require_memory(working_set_bytes(call, EnsembleView::of(spectra)),
                   std::string(name) + " of " + std::to_string(spectra.rows) +
                       " realisations × " + std::to_string(spectra.cols) + " points × " +
                       std::to_string(masks.rows) + " masks");
}

}  // namespace

SignalResults energy_signals(View2<Complex> spectra, View1<double> w, View2<double> masks) {
    const std::size_t realisations = spectra.rows;
    const std::size_t mask_count = masks.rows;
    require_signal_memory("noise_signal", spectra, w, masks, false);

    OwnedArray<double> energies = OwnedArray<double>::zero_matrix(mask_count + 1, realisations);

    // Row 0 is computed with the masked rows in one pass over the ensemble
    // below; its failures come first, as if it ran on its own: a grid of
    // fewer than two points (only with realisations to measure), then an
    // empty ensemble.
    const double dw = realisations > 0 ? grid_step(w) : 0.0;
    const View1<Complex> example_spectrum = spectra.row(0);
    ProgressBar bar = ProgressBar::counting(mask_count);
    OwnedArray<Complex> examples = OwnedArray<Complex>::zero_matrix(mask_count, w.size);
    for (std::size_t j = 0; j < mask_count; ++j) {
        store_example(examples, j, w, example_spectrum, masks.row(j));
    }

    EnsembleRequest request;
    request.spectra = EnsembleView::of(spectra);
    request.w = w;
    request.energy = statistic_row(energies, 0);
    request.energy_step = dw;
    request.unfiltered_in_storage_order = true;
    measure_all_rows(request, masks, bar);
    bar.finish();
    return SignalResults{std::move(energies), std::move(examples)};
}

SignalResults jitter_signals(View2<Complex> spectra, View1<double> w, View2<double> masks) {
    const std::size_t realisations = spectra.rows;
    const std::size_t points = spectra.cols;
    const std::size_t mask_count = masks.rows;
    require_signal_memory("jitter_signal", spectra, w, masks, true);

    OwnedArray<double> centres = OwnedArray<double>::zero_matrix(mask_count + 1, realisations);
    const InverseFft transform(points);

    const double dt = time_step(w.size, grid_step(w));

    const View1<Complex> example_spectrum = spectra.row(0);
    ProgressBar bar = ProgressBar::counting(mask_count);
    bar.set_prefix("jitter");

    OwnedArray<Complex> examples = OwnedArray<Complex>::zero_matrix(mask_count, w.size);
    if (mask_count > 0) {
        FftwBuffer field(w.size);
        FftwBuffer trace(w.size);
        for (std::size_t j = 0; j < mask_count; ++j) {
            store_example(examples, j, w, example_spectrum, masks.row(j));
            // Our own rows carry no alignment promise to FFTW: transform a copy.
            std::copy_n(examples.row(j), w.size, field.data());
            transform.execute(field, trace);
            std::copy_n(trace.data(), w.size, examples.row(j));
        }
    }

    // Row 0 and the masked rows in one pass over the ensemble.
    EnsembleRequest request;
    request.spectra = EnsembleView::of(spectra);
    request.w = w;
    request.centre = statistic_row(centres, 0);
    request.dt = dt;
    request.axis = TimeAxis::FromMiddle;
    request.transform = &transform;
    measure_all_rows(request, masks, bar);
    bar.finish();
    return SignalResults{std::move(centres), std::move(examples)};
}

std::uint64_t working_set_bytes(const WorkingSet& call, const EnsembleView& spectra) {
    const std::uint64_t n = call.realisations;
    const std::uint64_t m = call.masks;
    const std::uint64_t l = call.points;
    return saturating_add({
        saturating_mul(call.statistic_matrices,
                       saturating_mul(saturating_add({m, 1}), saturating_mul(n, sizeof(double)))),
        call.example_fields ? saturating_mul(m, saturating_mul(l, sizeof(Complex))) : 0,
        call.example_fields && m > 0 ? saturating_mul(l, 4 * sizeof(Complex)) : 0,
        ensemble_scratch_bytes(spectra, call.masks, call.centre, call.noisy, call.threads,
                               call.complex_masks),
    });
}

MeasureResults measure_signals(const MeasureRequest& request) {
    const std::size_t realisations = request.spectra.rows;
    const std::size_t points = request.spectra.cols;
    const bool complex_masks = request.complex_masks.rows > 0;
    if (complex_masks && request.masks.rows > 0) fail("real or complex masks, not both");
    const std::size_t mask_count = complex_masks ? request.complex_masks.rows : request.masks.rows;
    const std::size_t mask_points = complex_masks ? request.complex_masks.cols : request.masks.cols;
    const std::size_t rows = mask_count + 1;
    if (request.w.size < 2 || request.w.size != points || (mask_count > 0 && mask_points != points)) {
        fail("spectra, w and masks must have the same number of points (at least 2)");
    }
    if (!request.gates.empty() && request.gates.size() != rows) {
        fail("one gate for every row (the unfiltered one and each mask), or none");
    }
    const std::size_t threads =
        request.max_workers == 1 ? 1
                                 : WorkerPool::threads_for(request.max_workers, process_pool_size());
    const WorkingSet call{realisations, points, mask_count, 2, false, true,
                          mask_count > 0 || request.zero_point, threads, complex_masks};
    require_memory(working_set_bytes(call, request.spectra),
                   "measuring " + std::to_string(realisations) + " realisations × " +
                       std::to_string(points) + " points × " + std::to_string(mask_count) +
                       " masks");

    const double dw = grid_step(request.w);
    MeasureResults results{OwnedArray<double>::zero_matrix(rows, realisations),
                           OwnedArray<double>::zero_matrix(rows, realisations)};
    EnsembleRequest ensemble;
    ensemble.spectra = request.spectra;
    ensemble.w = request.w;
    ensemble.masks = request.masks;
    ensemble.complex_masks = request.complex_masks;
    ensemble.unfiltered = true;
    ensemble.energy = statistic_row(results.energy, 0);
    ensemble.centre = statistic_row(results.centre, 0);
    ensemble.energy_step = dw;
    ensemble.dt = time_step(points, dw);
    ensemble.axis = TimeAxis::Centred;
    ensemble.gates = request.gates;
    ensemble.zero_point = request.zero_point;
    ensemble.key = request.seed ? VacuumKey::from_seed(*request.seed) : VacuumKey::from_entropy();
    ensemble.first_row = request.first_row;
    ensemble.max_workers = request.max_workers;
    ensemble.caller_takes_part = true;
    ensemble.check_finite = true;
    ensemble.progress = request.progress;
    measure_ensemble(ensemble);
    return results;
}

}  // namespace vexlume
