// Nanoseconds per phasor, per vacuum word and per keystream draw on one core, for every SIMD
// level this processor runs, against the scalar generator with std::cos/std::sin; and the
// time of one inverse transform of 2^10 .. 2^20 points with FFTW's estimated plan from a
// fresh planner against InverseFft's plan from the shipped wisdom.
// Build and run: make bench-simd (or build/bench/vexlume_simd_primitives transforms)

#include <fftw3.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <time.h>

#include "noise/rng.hpp"
#include "noise/simd.hpp"
#include "runtime/inverse_fft.hpp"
#include "statistics/field_loops.hpp"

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

void phasors() {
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

// Nanoseconds per point and mask of the vacuum behind a mask with its energy,
// as the ensemble kernel runs it: blocks of rows (32 short rows, or one long
// row), the phasors drawn into memory and then filtered (the two-pass way)
// against the fused draw-filter-sum.
void filtered() {
    const std::uint32_t key[2] = {11, 22};
    std::printf("%-10s %8s %16s %16s %10s\n", "level", "n", "two passes", "fused", "ratio");
    for (std::size_t n : {4, 16, 64, 256, 2048}) {
        const std::size_t rows = n < 32 ? 32 : 1;
        std::vector<double> b(n), m(n), re(rows * n), im(rows * n), sums(rows);
        std::vector<Complex> s(rows * n);
        std::vector<const Complex*> pointers(rows);
        for (std::size_t k = 0; k < n; ++k) {
            b[k] = 1e-3 * (1.5 + std::sin(0.3 * double(k)));
            m[k] = 0.5 + 0.4 * std::cos(double(k));
        }
        for (std::size_t r = 0; r < rows; ++r) {
            for (std::size_t k = 0; k < n; ++k) s[r * n + k] = Complex{std::cos(0.1 * double(k + r)), 1e-3};
            pointers[r] = s.data() + r * n;
        }
        for (SimdLevel level : supported_simd_levels()) {
            const FieldLoops& loops = field_loops(level);
            const double two = ns_per_item(rows * n, [&](std::size_t call) {
                vacuum_phasor_rows(level, key, 0, rows * call, rows, n, re.data(), im.data());
                for (std::size_t r = 0; r < rows; ++r) {
                    sums[r] = loops.filtered(n, b.data(), m.data(), pointers[r], re.data() + r * n,
                                             im.data() + r * n, nullptr);
                }
                sink = sums[rows - 1];
            });
            const double fused = ns_per_item(rows * n, [&](std::size_t call) {
                vacuum_filtered_rows(level, key, 0, rows * call, rows, n, b.data(), m.data(),
                                     pointers.data(), nullptr, sums.data());
                sink = sums[rows - 1];
            });
            std::printf("%-10s %8zu %13.3f ns %13.3f ns %9.2fx\n", simd_level_name(level), n, two,
                        fused, two / fused);
        }
    }
}

// Thread time of one transform with `plan` (best of rounds of about 0.1 s each).
struct TransformTimer {
    std::size_t calls;
    double best = 1e300;

    template <typename Body>
    void round(Body body) {
        const double start = thread_ns();
        for (std::size_t call = 0; call < calls; ++call) body();
        best = std::fmin(best, (thread_ns() - start) / static_cast<double>(calls));
    }
};

void transforms() {
    // Estimated plans from FFTW's own fresh planner first, before InverseFft's
    // first plan imports the wisdom; they stay valid after the planner
    // forgets what it recorded making them, so that the import then meets an
    // empty planner as it does in a new process.
    struct Size {
        std::size_t n;
        std::unique_ptr<FftwBuffer> input, output;
        fftw_plan estimated;
        std::unique_ptr<InverseFft> shipped;
        const char* plan;  // the wisdom's plan against the estimated one
    };
    std::vector<Size> sizes;
    for (int log2 = 10; log2 <= 20; ++log2) {
        Size size{std::size_t{1} << log2, nullptr, nullptr, nullptr, nullptr, "no wisdom"};
        size.input = std::make_unique<FftwBuffer>(size.n);
        size.output = std::make_unique<FftwBuffer>(size.n);
        for (std::size_t u = 0; u < size.n; ++u) {
            (*size.input)[u] = Complex{std::sin(0.37 * double(u)), std::cos(1.1 * double(u))};
        }
        size.estimated = fftw_plan_dft_1d(int(size.n), reinterpret_cast<fftw_complex*>(size.input->data()),
                                          reinterpret_cast<fftw_complex*>(size.output->data()),
                                          FFTW_BACKWARD, FFTW_ESTIMATE);
        sizes.push_back(std::move(size));
    }
    std::vector<std::string> estimated_plans;
    for (const Size& size : sizes) {
        char* text = fftw_sprint_plan(size.estimated);
        estimated_plans.emplace_back(text);
        std::free(text);
    }
    fftw_forget_wisdom();
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        Size& size = sizes[i];
        size.shipped = std::make_unique<InverseFft>(size.n);
        // The plan InverseFft follows, made from the wisdom alone, to tell
        // whether it differs from the estimated one.
        const fftw_plan from_wisdom = fftw_plan_dft_1d(
            int(size.n), reinterpret_cast<fftw_complex*>(size.input->data()),
            reinterpret_cast<fftw_complex*>(size.output->data()), FFTW_BACKWARD,
            FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
        if (from_wisdom != nullptr) {
            char* text = fftw_sprint_plan(from_wisdom);
            size.plan = estimated_plans[i] == text ? "same" : "other";
            std::free(text);
            fftw_destroy_plan(from_wisdom);
        }
    }

    std::printf("FFTW %s, wisdom made with %s: %s\n", fftw_version,
                InverseFft::shipped_wisdom_fftw_version(),
                InverseFft::shipped_wisdom_accepted() ? "accepted" : "refused");
    std::printf("%8s %16s %16s %10s %12s\n", "points", "estimated", "shipped wisdom",
                "ratio", "plan");
    for (Size& size : sizes) {
        // Rounds of the two plans alternate, so that a change of load meets both.
        const std::size_t calls = 100'000'000 / (size.n * 20) + 1;
        TransformTimer estimated{calls};
        TransformTimer shipped{calls};
        FftwBuffer output(size.n);
        for (int round = 0; round < 9; ++round) {
            estimated.round([&] {
                fftw_execute_dft(size.estimated, reinterpret_cast<fftw_complex*>(size.input->data()),
                                 reinterpret_cast<fftw_complex*>(output.data()));
            });
            shipped.round([&] { size.shipped->execute(*size.input, output); });
            sink = output[size.n - 1].re;
        }
        std::printf("%8zu %13.1f us %13.1f us %9.2fx %12s\n", size.n, estimated.best / 1e3,
                    shipped.best / 1e3, estimated.best / shipped.best,
                    size.plan);
        fftw_destroy_plan(size.estimated);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string part = argc > 1 ? argv[1] : "";
    if (part.empty() || part == "phasors") phasors();
    if (part.empty() || part == "filtered") filtered();
    if (part.empty() || part == "transforms") transforms();
}
