// Nanoseconds per phasor, per vacuum word and per keystream draw on one core, for every SIMD
// level this processor runs, against the scalar generator with std::cos/std::sin.
// Build and run: make bench-simd

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include <time.h>

#include "noise/rng.hpp"
#include "noise/simd.hpp"

using namespace vexlume;

namespace {

volatile double sink;

// This thread's processor time: other work on a shared machine counts less than in wall time.
double thread_ns() {
    timespec now;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return 1e9 * static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec);
}

// The best of several rounds, in nanoseconds of thread time per item.
template <typename Body>
double ns_per_item(std::size_t items_per_call, Body body) {
    const std::size_t calls = 20'000'000 / items_per_call + 1;
    double best = 1e300;
    for (int round = 0; round < 7; ++round) {
        const double start = thread_ns();
        for (std::size_t call = 0; call < calls; ++call) body(call);
        const double ns = thread_ns() - start;
        best = std::fmin(best, ns / static_cast<double>(calls * items_per_call));
    }
    return best;
}

}  // namespace

int main() {
    const std::uint32_t key[2] = {11, 22};
    const std::uint32_t chacha_key[8] = {11, 22, 33, 44, 55, 66, 77, 88};
    std::printf("process level: %s\n", simd_level_name(simd_level()));
    std::printf("%-10s %8s %16s %16s %16s %16s\n", "level", "n", "vacuum_phasors", "unit_phasors",
                "vacuum word", "chacha12 draw64");
    for (std::size_t n : {16, 64, 1024, 4096}) {
        std::vector<double> re(n);
        std::vector<double> im(n);
        std::vector<std::uint32_t> draws(n);
        std::vector<std::uint32_t> words(2 * n);
        for (SimdLevel level : supported_simd_levels()) {
            const double phasor = ns_per_item(n, [&](std::size_t call) {
                vacuum_phasors(level, key, 0, call, n, re.data(), im.data());
                sink = re[n - 1];
            });
            vacuum_words(level, key, 0, 1, n, draws.data());
            const double unit = ns_per_item(n, [&](std::size_t) {
                unit_phasors(level, draws.data(), n, re.data(), im.data());
                sink = re[n - 1];
            });
            const double word = ns_per_item(n, [&](std::size_t call) {
                vacuum_words(level, key, 0, call, n, draws.data());
                sink = draws[n - 1];
            });
            const double keystream = ns_per_item(n, [&](std::size_t call) {
                chacha12_blocks(level, chacha_key, call, 0, (n + 7) / 8, words.data());
                sink = words[2 * n - 1];
            });
            std::printf("%-10s %8zu %13.2f ns %13.2f ns %13.2f ns %13.2f ns\n",
                        simd_level_name(level), n, phasor, unit, word, keystream);
        }
        if (n < 64) {
            // Short rows drawn 32 at a time, as the ensemble kernel draws a block.
            std::vector<double> block_re(32 * n), block_im(32 * n);
            for (SimdLevel level : supported_simd_levels()) {
                const double rows = ns_per_item(32 * n, [&](std::size_t call) {
                    vacuum_phasor_rows(level, key, 0, 32 * call, 32, n, block_re.data(),
                                       block_im.data());
                    sink = block_re[n - 1];
                });
                std::printf("%-10s %8zu %13.2f ns   (vacuum_phasor_rows, 32 rows)\n",
                            simd_level_name(level), n, rows);
            }
        }
        NoiseRng rng = NoiseRng::with_seed(1);
        const double scalar = ns_per_item(n, [&](std::size_t) {
            for (std::size_t i = 0; i < n; ++i) {
                const double phi = rng.phase();
                re[i] = std::cos(phi);
                im[i] = std::sin(phi);
            }
            sink = re[n - 1];
        });
        std::printf("%-10s %8zu %13.2f ns   (NoiseRng::phase, std::cos, std::sin)\n", "scalar", n,
                    scalar);
    }
}
