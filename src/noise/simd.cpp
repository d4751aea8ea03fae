#include "noise/simd.hpp"

#include <string>

#include "core/error.hpp"
#include "noise/simd_kernels.hpp"

namespace vexlume {

namespace {

struct Kernels {
    decltype(&simd_baseline::chacha12_blocks) chacha12_blocks;
    decltype(&simd_baseline::vacuum_words) vacuum_words;
    decltype(&simd_baseline::vacuum_phasors) vacuum_phasors;
    decltype(&simd_baseline::vacuum_phasor_rows) vacuum_phasor_rows;
    decltype(&simd_baseline::vacuum_phasor_part) vacuum_phasor_part;
    decltype(&simd_baseline::unit_phasors) unit_phasors;
    decltype(&simd_baseline::vacuum_field) vacuum_field;
    decltype(&simd_baseline::shot_noise_amplitudes) shot_noise_amplitudes;
};

constexpr SimdTable<Kernels> kernels{
    {simd_baseline::chacha12_blocks, simd_baseline::vacuum_words, simd_baseline::vacuum_phasors,
     simd_baseline::vacuum_phasor_rows, simd_baseline::vacuum_phasor_part,
     simd_baseline::unit_phasors, simd_baseline::vacuum_field,
     simd_baseline::shot_noise_amplitudes},
    {simd_avx2::chacha12_blocks, simd_avx2::vacuum_words, simd_avx2::vacuum_phasors,
     simd_avx2::vacuum_phasor_rows, simd_avx2::vacuum_phasor_part, simd_avx2::unit_phasors, simd_avx2::vacuum_field,
     simd_avx2::shot_noise_amplitudes},
    {simd_avx512::chacha12_blocks, simd_avx512::vacuum_words, simd_avx512::vacuum_phasors,
     simd_avx512::vacuum_phasor_rows, simd_avx512::vacuum_phasor_part,
     simd_avx512::unit_phasors, simd_avx512::vacuum_field,
     simd_avx512::shot_noise_amplitudes},
};

const Kernels& kernels_for(SimdLevel level) { return kernels.at(level); }
const Kernels& process_kernels() { return kernels.current(); }

// The chunk counter is 32 bits wide: 8 counters of 4 words per 32 points.
void check_row_length(std::size_t n) {
    if (n > (std::size_t{1} << 34)) {
        fail("a vacuum noise row of " + std::to_string(n) + " points exceeds 2^34 points");
    }
}

// Parts of rows of 32 points or more follow the long rows' layout from a
// chunk's first point on.
void check_part(std::size_t row_length, std::size_t first, std::size_t n) {
    check_row_length(row_length);
    check(row_length >= 32 && first % 32 == 0 && first <= row_length && n <= row_length - first,
          "a part of a row of at least 32 points, from a multiple of 32");
}

}  // namespace

void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out) {
    process_kernels().chacha12_blocks(key, stream, counter, blocks, out);
}

void chacha12_blocks(SimdLevel level, const std::uint32_t key[8], std::uint64_t stream,
                     std::uint64_t counter, std::size_t blocks, std::uint32_t* out) {
    kernels_for(level).chacha12_blocks(key, stream, counter, blocks, out);
}

void vacuum_words(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                  std::uint64_t row, std::size_t n, std::uint32_t* out) {
    check_row_length(n);
    kernels_for(level).vacuum_words(key, mask, row, n, out);
}

void vacuum_phasors(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                    std::size_t n, double* re, double* im) {
    check_row_length(n);
    process_kernels().vacuum_phasors(key, mask, row, n, re, im);
}

void vacuum_phasors(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                    std::uint64_t row, std::size_t n, double* re, double* im) {
    check_row_length(n);
    kernels_for(level).vacuum_phasors(key, mask, row, n, re, im);
}

void vacuum_phasor_rows(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t first_row,
                        std::size_t rows, std::size_t n, double* re, double* im) {
    check_row_length(n);
    process_kernels().vacuum_phasor_rows(key, mask, first_row, rows, n, re, im);
}

void vacuum_phasor_rows(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                        std::uint64_t first_row, std::size_t rows, std::size_t n, double* re,
                        double* im) {
    check_row_length(n);
    kernels_for(level).vacuum_phasor_rows(key, mask, first_row, rows, n, re, im);
}

void vacuum_phasor_part(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                        std::uint64_t row, std::size_t row_length, std::size_t first,
                        std::size_t n, double* re, double* im) {
    check_part(row_length, first, n);
    kernels_for(level).vacuum_phasor_part(key, mask, row, first, n, re, im);
}

void vacuum_phasor_part(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t row,
                        std::size_t row_length, std::size_t first, std::size_t n, double* re,
                        double* im) {
    check_part(row_length, first, n);
    process_kernels().vacuum_phasor_part(key, mask, row, first, n, re, im);
}

void unit_phasors(SimdLevel level, const std::uint32_t* draws, std::size_t n, double* re,
                  double* im) {
    kernels_for(level).unit_phasors(draws, n, re, im);
}

void vacuum_field(const std::uint32_t key[2], std::size_t n, const double* w, double per_step,
                  double constant, Complex* out) {
    check_row_length(n);
    process_kernels().vacuum_field(key, 0, 0, n, w, per_step, constant,
                                   reinterpret_cast<double*>(out));
}

void shot_noise_amplitudes(const double* w, std::size_t n, double dw, double* out) {
    process_kernels().shot_noise_amplitudes(w, n, dw, out);
}

}  // namespace vexlume
