// The process-wide SIMD level, and the table every vector kernel family is
// dispatched through.
//
// The wheel runs on any x86-64, so every vector kernel is compiled once per
// level: baseline (SSE2), AVX2 with FMA, and AVX-512 (F, VL, DQ, BW), each in a
// file of its own named <family>_<level>.cpp and given that level's flags by
// one CMake helper (vexlume_per_level_sources). The process uses the best level
// its processor runs, which the environment variable VEXLUME_SIMD can lower.
// No level contracts multiply-adds, so every level computes the same bits.
#pragma once

#include <vector>

namespace vexlume {

enum class SimdLevel { Baseline, Avx2, Avx512 };

// The level of this process: the best one the processor runs, capped by
// VEXLUME_SIMD ("baseline", "avx2", "avx512"; unset or empty: no cap). Chosen at
// the first call; an unknown VEXLUME_SIMD value fails, naming the variable.
SimdLevel simd_level();
const char* simd_level_name(SimdLevel level);  // "baseline", "avx2", "avx512"
// Every level this processor runs, lowest first.
std::vector<SimdLevel> supported_simd_levels();
// The choice simd_level() makes: `env_value` is VEXLUME_SIMD (nullptr when
// unset), `cpu_best` the best level of the processor.
SimdLevel choose_simd_level(const char* env_value, SimdLevel cpu_best);
// Fails, naming the level, when this processor cannot run it.
void require_simd_level(SimdLevel level);
// Whether the processor and the operating system run AVX (FFTW's AVX codelets).
bool processor_has_avx();
// Whether the processor is AMD's (cpuid's vendor "AuthenticAMD").
bool processor_is_amd();

// The entry points of one kernel family, one entry per level.
template <typename Kernels>
class SimdTable {
public:
    constexpr SimdTable(Kernels baseline, Kernels avx2, Kernels avx512)
        : by_level_{baseline, avx2, avx512} {}

    // The process's level.
    const Kernels& current() const {
        static const SimdLevel level = simd_level();
        return by_level_[static_cast<int>(level)];
    }
    // A given level (for tests and benchmarks); fails when the processor
    // cannot run it.
    const Kernels& at(SimdLevel level) const {
        require_simd_level(level);
        return by_level_[static_cast<int>(level)];
    }

private:
    Kernels by_level_[3];
};

}  // namespace vexlume
