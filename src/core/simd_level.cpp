#include "core/simd_level.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include <cpuid.h>

#include "core/error.hpp"

namespace vexlume {

namespace {

// The processor's features and whether the operating system saves the
// registers they use (XCR0): what the compilers' __builtin_cpu_supports checks,
// read here from cpuid so that no compiler runtime has to provide it.
struct ProcessorFeatures {
    bool avx = false;
    bool avx2_fma = false;
    bool avx512 = false;  // F, VL, DQ, BW
};

ProcessorFeatures read_processor_features() {
    ProcessorFeatures found;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE)) return found;
    const bool fma = c & bit_FMA;
    unsigned state = 0, state_high = 0;
    __asm__("xgetbv" : "=a"(state), "=d"(state_high) : "c"(0));
    if ((state & 0x6) != 0x6) return found;  // XMM and YMM state
    found.avx = c & bit_AVX;
    if (!found.avx || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return found;
    found.avx2_fma = (b & bit_AVX2) && fma;
    const unsigned avx512 = bit_AVX512F | bit_AVX512VL | bit_AVX512DQ | bit_AVX512BW;
    // Opmask and the upper ZMM halves and registers too.
    found.avx512 = found.avx2_fma && (state & 0xe6) == 0xe6 && (b & avx512) == avx512;
    return found;
}

const ProcessorFeatures& processor_features() {
    static const ProcessorFeatures features = read_processor_features();
    return features;
}

// What the processor lets each level run: the features of the flags
// vexlume_per_level_sources gives that level's files.
bool processor_runs(SimdLevel level) {
    switch (level) {
        case SimdLevel::Baseline:
            return true;
        case SimdLevel::Avx2:
            return processor_features().avx2_fma;
        case SimdLevel::Avx512:
            return processor_features().avx512;
    }
    return false;
}

SimdLevel processor_best() {
    static const SimdLevel best = processor_runs(SimdLevel::Avx512) ? SimdLevel::Avx512
                                  : processor_runs(SimdLevel::Avx2) ? SimdLevel::Avx2
                                                                    : SimdLevel::Baseline;
    return best;
}

}  // namespace

bool processor_has_avx() { return processor_features().avx; }

bool processor_is_amd() {
    static const bool amd = [] {
        unsigned a = 0, b = 0, c = 0, d = 0;
        // The vendor string's twelve bytes in ebx, edx, ecx.
        return __get_cpuid(0, &a, &b, &c, &d) && b == 0x68747541 && d == 0x69746e65 &&
               c == 0x444d4163;
    }();
    return amd;
}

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

void require_simd_level(SimdLevel level) {
    if (level > processor_best()) {
        fail(std::string("the ") + simd_level_name(level) +
             " code path cannot run on this processor");
    }
}

}  // namespace vexlume
