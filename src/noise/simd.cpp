#include "noise/simd.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.hpp"
#include "noise/simd_kernels.hpp"

namespace vexlume {

namespace {

struct Kernels {
    decltype(&simd_baseline::chacha12_blocks) chacha12_blocks;
    decltype(&simd_baseline::random_phasors) random_phasors;
    decltype(&simd_baseline::unit_phasors) unit_phasors;
    decltype(&simd_baseline::random_field) random_field;
    decltype(&simd_baseline::shot_noise_amplitudes) shot_noise_amplitudes;
};

// Indexed by SimdLevel.
constexpr Kernels kernels_by_level[] = {
    {simd_baseline::chacha12_blocks, simd_baseline::random_phasors, simd_baseline::unit_phasors,
     simd_baseline::random_field, simd_baseline::shot_noise_amplitudes},
    {simd_avx2::chacha12_blocks, simd_avx2::random_phasors, simd_avx2::unit_phasors,
     simd_avx2::random_field, simd_avx2::shot_noise_amplitudes},
    {simd_avx512::chacha12_blocks, simd_avx512::random_phasors, simd_avx512::unit_phasors,
     simd_avx512::random_field, simd_avx512::shot_noise_amplitudes},
};

// What the processor (and the operating system, which must save the wider
// registers: the compiler's checks include that) lets each level run. The
// feature lists match the flags simd_avx2.cpp and simd_avx512.cpp are compiled with.
bool processor_runs(SimdLevel level) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    switch (level) {
        case SimdLevel::Baseline:
            return true;
        case SimdLevel::Avx2:
            return avx2;
        case SimdLevel::Avx512:
            return avx2 && __builtin_cpu_supports("avx512f") &&
                   __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
                   __builtin_cpu_supports("avx512bw");
    }
    return false;
}

SimdLevel processor_best() {
    static const SimdLevel best = processor_runs(SimdLevel::Avx512) ? SimdLevel::Avx512
                                  : processor_runs(SimdLevel::Avx2) ? SimdLevel::Avx2
                                                                    : SimdLevel::Baseline;
    return best;
}

const Kernels& kernels_for(SimdLevel level) {
    if (level > processor_best()) {
        fail(std::string("the ") + simd_level_name(level) +
             " code path cannot run on this processor");
    }
    return kernels_by_level[static_cast<int>(level)];
}

const Kernels& process_kernels() {
    static const Kernels& kernels = kernels_by_level[static_cast<int>(simd_level())];
    return kernels;
}

}  // namespace

const char* simd_level_name(SimdLevel level) {
    switch (level) {
        case SimdLevel::Baseline:
            return "baseline";
        case SimdLevel::Avx2:
            return "avx2";
        case SimdLevel::Avx512:
            return "avx512";
    }
    return "unknown";
}

SimdLevel choose_simd_level(const char* env_value, SimdLevel cpu_best) {
    if (env_value == nullptr || *env_value == '\0') return cpu_best;
    for (SimdLevel cap : {SimdLevel::Baseline, SimdLevel::Avx2, SimdLevel::Avx512}) {
        if (std::strcmp(env_value, simd_level_name(cap)) == 0) {
            return cap < cpu_best ? cap : cpu_best;
        }
    }
    fail(std::string("VEXLUME_SIMD must be \"baseline\", \"avx2\", \"avx512\" or empty, but it is \"") +
         env_value + "\"");
}

SimdLevel simd_level() {
    static const SimdLevel level = choose_simd_level(std::getenv("VEXLUME_SIMD"), processor_best());
    return level;
}

std::vector<SimdLevel> supported_simd_levels() {
    std::vector<SimdLevel> levels;
    for (SimdLevel level : {SimdLevel::Baseline, SimdLevel::Avx2, SimdLevel::Avx512}) {
        if (level <= processor_best()) levels.push_back(level);
    }
    return levels;
}

void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out) {
    process_kernels().chacha12_blocks(key, stream, counter, blocks, out);
}

void chacha12_blocks(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                     std::uint64_t counter, std::size_t blocks, std::uint32_t* out) {
    kernels_for(level).chacha12_blocks(key, stream, counter, blocks, out);
}

void random_phasors(const std::uint32_t key[8], std::uint64_t stream, std::size_t n, double* re,
                    double* im) {
    process_kernels().random_phasors(key, stream, n, re, im);
}

void random_phasors(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                    std::size_t n, double* re, double* im) {
    kernels_for(level).random_phasors(key, stream, n, re, im);
}

void unit_phasors(SimdLevel level, const std::uint64_t* draws, std::size_t n, double* re,
                  double* im) {
    kernels_for(level).unit_phasors(draws, n, re, im);
}

void random_field(const std::uint32_t key[8], std::uint64_t stream, std::size_t n,
                  const double* w, double per_step, double constant, Complex* out) {
    process_kernels().random_field(key, stream, n, w, per_step, constant,
                                   reinterpret_cast<double*>(out));
}

void shot_noise_amplitudes(const double* w, std::size_t n, double dw, double* out) {
    process_kernels().shot_noise_amplitudes(w, n, dw, out);
}

}  // namespace vexlume
