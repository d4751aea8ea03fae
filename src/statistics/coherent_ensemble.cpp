/*
 * Fills a rows×points array with coherent-state samples: for each row, the mean field plus a
 * vacuum term equal to a per-point shot-noise amplitude times a unit phasor. In Gaussian mode that
 * term is also scaled by a random modulus. Rows are grouped into items of 16 and spread over a
 * worker pool, with the caller taking part. Each row's random draws are keyed by its absolute
 * index first_row + r, so the output depends only on the key and the row, not on how the items are
 * split. A shared counter feeds the progress callback while the job runs, and again once at the
 * end.
 */
#include "statistics/coherent_ensemble.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

#include "core/buffer.hpp"
#include "core/error.hpp"
#include "noise/shot_noise.hpp"
#include "noise/simd.hpp"
#include "statistics/worker_pool.hpp"

namespace vexlume {

namespace {

// Masks derive their keys with small indices; the generator's branch is far
// beyond any number of masks a call could hold.
constexpr std::uint64_t generator_branch = std::uint64_t{1} << 63;

// Rows handed out together: large enough that claiming them costs nothing,
// small enough to balance the load and to report progress often.
constexpr std::size_t rows_per_item = 16;

// The exclusive section once no other thread computes (any more).
class Alone final : public ExclusiveSection {
public:
    void run(const std::function<void()>& body) override { body(); }
};

// A uniform double in (0, 1] from the top 53 bits of a 64-bit word.
inline double open_uniform(std::uint64_t word) {
    // Shifting right by 11 keeps 53 bits, giving 0 to 2^53−1; adding 1 and scaling by 2^-53 maps
    // word 0 to 2^-53 and an all-ones word to exactly 1.0, so the result is never 0.
    return (static_cast<double>(word >> 11) + 1.0) * 0x1.0p-53;
}

}  // namespace

VacuumKey coherent_ensemble_key(std::uint64_t seed) {
    // The key takes the branch at 2^63, which keeps the generator's streams apart from the
    // small-index keys that masks derive.
    return VacuumKey::from_seed(seed).for_mask(generator_branch);
}

void coherent_ensemble(const CoherentEnsembleRequest& request) {
    const std::size_t points = request.w.size;
    check(points >= 2 && request.mean_field.size == points, "points of mean_field == points of w");
    const std::size_t rows = request.rows;
    Alone alone;
    // With no rows or no output, progress is still reported once, as 0.
    if (rows == 0 || request.out == nullptr) {
        if (request.progress) request.progress(0, alone);
        return;
    }
    const double dw = grid_step(request.w);
    Buffer<double> amplitude = Buffer<double>::uninitialized(points);
    Buffer<Complex> mean = Buffer<Complex>::uninitialized(points);
    for (std::size_t k = 0; k < points; ++k) {
        amplitude[k] = shot_noise_amplitude(request.w[k], dw);
        mean[k] = request.mean_field[k];
    }
    const VacuumKey base = request.seed ? coherent_ensemble_key(*request.seed)
                                        : VacuumKey::from_entropy().for_mask(generator_branch);
    // Phase and modulus come from separate streams, so drawing moduli in Gaussian mode leaves the
    // phasors unchanged.
    const VacuumKey phase_key = base.for_mask(0);
    const VacuumKey modulus_key = base.for_mask(1);
    const bool gaussian = request.vacuum == CoherentVacuum::Gaussian;
    const std::size_t words_per_block = 16;
    // Each block is given 16 32-bit words, which make 8 64-bit words at one per point. For
    // example, 10 points give (10+7)/8 = 2 blocks.
    const std::size_t blocks = (points + words_per_block / 2 - 1) / (words_per_block / 2);

    std::atomic<std::size_t> done{0};
    const std::size_t items = (rows + rows_per_item - 1) / rows_per_item;
    const auto body = [&](std::size_t first_item, std::size_t last_item) {
        {
            Buffer<double> re = Buffer<double>::uninitialized(points);
            Buffer<double> im = Buffer<double>::uninitialized(points);
            Buffer<std::uint32_t> words =
                Buffer<std::uint32_t>::uninitialized(gaussian ? blocks * words_per_block : 1);
            for (std::size_t item = first_item; item < last_item; ++item) {
                // If the pool signals a stop, this worker returns without claiming further items.
                if (!WorkerPool::checkpoint()) return;
                const std::size_t begin = item * rows_per_item;
                const std::size_t end = std::min(rows, begin + rows_per_item);
                for (std::size_t r = begin; r < end; ++r) {
                    const std::uint64_t stream = request.first_row + r;
                    phase_key.phasors(stream, points, re.data(), im.data());
                    if (gaussian) {
                        chacha12_blocks(modulus_key.words(), stream, 0, blocks, words.data());
                    }
                    // The row and column strides count Complex elements and may be negative.
                    Complex* row = request.out + static_cast<std::ptrdiff_t>(r) * request.row_stride;
                    for (std::size_t k = 0; k < points; ++k) {
                        double a = amplitude[k];
                        if (gaussian) {
                            const std::uint64_t word =
                                static_cast<std::uint64_t>(words[2 * k]) |
                                (static_cast<std::uint64_t>(words[2 * k + 1]) << 32);
                            // With u in (0, 1], −ln u is exponential with mean 1, so |a|² keeps
                            // amplitude² on average; u = 1 gives a zero modulus and never ln 0.
                            a *= std::sqrt(-std::log(open_uniform(word)));
                        }
                        Complex& value = row[static_cast<std::ptrdiff_t>(k) * request.col_stride];
                        value.re = mean[k].re + a * re[k];
                        value.im = mean[k].im + a * im[k];
                    }
                }
                // The relaxed order is enough here because the count only drives progress reports.
                done.fetch_add(end - begin, std::memory_order_relaxed);
            }
        }
    };
    RunOptions options;
    options.max_workers = request.max_workers;
    options.caller_takes_part = true;
    if (request.progress) {
        options.poll = [&](ExclusiveSection& exclusive) {
            request.progress(done.load(std::memory_order_relaxed), exclusive);
        };
    }
    run_job(items, body, options);
    // The final report runs on this thread after run_job returns, with the plain section.
    if (request.progress) request.progress(rows, alone);
}

}  // namespace vexlume
