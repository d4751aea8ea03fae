// The hot loops of the noise and field kernels, one per function, for the static speed
// model (benchmarks/mca_loops.py). The script compiles this file once per level with
// that level's flags and VEXLUME_LEVEL_NAMESPACE (mca_baseline, mca_avx2, mca_avx512)
// and, for the field loops, VEXLUME_MCA_FIELD_LOOPS, and takes each function's loop: the
// shipped kernels' own inline functions from the same .inc files, only called from a
// plain loop.
#include <stddef.h>
#include <stdint.h>

#if defined(VEXLUME_MCA_FIELD_LOOPS)
#include "statistics/field_loops.inl"

namespace vexlume::VEXLUME_LEVEL_NAMESPACE {
// The centre's sums, 8 samples an iteration.
void mca_centre(const void* x, unsigned long n, double* weight, double* moment) {
    centre(x, 0, n, 0.5, 0.0, weight, moment);
}
}  // namespace vexlume::VEXLUME_LEVEL_NAMESPACE
#else
#include "noise/simd_kernels.inc"

namespace vexlume::VEXLUME_LEVEL_NAMESPACE {

// Keystream alone: Philox words of max_chunks chunks of 32 points per iteration.
uint64_t mca_keystream(const uint32_t key[2], uint64_t row, size_t chunks_total) {
    const RoundKeys round_keys(key);
    u64v sink = {};
    for (size_t c = 0; c < chunks_total; c += max_chunks) {
        chunk_words<max_chunks>(round_keys, 0, row, c, [&](int, u64v words) { sink ^= words; });
    }
    return sink[0];
}

// Phasors alone, from words in memory: phasors_per_vector points per iteration.
void mca_phasor(const uint64_t* words, size_t n, double* re, double* im) {
    for (size_t k = 0; k < n; k += phasors_per_vector) {
        f64v c, s;
        phasor(load<u64v>(words + k), c, s);
        store(re + k, c);
        store(im + k, s);
    }
}

// The whole fused loop of a long row: keystream, phasor, mask combination and
// energy, max_chunks chunks of 32 points per iteration.
double mca_fused(const uint32_t key[2], uint64_t row, size_t n, const double* b, const double* m,
                 const double* s) {
    const RoundKeys round_keys(key);
    f64v sums[sum_parts] = {};
    for (size_t start = 0; start + max_chunks * chunk_points <= n; start += max_chunks * chunk_points) {
        filtered_chunks<max_chunks, false>(round_keys, 0, row, start / chunk_points, n, b, m, s,
                                           nullptr, sums);
    }
    return sums[0][0];
}

// Short rows of 16 points, a batch of philox_vectors vectors of counters per
// iteration (the words' transposes included).
double mca_short16(const uint32_t key[2], uint64_t first_row, const double* b, const double* m,
                   const double* const* s, double* lanes) {
    const RoundKeys round_keys(key);
    constexpr int rows = short_batch_rows<philox_vectors, 4>;
    for (uint64_t r = 0; r < 1024; r += rows) {
        short_row_words<philox_vectors, 4>(round_keys, 0, first_row + r, [&](int row, int point, u64v words) {
            f64v re, im;
            phasor(words, re, im);
            const f64v power = filtered_power<false>(static_cast<size_t>(point), 16, b, m, s[row], re, im, nullptr);
            double* sum = lanes + 8 * row + point % 8;
            store(sum, load<f64v>(sum) + power);
        });
    }
    return lanes[0];
}

}  // namespace vexlume::VEXLUME_LEVEL_NAMESPACE
#endif
