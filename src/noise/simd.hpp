// Vector paths for the keystream and for random unit phasors, chosen at run time.
//
// The wheel runs on any x86-64, so every kernel exists three times: for the
// baseline instruction set (SSE2, four ChaCha blocks per vector), for AVX2 with
// FMA (eight) and for AVX-512 (sixteen). The process uses the best level its
// processor runs, which the environment variable VEXLUME_SIMD can lower.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/view.hpp"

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

// `blocks` consecutive ChaCha12 blocks of 16 words into out[0, 16 * blocks): key
// in words 4-11, the 64-bit block counter in words 12 (low) and 13 (high),
// starting at `counter` and wrapping at 2^64, the stream number in words 14
// (low) and 15 (high). Block k equals chacha_block with counter + k, 12 rounds.
void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out);
// The same on a given path; fails when the processor cannot run it.
void chacha12_blocks(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                     std::uint64_t counter, std::size_t blocks, std::uint32_t* out);

// Unit phasors for noise that is defined only in distribution: point i takes the
// i-th 64-bit draw d_i of the keystream (key, stream, block counter from 0; the
// draw is words 2i (low half) and 2i + 1 (high half)) and gets
// re[i] = cos(2 pi u_i), im[i] = sin(2 pi u_i) with u_i = d_i / 2^64.
// Absolute error at most 2^-52 = 2.2e-16 on every path (the largest measured
// over a million draws and the quadrant boundaries is 1.72e-16, see
// tests/native/test_simd.cpp); paths with FMA may differ from the baseline in
// the last bit.
void random_phasors(const std::uint32_t key[8], std::uint64_t stream, std::size_t n,
                    double* re, double* im);
void random_phasors(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                    std::size_t n, double* re, double* im);
// The phasors of given draws: cos and sin of 2 pi draws[i] / 2^64.
void unit_phasors(SimdLevel level, const std::uint64_t* draws, std::size_t n, double* re,
                  double* im);

// A random-phase field: out[i] = a_i·(cos + i sin)(2 pi u_i), phases as in
// random_phasors, with a_i = sqrt(|w[i]|·per_step) when `w` is not null and
// a_i = `constant` otherwise. `out` holds n complex values (real part first).
void random_field(const std::uint32_t key[8], std::uint64_t stream, std::size_t n,
                  const double* w, double per_step, double constant, Complex* out);

// out[i] = sqrt((|w[i]| / dw) · ħ/2) in exactly this order of operations: the
// same bits as the scalar shot-noise amplitude on every instruction set.
void shot_noise_amplitudes(const double* w, std::size_t n, double dw, double* out);

}  // namespace vexlume
