// The FFTW wisdom shipped for the long inverse transforms: taken by the FFTW
// it was made with, followed by InverseFft's estimated plans, and right.

#include <fftw3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <string>

#include "core/simd_level.hpp"
#include "harness.hpp"
#include "runtime/inverse_fft.hpp"

using namespace vexlume;

namespace {

constexpr int smallest_log2 = 10;
constexpr int largest_log2 = 20;

fftw_complex* as_fftw(FftwBuffer& buffer) { return reinterpret_cast<fftw_complex*>(buffer.data()); }

// An out-of-place backward plan of `n` points from wisdom alone (null when the
// planner has none for exactly InverseFft's problem), made under our lock.
fftw_plan wisdom_only_plan(std::size_t n, FftwBuffer& input, FftwBuffer& output) {
    const PlanningLock planning;
    return fftw_plan_dft_1d(static_cast<int>(n), as_fftw(input), as_fftw(output), FFTW_BACKWARD,
                            FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
}

void destroy(fftw_plan plan) {
    const PlanningLock planning;
    fftw_destroy_plan(plan);
}

// The shipped wisdom can only be taken by the FFTW build it was made with, on
// a processor with the AVX its solvers need; elsewhere plans are estimated.
bool wisdom_made_for_this_build() {
    return std::strcmp(fftw_version, InverseFft::shipped_wisdom_fftw_version()) == 0 &&
           processor_has_avx();
}

}  // namespace

NATIVE_TEST(shipped_wisdom_plans_every_long_length_as_inverse_fft_plans_it) {
    const InverseFft first(3000);  // any first plan prepares the planner
    if (!wisdom_made_for_this_build()) {
        std::printf("  (FFTW %s, wisdom made with %s: plans are estimated)\n", fftw_version,
                    InverseFft::shipped_wisdom_fftw_version());
        return;
    }
    EXPECT(InverseFft::shipped_wisdom_accepted());
    for (int log2 = smallest_log2; log2 <= largest_log2; ++log2) {
        const std::size_t n = std::size_t{1} << log2;
        FftwBuffer input(n);
        FftwBuffer output(n);
        for (std::size_t u = 0; u < n; ++u) {
            input[u] = Complex{std::sin(0.37 * double(u)), std::cos(1.1 * double(u * u % 4099))};
        }
        const fftw_plan from_wisdom = wisdom_only_plan(n, input, output);
        if (from_wisdom == nullptr) {
            native_tests::record_failure(__FILE__, __LINE__, "no wisdom for 2^" + std::to_string(log2));
            continue;
        }
        // InverseFft's estimated plan is the wisdom's: the same bits.
        fftw_execute(from_wisdom);
        destroy(from_wisdom);
        const InverseFft transform(n);
        FftwBuffer ours(n);
        transform.execute(input, ours);
        if (!native_tests::same_bytes(ours.data(), output.data(), n * sizeof(Complex))) {
            native_tests::record_failure(__FILE__, __LINE__,
                                         "2^" + std::to_string(log2) + ": InverseFft's plan is not the wisdom's");
        }
    }
}

NATIVE_TEST(long_transforms_match_the_closed_form_of_a_geometric_sequence) {
    // x_u = r^u has X_k = sum_u r^u w^(uk) = (1 - r^n) / (1 - r w^k) with
    // w = exp(2 pi i / n): every bin of every shipped length, whichever plan
    // the wisdom picked (and a length beside them, which is estimated).
    for (std::size_t n : {std::size_t{1} << 10, std::size_t{3000}, std::size_t{1} << 14,
                          std::size_t{1} << 17, std::size_t{1} << 20}) {
        const double decay = std::pow(1e-3, 1.0 / double(n));  // |r^n| = 1e-3
        const double log_decay = std::log(decay);
        const double turn = 0.3 * 2 * std::numbers::pi / double(n);  // arg r: between two bins
        FftwBuffer input(n);
        for (std::size_t u = 0; u < n; ++u) {
            const std::complex<double> value = std::polar(std::pow(decay, double(u)), turn * double(u));
            input[u] = Complex{value.real(), value.imag()};
        }
        const InverseFft transform(n);
        FftwBuffer output(n);
        transform.execute(input, output);

        const std::complex<double> numerator =
            1.0 - std::polar(std::pow(decay, double(n)), turn * double(n));
        double worst = 0.0;
        double largest = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            // 1 - r w^k = -expm1(log|r| + i b), without the cancellation of
            // 1 - (a number close to 1) near the peak.
            const double signed_k = k < n / 2 ? double(k) : double(k) - double(n);
            const double b = turn + 2 * std::numbers::pi * signed_k / double(n);
            const double half_sine = std::sin(b / 2);
            const std::complex<double> denominator{
                -(std::expm1(log_decay) * std::cos(b) - 2 * half_sine * half_sine),
                -(std::exp(log_decay) * std::sin(b))};
            const std::complex<double> expected = numerator / denominator;
            worst = std::max(worst, std::abs(expected - std::complex<double>(output[k].re, output[k].im)));
            largest = std::max(largest, std::abs(expected));
        }
        if (!(worst <= 1e-14 * largest)) {
            char text[160];
            std::snprintf(text, sizeof text, "%zu points: error %.3g against a largest bin of %.3g", n,
                          worst, largest);
            native_tests::record_failure(__FILE__, __LINE__, text);
        }
    }
}

NATIVE_TEST(wisdom_of_another_fftw_build_leaves_the_planner_estimating) {
    // An FFTW with other solvers refuses the wisdom as a whole: the same text
    // with another solver signature in its header imports nothing into a
    // planner that has no wisdom, so every length is estimated as before.
    const InverseFft first(1 << 14);
    char* exported = nullptr;
    {
        const PlanningLock planning;
        exported = fftw_export_wisdom_to_string();
    }
    EXPECT(exported != nullptr);
    if (exported == nullptr) return;
    std::string foreign = exported;
    std::free(exported);
    const std::size_t signature = foreign.find("#x");
    EXPECT(signature != std::string::npos && signature < foreign.find('\n'));
    if (signature == std::string::npos) return;
    foreign[signature + 2] = foreign[signature + 2] == '0' ? '1' : '0';

    // In a child, so that this process keeps its planner as it is.
    const pid_t child = fork();
    if (child == 0) {
        alarm(20);
        fftw_forget_wisdom();
        const bool refused = fftw_import_wisdom_from_string(foreign.c_str()) == 0;
        const std::size_t n = 1 << 14;
        FftwBuffer input(n);
        FftwBuffer output(n);
        const fftw_plan from_wisdom = fftw_plan_dft_1d(int(n), as_fftw(input), as_fftw(output),
                                                       FFTW_BACKWARD, FFTW_ESTIMATE | FFTW_WISDOM_ONLY);
        const fftw_plan estimated = fftw_plan_dft_1d(int(n), as_fftw(input), as_fftw(output),
                                                     FFTW_BACKWARD, FFTW_ESTIMATE);
        _exit(refused && from_wisdom == nullptr && estimated != nullptr ? 0 : 1);
    }
    EXPECT(child > 0);
    int status = 0;
    EXPECT(waitpid(child, &status, 0) == child);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
