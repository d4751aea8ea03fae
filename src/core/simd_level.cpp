#include "core/simd_level.hpp"

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/error.hpp"

namespace vexlume {

namespace {

// What the processor (and the operating system, which must save the wider
// registers: the compiler's checks include that) lets each level run: the
// features of the flags vexlume_per_level_sources gives that level's files.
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

void require_simd_level(SimdLevel level) {
    if (level > processor_best()) {
        fail(std::string("the ") + simd_level_name(level) +
             " code path cannot run on this processor");
    }
}

}  // namespace vexlume
