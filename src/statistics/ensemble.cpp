#include "statistics/ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "core/memory.hpp"
#include "noise/mask_noise.hpp"
#include "noise/shot_noise.hpp"
#include "runtime/inverse_fft.hpp"
#include "runtime/worker_pool.hpp"
#include "statistics/field_loops.hpp"

#include <complex>
#include <cstdint>
#include <type_traits>

namespace vexlume {

double time_step(std::size_t points, double dw) {
    return 1.0 / (static_cast<double>(points) * (dw * 0.5 / std::numbers::pi));
}

namespace {

// Element k of a row stored as `Element`, as a complex value. Read through
// memcpy: the memory need not be aligned.
template <class Element>
Complex load(const char* at) {
    if constexpr (std::is_same_v<Element, Complex>) {
        Complex value;
        std::memcpy(&value, at, sizeof value);
        return value;
    } else if constexpr (std::is_same_v<Element, std::complex<float>>) {
        float parts[2];
        std::memcpy(parts, at, sizeof parts);
        return Complex{parts[0], parts[1]};
    } else {
        Element value;
        std::memcpy(&value, at, sizeof value);
        return Complex{static_cast<double>(value), 0.0};
    }
}

template <class Element>
void convert_row(const char* row, std::size_t points, std::ptrdiff_t stride, Complex* out) {
    for (std::size_t k = 0; k < points; ++k) {
        out[k] = load<Element>(row + static_cast<std::ptrdiff_t>(k) * stride);
    }
}

// Row r of `spectra` as complex128 values in `out`.
void convert_row(const EnsembleView& spectra, std::size_t r, Complex* out) {
    const char* row = spectra.data + static_cast<std::ptrdiff_t>(r) * spectra.row_stride;
    const std::size_t n = spectra.cols;
    const std::ptrdiff_t stride = spectra.col_stride;
    switch (spectra.type) {
        case ElementType::Complex128: return convert_row<Complex>(row, n, stride, out);
        case ElementType::Complex64: return convert_row<std::complex<float>>(row, n, stride, out);
        case ElementType::Float64: return convert_row<double>(row, n, stride, out);
        case ElementType::Float32: return convert_row<float>(row, n, stride, out);
        case ElementType::Int8: return convert_row<std::int8_t>(row, n, stride, out);
        case ElementType::Int16: return convert_row<std::int16_t>(row, n, stride, out);
        case ElementType::Int32: return convert_row<std::int32_t>(row, n, stride, out);
        case ElementType::Int64: return convert_row<std::int64_t>(row, n, stride, out);
        case ElementType::UInt8: return convert_row<std::uint8_t>(row, n, stride, out);
        case ElementType::UInt16: return convert_row<std::uint16_t>(row, n, stride, out);
        case ElementType::UInt32: return convert_row<std::uint32_t>(row, n, stride, out);
        case ElementType::UInt64: return convert_row<std::uint64_t>(row, n, stride, out);
    }
    fail("unknown element type of spectra");
}

// Realisations of a block are read from memory once and then stay in cache
// while the block goes through every mask.
constexpr std::size_t block_bytes = 256 * 1024;
constexpr std::size_t max_block_rows = 32;

std::size_t rows_per_block(std::size_t points) {
    const std::size_t row_bytes = std::max<std::size_t>(1, points) * sizeof(Complex);
    return std::clamp<std::size_t>(block_bytes / row_bytes, 1, max_block_rows);
}

// A run of transform samples whose time is (k - offset)·dt.
struct SampleRun {
    std::size_t begin;
    std::size_t end;
    double offset;
};

// The samples of a transform of `points` that enter a centre: the axis in
// one or two runs, each cut to the gate.
struct SampleRuns {
    SampleRun runs[2];
    std::size_t count = 0;
};

SampleRuns sample_runs(std::size_t points, double dt, TimeAxis axis,
                       const std::optional<TimeGate>& gate) {
    SampleRuns result;
    const double n = static_cast<double>(points);
    if (axis == TimeAxis::FromMiddle) {
        result.runs[result.count++] = SampleRun{0, points, n * 0.5};
    } else {
        const std::size_t half = (points + 1) / 2;
        result.runs[result.count++] = SampleRun{0, half, 0.0};
        result.runs[result.count++] = SampleRun{half, points, n};
    }
    if (!gate) return result;
    if (!(dt > 0.0)) fail("a time gate needs a positive time step (a rising grid)");
    for (std::size_t r = 0; r < result.count; ++r) {
        SampleRun& run = result.runs[r];
        const auto time = [&](std::size_t k) { return (static_cast<double>(k) - run.offset) * dt; };
        // A first guess from the gate's ends, then corrected against the
        // times the centre itself uses.
        const double first = std::ceil(run.offset + gate->t_min / dt);
        std::size_t lo = first <= static_cast<double>(run.begin) ? run.begin
                         : first >= static_cast<double>(run.end) ? run.end
                                                                 : static_cast<std::size_t>(first);
        while (lo < run.end && time(lo) < gate->t_min) ++lo;
        while (lo > run.begin && time(lo - 1) >= gate->t_min) --lo;
        const double last = std::floor(run.offset + gate->t_max / dt) + 1.0;
        std::size_t hi = last <= static_cast<double>(lo) ? lo
                         : last >= static_cast<double>(run.end) ? run.end
                                                                : static_cast<std::size_t>(last);
        while (hi > lo && time(hi - 1) > gate->t_max) --hi;
        while (hi < run.end && time(hi) <= gate->t_max) ++hi;
        run.begin = lo;
        run.end = hi;
    }
    return result;
}

// Everything a call computes once and the workers share, read-only.
struct CallPlan {
    std::size_t realisations;
    std::size_t points;
    std::size_t masks;
    std::size_t block_rows;
    std::size_t blocks;
    bool strided_rows;  // rows are converted into scratch, not read in place
    bool want_centre;
    // The masks are complex: each realisation is multiplied by the mask
    // first, m_k·s_k, and then filtered as a real mask of ones would filter
    // it (1·x is x), so the real masks' loops serve both.
    bool complex_masks;
    // Every mask and its sqrt(1 - |m_k|^2)·a(w_k) are computed once, into
    // mask_values (or complex_values) and transmitted (mask j at j·P);
    // otherwise each worker computes the current mask into its scratch,
    // block by block.
    bool shared_masks;
    Buffer<double> amplitude;  // a(w_k), when there are masks or a zero point
    Buffer<double> mask_values;
    Buffer<Complex> complex_values;
    Buffer<double> transmitted;
    Buffer<double> ones;  // the real mask that complex masks are filtered with
    double energy_offset = 0.0;
    double intensity_floor = 0.0;
    // The samples behind every output row's centre (its own gate).
    std::vector<SampleRuns> runs;
    const InverseFft* transform = nullptr;
    // For short transforms: one plan over a whole block's rows, used for
    // every block (a partial last block transforms its stale rows too, so
    // every row goes through the same plan).
    const InverseFft* block_transform = nullptr;
};

// Complex masks draw their phasors apart from the filtering (real masks draw,
// filter and sum in one pass): rows shorter than this a whole block at once
// (the same bits as row by row), which fills the generator's vectors.
constexpr std::size_t short_row_points = 32;

std::size_t phasor_rows(std::size_t points, std::size_t block_rows) {
    return points < short_row_points ? block_rows : 1;
}

std::size_t phasor_rows(const CallPlan& plan) { return phasor_rows(plan.points, plan.block_rows); }

// Rows longer than this are drawn and filtered a run of this many points at a
// time (the same bits as all at once), so that a run's phasors are still in
// L1 when they are filtered.
constexpr std::size_t run_points = 1024;

bool in_runs(const CallPlan& plan) { return plan.points > run_points; }

// Phasors a worker holds at once: a whole block's for short rows, a run's for
// long ones, a row's otherwise.
std::size_t phasor_points(const CallPlan& plan) {
    if (!plan.complex_masks) return 0;
    return in_runs(plan) ? run_points : phasor_rows(plan) * plan.points;
}

// Transforms up to this length go through one plan per block rather than
// one call per row: FFTW's fixed cost per call is large against them.
constexpr std::size_t short_transform_points = 256;

std::size_t transform_rows(std::size_t points, std::size_t block_rows, bool want_centre) {
    if (!want_centre) return 0;
    return points <= short_transform_points ? block_rows : 1;
}

std::size_t transform_rows(const CallPlan& plan) {
    return transform_rows(plan.points, plan.block_rows, plan.want_centre);
}

// The masks and what they transmit of the vacuum are computed once per call
// and shared by the workers up to this size (the square roots cost as much as
// a realisation's filtering on long rows with few realisations per block).
constexpr std::uint64_t shared_masks_limit = std::uint64_t{64} << 20;

std::uint64_t shared_masks_bytes(std::size_t points, std::size_t masks, bool complex_masks) {
    return saturating_mul(saturating_mul(points, masks), (complex_masks ? 3 : 2) * sizeof(double));
}

// Points a complex mask's product m_k·s_k is formed for at once: a run's
// for long rows, a row's otherwise.
std::size_t product_points(const CallPlan& plan) {
    return plan.complex_masks ? (in_runs(plan) ? run_points : plan.points) : 0;
}

// Mask j into m[0, P) and sqrt(1 - m_k^2)·a(w_k) into b[0, P).
void fill_mask(const View2<double>& masks, const Buffer<double>& amplitude, std::size_t j,
               double* m, double* b) {
    const View1<double> mask = masks.row(j);
    for (std::size_t k = 0; k < mask.size; ++k) {
        m[k] = mask[k];
        b[k] = std::sqrt(1.0 - m[k] * m[k]) * amplitude[k];
    }
}

// How far |m|^2 of a unit phasor may round away from 1.
constexpr double phase_rounding = 16 * std::numeric_limits<double>::epsilon();

// Complex mask j into m[0, P) and sqrt(1 - |m_k|^2)·a(w_k) into b[0, P).
// A pure phase's |m_k|^2 rounds to within a few ulps of 1, either side: it
// admits no vacuum (whose amplitude would be the square root of the rounding).
void fill_mask(const View2<Complex>& masks, const Buffer<double>& amplitude, std::size_t j,
               Complex* m, double* b) {
    const View1<Complex> mask = masks.row(j);
    for (std::size_t k = 0; k < mask.size; ++k) {
        m[k] = mask[k];
        const double loss = 1.0 - (m[k].re * m[k].re + m[k].im * m[k].im);
        b[k] = std::sqrt(loss > phase_rounding ? loss : 0.0) * amplitude[k];
    }
}

// out_k = m_k·s_k for k < n. One loop of this file for every level, so its
// bits do not depend on the level; a mask with zero imaginary parts gives
// exactly m_k·s_k of the real mask.
void mask_product(std::size_t n, const Complex* m, const Complex* s, Complex* out) {
    for (std::size_t k = 0; k < n; ++k) {
        out[k] = Complex{m[k].re * s[k].re - m[k].im * s[k].im,
                         m[k].re * s[k].im + m[k].im * s[k].re};
    }
}

// A worker's own space, made once per range of blocks it takes.
struct WorkerScratch {
    explicit WorkerScratch(const CallPlan& plan)
        : transmitted(Buffer<double>::uninitialized(own_masks(plan) ? plan.points : 0)),
          mask(Buffer<double>::uninitialized(own_masks(plan) && !plan.complex_masks ? plan.points
                                                                                    : 0)),
          complex_mask(Buffer<Complex>::uninitialized(
              own_masks(plan) && plan.complex_masks ? plan.points : 0)),
          product(Buffer<Complex>::uninitialized(product_points(plan))),
          re(Buffer<double>::uninitialized(plan.masks > 0 ? phasor_points(plan) : 0)),
          im(Buffer<double>::uninitialized(plan.masks > 0 ? phasor_points(plan) : 0)),
          block(Buffer<Complex>::uninitialized(plan.strided_rows ? plan.block_rows * plan.points : 0)),
          field(transform_rows(plan) * plan.points),
          trace(transform_rows(plan) * plan.points) {
        // A partial last block transforms rows it does not fill.
        std::fill_n(field.data(), field.size(), Complex{0.0, 0.0});
    }

    static bool own_masks(const CallPlan& plan) { return plan.masks > 0 && !plan.shared_masks; }

    static std::uint64_t bytes(const CallPlan& plan) {
        const std::uint64_t n = plan.points;
        return saturating_add(
            {own_masks(plan) ? saturating_mul(n, (plan.complex_masks ? 3 : 2) * sizeof(double))
                             : 0,
             saturating_mul(product_points(plan), sizeof(Complex)),
             plan.masks > 0 ? saturating_mul(phasor_points(plan), 2 * sizeof(double)) : 0,
             plan.strided_rows ? saturating_mul(n, plan.block_rows * sizeof(Complex)) : 0,
             saturating_mul(n, 2 * transform_rows(plan) * sizeof(Complex))});
    }

    Buffer<double> transmitted;  // sqrt(1 - m_k^2)·a(w_k) of the current mask
    Buffer<double> mask;         // the current mask, contiguous
    Buffer<Complex> complex_mask;  // the current complex mask, contiguous
    Buffer<Complex> product;     // m_k·s_k of a complex mask (a run's for long rows)
    Buffer<double> re;           // unit phasors of the current realisation (of the
    Buffer<double> im;           // whole block for short rows, of a run for long ones)
    Buffer<Complex> block;       // the block's realisations as complex128, unless read in place
    FftwBuffer field;            // the filtered field of a realisation (of the
    FftwBuffer trace;            // whole block for short transforms), its transform
};

class Evaluation {
public:
    Evaluation(const EnsembleRequest& request, const CallPlan& plan, ProgressCounter& done)
        : request_(request), plan_(plan), loops_(field_loops()), done_(done) {}

    void blocks(std::size_t first, std::size_t last) const {
        WorkerScratch scratch(plan_);
        for (std::size_t block = first; block < last; ++block) {
            if (!WorkerPool::checkpoint()) return;
            const std::size_t begin = block * plan_.block_rows;
            const std::size_t end = std::min(plan_.realisations, begin + plan_.block_rows);
            one_block(begin, end, scratch);
            done_.add(end - begin);
        }
    }

private:
    const Complex* realisation(std::size_t r, std::size_t begin, WorkerScratch& scratch) const {
        const EnsembleView& spectra = request_.spectra;
        if (!plan_.strided_rows) {
            return reinterpret_cast<const Complex*>(
                spectra.data + static_cast<std::ptrdiff_t>(r) * spectra.row_stride);
        }
        Complex* copy = scratch.block.data() + (r - begin) * plan_.points;
        convert_row(spectra, r, copy);
        return copy;
    }

    // Fails, naming the realisation and the point, at the first value of
    // `row` that is not finite.
    void require_finite(const Complex* row, std::size_t r) const {
        for (std::size_t k = 0; k < plan_.points; ++k) {
            if (!std::isfinite(row[k].re) || !std::isfinite(row[k].im)) {
                throw NonFiniteInput(request_.first_row + r, k);
            }
        }
    }

    void one_block(std::size_t begin, std::size_t end, WorkerScratch& scratch) const {
        const Complex* rows[max_block_rows];
        for (std::size_t r = begin; r < end; ++r) {
            rows[r - begin] = realisation(r, begin, scratch);
            if (request_.check_finite && !request_.unfiltered) require_finite(rows[r - begin], r);
        }
        const std::size_t n = plan_.points;
        std::size_t out_row = 0;

        if (request_.unfiltered && request_.unfiltered_in_storage_order) {
            storage_order_energies(rows, begin, end);
            ++out_row;
        } else if (request_.unfiltered) {
            one_row(out_row, begin, end, scratch, [&](std::size_t r, Complex* field) {
                const double sum = loops_.unfiltered(n, rows[r - begin], field);
                // A NaN or an infinity makes the sum non-finite; a finite
                // sum clears the row without a second look at it.
                if (request_.check_finite && !std::isfinite(sum)) {
                    require_finite(rows[r - begin], r);
                }
                return sum;
            });
            ++out_row;
        }
        for (std::size_t j = 0; j < plan_.masks; ++j, ++out_row) {
            if (!WorkerPool::checkpoint()) return;
            const double* m;
            const double* b;
            // A complex mask's values; its field is filtered with m = 1.
            const Complex* mc = nullptr;
            if (plan_.complex_masks) {
                m = plan_.ones.data();
                if (plan_.shared_masks) {
                    mc = plan_.complex_values.data() + j * n;
                    b = plan_.transmitted.data() + j * n;
                } else {
                    fill_mask(request_.complex_masks, plan_.amplitude, j,
                              scratch.complex_mask.data(), scratch.transmitted.data());
                    mc = scratch.complex_mask.data();
                    b = scratch.transmitted.data();
                }
            } else if (plan_.shared_masks) {
                m = plan_.mask_values.data() + j * n;
                b = plan_.transmitted.data() + j * n;
            } else {
                fill_mask(request_.masks, plan_.amplitude, j, scratch.mask.data(),
                          scratch.transmitted.data());
                m = scratch.mask.data();
                b = scratch.transmitted.data();
            }
            const VacuumKey key = request_.key.for_mask(j);
            if (mc == nullptr) {
                // A real mask: keystream, phasor, mask combination and energy
                // in one pass.
                filtered_row(out_row, begin, end, scratch,
                             [&](std::size_t first, std::size_t count, Complex* field,
                                 double* sums) {
                                 key.filtered_rows(request_.first_row + first, count, n, b, m,
                                                   rows + (first - begin), field, sums);
                             });
                continue;
            }
            const bool whole_block = phasor_rows(plan_) > 1;
            if (whole_block) {
                key.phasor_rows(request_.first_row + begin, end - begin, n, scratch.re.data(),
                                scratch.im.data());
            }
            const bool runs = in_runs(plan_);
            one_row(out_row, begin, end, scratch, [&](std::size_t r, Complex* field) {
                if (runs) {
                    const Complex* s = rows[r - begin];
                    double* re = scratch.re.data();
                    double* im = scratch.im.data();
                    double lanes[8] = {};
                    for (std::size_t start = 0; start < n; start += run_points) {
                        const std::size_t count = std::min(run_points, n - start);
                        key.phasor_part(request_.first_row + r, n, start, count, re, im);
                        const Complex* source = s + start;
                        const double* mask = m + start;
                        if (mc != nullptr) {
                            mask_product(count, mc + start, source, scratch.product.data());
                            source = scratch.product.data();
                            mask = m;
                        }
                        loops_.filtered_part(count, b + start, mask, source, re, im,
                                             field == nullptr ? nullptr : field + start, lanes);
                    }
                    return lane_sum(lanes);
                }
                const std::size_t at = whole_block ? (r - begin) * n : 0;
                if (!whole_block) {
                    key.phasors(request_.first_row + r, n, scratch.re.data(), scratch.im.data());
                }
                const Complex* source = rows[r - begin];
                if (mc != nullptr) {
                    mask_product(n, mc, source, scratch.product.data());
                    source = scratch.product.data();
                }
                return loops_.filtered(n, b, m, source, scratch.re.data() + at,
                                       scratch.im.data() + at, field);
            });
        }
    }

    // Row 0's energies of realisations [begin, end), each one chain of sums in
    // storage order.
    void storage_order_energies(const Complex* const* rows, std::size_t begin,
                                std::size_t end) const {
        loops_.storage_order(end - begin, plan_.points, rows, request_.energy_step,
                             request_.energy + begin);
    }

    // Output row `out_row` for realisations [begin, end): field(r, out) forms
    // realisation r's field, writing it to `out` unless that is null, and
    // returns sum |F|^2.
    template <typename Field>
    void one_row(std::size_t out_row, std::size_t begin, std::size_t end, WorkerScratch& scratch,
                 Field field) const {
        const std::size_t n = plan_.points;
        if (plan_.block_transform == nullptr) {
            for (std::size_t r = begin; r < end; ++r) {
                const double sum = field(r, plan_.want_centre ? scratch.field.data() : nullptr);
                store_energy(out_row, r, sum);
                if (plan_.want_centre) {
                    plan_.transform->execute(scratch.field, scratch.trace);
                    store_centre(out_row, r, scratch.trace.data());
                }
            }
            return;
        }
        double sums[max_block_rows];
        for (std::size_t r = begin; r < end; ++r) {
            sums[r - begin] = field(r, scratch.field.data() + (r - begin) * n);
        }
        plan_.block_transform->execute(scratch.field, scratch.trace);
        for (std::size_t r = begin; r < end; ++r) {
            store_energy(out_row, r, sums[r - begin]);
            store_centre(out_row, r, scratch.trace.data() + (r - begin) * n);
        }
    }

    // Output row `out_row` behind a mask for realisations [begin, end):
    // fields(first, count, out, sums) forms the fields of realisations
    // [first, first + count), writing them row by row to `out` unless it is
    // null, and their sums |F|^2 to sums.
    template <typename Fields>
    void filtered_row(std::size_t out_row, std::size_t begin, std::size_t end,
                      WorkerScratch& scratch, Fields fields) const {
        const std::size_t n = plan_.points;
        double sums[max_block_rows];
        if (plan_.want_centre && plan_.block_transform == nullptr) {
            for (std::size_t r = begin; r < end; ++r) {
                fields(r, 1, scratch.field.data(), sums);
                store_energy(out_row, r, sums[0]);
                plan_.transform->execute(scratch.field, scratch.trace);
                store_centre(out_row, r, scratch.trace.data());
            }
            return;
        }
        fields(begin, end - begin, plan_.want_centre ? scratch.field.data() : nullptr, sums);
        if (plan_.want_centre) plan_.block_transform->execute(scratch.field, scratch.trace);
        for (std::size_t r = begin; r < end; ++r) {
            store_energy(out_row, r, sums[r - begin]);
            if (plan_.want_centre) store_centre(out_row, r, scratch.trace.data() + (r - begin) * n);
        }
    }

    void store_energy(std::size_t out_row, std::size_t r, double sum) const {
        if (request_.energy != nullptr) {
            request_.energy[out_row * plan_.realisations + r] =
                sum * request_.energy_step - plan_.energy_offset;
        }
    }

    // The centre of gravity of `trace` (one transform of P points).
    void store_centre(std::size_t out_row, std::size_t r, const Complex* trace) const {
        double weight = 0.0;
        double moment = 0.0;
        const SampleRuns& runs = plan_.runs[out_row];
        for (std::size_t i = 0; i < runs.count; ++i) {
            const SampleRun& run = runs.runs[i];
            const CentreSums sums =
                loops_.centre(trace, run.begin, run.end, run.offset, plan_.intensity_floor);
            weight += sums.weight;
            moment += sums.moment;
        }
        request_.centre[out_row * plan_.realisations + r] = (moment * request_.dt) / weight;
    }

    const EnsembleRequest& request_;
    const CallPlan& plan_;
    const FieldLoops& loops_;
    ProgressCounter& done_;
};

// The shape of the work for `spectra`; the rest of the plan is filled in by
// measure_ensemble.
CallPlan make_plan(const EnsembleView& spectra, std::size_t masks, bool centre,
                   bool complex_masks) {
    CallPlan plan;
    plan.realisations = spectra.rows;
    plan.points = spectra.cols;
    plan.masks = masks;
    plan.block_rows = rows_per_block(plan.points);
    plan.blocks = (plan.realisations + plan.block_rows - 1) / plan.block_rows;
    plan.strided_rows = !spectra.rows_in_place();
    plan.want_centre = centre;
    plan.complex_masks = masks > 0 && complex_masks;
    plan.shared_masks =
        masks > 0 && shared_masks_bytes(plan.points, masks, complex_masks) <= shared_masks_limit;
    return plan;
}

}  // namespace

std::uint64_t ensemble_scratch_bytes(const EnsembleView& spectra, std::size_t masks, bool centre,
                                     bool noisy, std::size_t threads, bool complex_masks) {
    const CallPlan plan = make_plan(spectra, masks, centre, complex_masks);
    const std::uint64_t computing = std::min<std::uint64_t>(threads, plan.blocks);
    return saturating_add({saturating_mul(computing, WorkerScratch::bytes(plan)),
                           noisy ? saturating_mul(plan.points, sizeof(double)) : 0,
                           plan.shared_masks
                               ? shared_masks_bytes(plan.points, masks, plan.complex_masks)
                               : 0,
                           plan.complex_masks ? saturating_mul(plan.points, sizeof(double)) : 0,
                           centre ? InverseFft::planning_bytes(plan.points) : 0,
                           transform_rows(plan) > 1
                               ? InverseFft::planning_bytes(plan.points * plan.block_rows)
                               : 0});
}

void measure_ensemble(const EnsembleRequest& request) {
    check(!request.unfiltered_in_storage_order ||
              (request.unfiltered && request.energy != nullptr && request.centre == nullptr &&
               !request.zero_point && !request.check_finite),
          "energies in storage order: row 0's energies alone, without zero point or checks");
    const bool complex_masks = request.complex_masks.rows > 0;
    check(!complex_masks || request.masks.rows == 0, "real or complex masks, not both");
    const std::size_t mask_count = complex_masks ? request.complex_masks.rows : request.masks.rows;
    const std::size_t mask_points = complex_masks ? request.complex_masks.cols : request.masks.cols;
    CallPlan plan =
        make_plan(request.spectra, mask_count, request.centre != nullptr, complex_masks);
    ProgressCounter done(request.progress);
    if (plan.realisations == 0) {
        done.finish(0);
        return;
    }
    const bool noisy = plan.masks > 0 || request.zero_point;
    if (noisy) {
        const double dw = grid_step(request.w);
        check(request.w.size == plan.points, shape_mismatch);
        check(mask_count == 0 || mask_points == plan.points, shape_mismatch);
        plan.amplitude = Buffer<double>::uninitialized(plan.points);
        double vacuum_energy = 0.0;
        double vacuum_intensity = 0.0;
        for (std::size_t k = 0; k < plan.points; ++k) {
            const double a = shot_noise_amplitude(request.w[k], dw);
            plan.amplitude[k] = a;
            vacuum_energy += half_hbar * std::fabs(request.w[k]);
            vacuum_intensity += a * a;
        }
        if (request.zero_point) {
            plan.energy_offset = vacuum_energy;
            plan.intensity_floor = vacuum_intensity;
        }
        if (plan.complex_masks) {
            plan.ones = Buffer<double>::uninitialized(std::min(plan.points, run_points));
            std::fill_n(plan.ones.data(), plan.ones.size(), 1.0);
        }
        if (plan.shared_masks) {
            plan.transmitted = Buffer<double>::uninitialized(plan.masks * plan.points);
            if (plan.complex_masks) {
                plan.complex_values = Buffer<Complex>::uninitialized(plan.masks * plan.points);
            } else {
                plan.mask_values = Buffer<double>::uninitialized(plan.masks * plan.points);
            }
            for (std::size_t j = 0; j < plan.masks; ++j) {
                double* b = plan.transmitted.data() + j * plan.points;
                if (plan.complex_masks) {
                    fill_mask(request.complex_masks, plan.amplitude, j,
                              plan.complex_values.data() + j * plan.points, b);
                } else {
                    fill_mask(request.masks, plan.amplitude, j,
                              plan.mask_values.data() + j * plan.points, b);
                }
            }
        }
    }
    std::unique_ptr<InverseFft> own_transform;
    std::unique_ptr<InverseFft> own_block_transform;
    if (plan.want_centre) {
        const std::size_t rows = (request.unfiltered ? 1 : 0) + plan.masks;
        check(request.gates.empty() || request.gates.size() == rows,
              "one gate for every output row, or none");
        plan.runs.reserve(rows);
        for (std::size_t row = 0; row < rows; ++row) {
            plan.runs.push_back(sample_runs(plan.points, request.dt, request.axis,
                                            request.gates.empty() ? std::nullopt
                                                                  : request.gates[row]));
        }
        plan.transform = request.transform;
        if (plan.transform == nullptr) {
            own_transform = std::make_unique<InverseFft>(plan.points);
            plan.transform = own_transform.get();
        }
        check(plan.transform->length() == plan.points, "transform length == points");
        if (transform_rows(plan) > 1) {
            own_block_transform = std::make_unique<InverseFft>(plan.points, plan.block_rows);
            plan.block_transform = own_block_transform.get();
        }
    }

    const Evaluation evaluation(request, plan, done);
    const auto body = [&evaluation](std::size_t first, std::size_t last) {
        evaluation.blocks(first, last);
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = request.caller_takes_part;
    done.report_while_running(options);
    run_job(plan.blocks, body, options);
    done.finish(plan.realisations);
}

}  // namespace vexlume
