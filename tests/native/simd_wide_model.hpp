// Entry points of simd_wide_model.cpp: the noise kernels at the widest level's
// vector width, on any processor.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vexlume::simd_wide_model {
// The eight 32-bit key words make a 256-bit ChaCha12 key; stream and counter are 64-bit values,
// and `blocks` is a count of blocks.
void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out);
// The vacuum entry points take a two-word key, the same word count as VacuumKey::words() read in
// test_noise, with a 32-bit mask beside the row.
void vacuum_words(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                  std::size_t n, std::uint32_t* out);
void vacuum_phasors(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                    std::size_t n, double* re, double* im);
void vacuum_phasor_rows(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t first_row,
                        std::size_t rows, std::size_t n, double* re, double* im);
void vacuum_field(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                  std::size_t n, const double* w, double per_step, double constant, double* out);
}  // namespace vexlume::simd_wide_model
