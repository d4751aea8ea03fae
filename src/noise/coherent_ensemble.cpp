#include "noise/coherent_ensemble.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "core/simd_level.hpp"
#include "noise/gaussian.hpp"
#include "noise/shot_noise.hpp"
#include "noise/simd.hpp"
#include "runtime/progress.hpp"
#include "runtime/worker_pool.hpp"

namespace vexlume {

namespace {

// Rows handed out together: large enough that claiming them costs nothing,
// small enough to balance the load and to report progress often.
constexpr std::size_t rows_per_item = 16;

// The 64-bit draws of row `row` of the generator's key for the Gaussian
// vacuum, low word first: the vacuum generator's words of that row under mask
// 1, then (should a row need more) under masks 2, 3, ... . Mask 0 holds the
// phases of the phase-only vacuum.
class StreamDraws {
public:
    // `words` holds 2 * draws_per_refill words of scratch.
    StreamDraws(const VacuumKey& key, std::uint64_t row, SimdLevel level, std::uint32_t* words,
                std::size_t draws_per_refill)
        : key_(key), row_(row), level_(level), words_(words), draws_per_refill_(draws_per_refill),
          position_(draws_per_refill) {}

    std::uint64_t draw64() {
        if (position_ == draws_per_refill_) refill();
        const std::uint64_t low = words_[2 * position_];
        const std::uint64_t high = words_[2 * position_ + 1];
        ++position_;
        return low | high << 32;
    }

private:
    void refill() {
        check(next_mask_ != 0, "a row's Gaussian draws fit in 2^32 - 1 masks");
        vacuum_words(level_, key_.words(), next_mask_++, row_, 2 * draws_per_refill_, words_);
        position_ = 0;
    }

    const VacuumKey& key_;
    std::uint64_t row_;
    SimdLevel level_;
    std::uint32_t* words_;
    std::size_t draws_per_refill_;
    std::uint32_t next_mask_ = 1;
    std::size_t position_;
};

// Draws asked of the generator at a time for a row of `points` Gaussian
// points: two normals a point, and the Ziggurat's few rejections, in one go.
inline std::size_t gaussian_draws_per_refill(std::size_t points) {
    return std::max<std::size_t>(256, 2 * points + points / 16 + 64);
}

}  // namespace

VacuumKey coherent_ensemble_key(std::uint64_t seed) {
    return VacuumKey::from_seed(seed, VacuumDomain::CoherentEnsemble);
}

void coherent_ensemble(const CoherentEnsembleRequest& request) {
    const std::size_t points = request.w.size;
    check(points >= 2 && request.mean_field.size == points, "points of mean_field == points of w");
    const std::size_t rows = request.out.rows;
    check(rows == 0 || request.out.cols == points, "points of out == points of w");
    ProgressCounter done(request.progress);
    if (rows == 0 || request.out.data == nullptr) {
        done.finish(0);
        return;
    }
    const double dw = grid_step(request.w);
    Buffer<double> amplitude = Buffer<double>::uninitialized(points);
    Buffer<Complex> mean = Buffer<Complex>::uninitialized(points);
    for (std::size_t k = 0; k < points; ++k) {
        amplitude[k] = shot_noise_amplitude(request.w[k], dw);
        mean[k] = request.mean_field[k];
    }
    const VacuumKey key =
        request.seed ? coherent_ensemble_key(*request.seed) : VacuumKey::from_entropy();
    const SimdLevel level = simd_level();
    const std::ptrdiff_t col_stride = request.out.col_stride;
    const bool gaussian = request.vacuum == CoherentVacuum::Gaussian;

    const std::size_t items = (rows + rows_per_item - 1) / rows_per_item;
    const auto body = [&](std::size_t first_item, std::size_t last_item) {
        Buffer<double> re = Buffer<double>::uninitialized(gaussian ? 0 : points);
        Buffer<double> im = Buffer<double>::uninitialized(gaussian ? 0 : points);
        const std::size_t draws_per_refill = gaussian ? gaussian_draws_per_refill(points) : 0;
        Buffer<std::uint32_t> words = Buffer<std::uint32_t>::uninitialized(2 * draws_per_refill);
        for (std::size_t item = first_item; item < last_item; ++item) {
            if (!WorkerPool::checkpoint()) return;
            const std::size_t begin = item * rows_per_item;
            const std::size_t end = std::min(rows, begin + rows_per_item);
            for (std::size_t r = begin; r < end; ++r) {
                const std::uint64_t stream = request.first_row + r;
                Complex* row = request.out.row(r);
                if (gaussian) {
                    // each quadrature normal with variance a²/2
                    StreamDraws draws(key, stream, level, words.data(), draws_per_refill);
                    for (std::size_t k = 0; k < points; ++k) {
                        const double scale = amplitude[k] * std::numbers::sqrt2 * 0.5;
                        const double x = ziggurat_normal(draws);
                        const double y = ziggurat_normal(draws);
                        Complex& value = row[static_cast<std::ptrdiff_t>(k) * col_stride];
                        value.re = mean[k].re + scale * x;
                        value.im = mean[k].im + scale * y;
                    }
                } else {
                    key.phasors(stream, points, re.data(), im.data());
                    for (std::size_t k = 0; k < points; ++k) {
                        Complex& value = row[static_cast<std::ptrdiff_t>(k) * col_stride];
                        value.re = mean[k].re + amplitude[k] * re[k];
                        value.im = mean[k].im + amplitude[k] * im[k];
                    }
                }
            }
            done.add(end - begin);
        }
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = true;
    done.report_while_running(options);
    run_job(items, body, options);
    done.finish(rows);
}

}  // namespace vexlume
