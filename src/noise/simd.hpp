// Vector paths for the keystream and for random unit phasors, chosen at run
// time (core/simd_level.hpp): four ChaCha blocks or two Philox counters per
// vector on the baseline level, eight and four on AVX2, sixteen and eight on
// AVX-512. Every level gives the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/simd_level.hpp"
#include "core/view.hpp"

namespace vexlume {

// `blocks` consecutive ChaCha12 blocks of 16 words into out[0, 16 * blocks): key
// in words 4-11, the 64-bit block counter in words 12 (low) and 13 (high),
// starting at `counter` and wrapping at 2^64, the stream number in words 14
// (low) and 15 (high). Block k equals chacha_block with counter + k, 12 rounds.
void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out);
// The same on a given path; fails when the processor cannot run it.
void chacha12_blocks(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                     std::uint64_t counter, std::size_t blocks, std::uint32_t* out);

// The vacuum noise's generator: Philox4x32-10 (noise/philox.hpp) under a
// 64-bit key. Point k of row `row` behind mask `mask` draws the 32-bit word
// d_k = word (k mod 32) / 8 of the counter (8 (k / 32) + k mod 8, row low,
// row high, mask): every (key, mask, row, point) has a word of its own, and
// consecutive points fill the vector lanes at every width. Rows of n < 32
// points take word k / q of the counter (k mod q, row low, row high, mask),
// q the smallest power of two with 4q >= n, so that rows of up to 16 points
// use all four words of their counters (for n > 16, q = 8 and the two rules
// agree). Rows longer than 2^34 points fail.
void vacuum_words(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                  std::uint64_t row, std::size_t n, std::uint32_t* out);

// Unit phasors of the vacuum: re[k] = cos(2 pi (d_k + 1/2) / 2^32), im[k] the
// sine, from a table of 256 correctly rounded values times a short polynomial.
// Absolute error at most 2^-53 + 2^-56 = 1.25e-16 (measured 1.14e-16) on every path (see
// tests/native/test_simd.cpp), and the same bits on every path: no path
// contracts a multiply-add.
void vacuum_phasors(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                    std::size_t n, double* re, double* im);
void vacuum_phasors(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                    std::uint64_t row, std::size_t n, double* re, double* im);
// The phasors of rows [first_row, first_row + rows), n points each, row r at
// re + r·n and im + r·n: the same bits as one vacuum_phasors call per row,
// with the generator's vectors filled across rows when rows are short.
void vacuum_phasor_rows(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t first_row,
                        std::size_t rows, std::size_t n, double* re, double* im);
void vacuum_phasor_rows(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                        std::uint64_t first_row, std::size_t rows, std::size_t n, double* re,
                        double* im);
// Phasors [first, first + n) of a row of row_length >= 32 points, first a
// multiple of 32, into re[0, n) and im[0, n): the bits of those points of
// vacuum_phasors of the whole row, so long rows can be drawn a part at a time.
void vacuum_phasor_part(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                        std::size_t row_length, std::size_t first, std::size_t n, double* re,
                        double* im);
void vacuum_phasor_part(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                        std::uint64_t row, std::size_t row_length, std::size_t first,
                        std::size_t n, double* re, double* im);
// The phasors of given 32-bit draws, as above.
void unit_phasors(SimdLevel level, const std::uint32_t* draws, std::size_t n, double* re,
                  double* im);

// A random-phase field on row 0 of (key, mask 0): out[k] = a_k·(re_k + i im_k)
// with a_k = sqrt(|w[k]|·per_step) when `w` is not null and a_k = `constant`
// otherwise. `out` holds n complex values (real part first).
void vacuum_field(const std::uint32_t key[2], std::size_t n, const double* w, double per_step,
                  double constant, Complex* out);

// The mask combination with the vacuum of rows [first_row, first_row + rows),
// n points each, and its energy: F_k = b_k·(re_k + i·im_k) + m_k·s_k with the
// phasors of vacuum_phasors, sums[r] = sum |F_k|^2 of row r in eight lanes
// (lane k mod 8, in increasing k, then added as field_loops' lane_sum adds
// them): the bits of vacuum_phasors followed by FieldLoops::filtered, with
// nothing but F itself stored, and F only when `out` is not null (row r at
// out + r·n). `s` holds the rows' first points.
void vacuum_filtered_rows(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t first_row,
                          std::size_t rows, std::size_t n, const double* b, const double* m,
                          const Complex* const* s, Complex* out, double* sums);
void vacuum_filtered_rows(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                          std::uint64_t first_row, std::size_t rows, std::size_t n,
                          const double* b, const double* m, const Complex* const* s, Complex* out,
                          double* sums);

// out[i] = sqrt((|w[i]| / dw) · ħ/2) in exactly this order of operations: the
// same bits as the scalar shot-noise amplitude on every instruction set.
void shot_noise_amplitudes(const double* w, std::size_t n, double dw, double* out);

}  // namespace vexlume
