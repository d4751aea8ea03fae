/*
 * Routes each public noise entry point to a table of kernels compiled for one instruction set,
 * after checking row lengths and part bounds. Calls without a level use process_kernels, which
 * picks a table once per process from simd_level(). Calls with a level use kernels_for, which
 * looks the level up in the table. Both swap the AVX-512 entry for the register-permute variant
 * when gathers_are_slow() is true. filtered_rows turns the rows' Complex pointers into plain
 * double pointers, 32 rows at a time, before calling the kernel.
 */
#include "noise/simd.hpp"

#include <string>

#include "core/error.hpp"
#include "noise/simd_kernels.hpp"

namespace vexlume {

namespace {

// One function pointer per kernel, each typed from the baseline declaration, so every level must
// share those signatures. The fields are initialised by position, so their order must match every
// initialiser list below.
struct Kernels {
    decltype(&simd_baseline::chacha12_blocks) chacha12_blocks;
    decltype(&simd_baseline::vacuum_words) vacuum_words;
    decltype(&simd_baseline::vacuum_phasors) vacuum_phasors;
    decltype(&simd_baseline::vacuum_phasor_rows) vacuum_phasor_rows;
    decltype(&simd_baseline::vacuum_phasor_part) vacuum_phasor_part;
    decltype(&simd_baseline::unit_phasors) unit_phasors;
    decltype(&simd_baseline::vacuum_field) vacuum_field;
    decltype(&simd_baseline::shot_noise_amplitudes) shot_noise_amplitudes;
    decltype(&simd_baseline::vacuum_filtered_rows) vacuum_filtered_rows;
};

// Entries in the order baseline, AVX2, AVX-512. All pointers of a row share types with their
// neighbours only by slot, so a kernel put in the wrong slot still compiles when its signature
// matches.
constexpr SimdTable<Kernels> kernels{
    {simd_baseline::chacha12_blocks, simd_baseline::vacuum_words, simd_baseline::vacuum_phasors,
     simd_baseline::vacuum_phasor_rows, simd_baseline::vacuum_phasor_part,
     simd_baseline::unit_phasors, simd_baseline::vacuum_field,
     simd_baseline::shot_noise_amplitudes, simd_baseline::vacuum_filtered_rows},
    {simd_avx2::chacha12_blocks, simd_avx2::vacuum_words, simd_avx2::vacuum_phasors,
     simd_avx2::vacuum_phasor_rows, simd_avx2::vacuum_phasor_part, simd_avx2::unit_phasors, simd_avx2::vacuum_field,
     simd_avx2::shot_noise_amplitudes, simd_avx2::vacuum_filtered_rows},
    {simd_avx512::chacha12_blocks, simd_avx512::vacuum_words, simd_avx512::vacuum_phasors,
     simd_avx512::vacuum_phasor_rows, simd_avx512::vacuum_phasor_part,
     simd_avx512::unit_phasors, simd_avx512::vacuum_field,
     simd_avx512::shot_noise_amplitudes, simd_avx512::vacuum_filtered_rows},
};

// The AVX-512 level with the phasor table read by register permutes, for
// processors whose gathers are slow: the same bits.
constexpr Kernels octant_avx512_kernels{
    simd_octant_avx512::chacha12_blocks, simd_octant_avx512::vacuum_words,
    simd_octant_avx512::vacuum_phasors, simd_octant_avx512::vacuum_phasor_rows,
    simd_octant_avx512::vacuum_phasor_part, simd_octant_avx512::unit_phasors,
    simd_octant_avx512::vacuum_field, simd_octant_avx512::shot_noise_amplitudes,
    simd_octant_avx512::vacuum_filtered_rows};

// AMD's processors (Zen 4 and before) run AVX-512 gathers slowly, Intel's about
// as fast as the dozen register operations that replace them, which compete
// with the rest of the phasor for Intel's two vector ports.
bool gathers_are_slow() { return processor_is_amd(); }

// The lookup by level runs before the substitution, so whatever at() does for the given level also
// happens on the octant path. Only the AVX-512 level is ever replaced.
const Kernels& kernels_for(SimdLevel level) {
    const Kernels& chosen = kernels.at(level);
    return level == SimdLevel::Avx512 && gathers_are_slow() ? octant_avx512_kernels : chosen;
}

const Kernels& process_kernels() {
    // A function-local static is initialised once, and thread-safely, so simd_level() and
    // gathers_are_slow() are consulted only on the first call. The reference binds to objects of
    // static storage, so it never dangles.
    static const Kernels& chosen = kernels_for(simd_level());
    return chosen;
}

// The chunk counter is 32 bits wide: 8 counters of 4 words per 32 points.
void check_row_length(std::size_t n) {
    // 2^32 counter values, at 8 counters per 32 points, give 2^32 / 8 · 32 = 2^34 points. n = 2^34
    // passes and n = 2^34 + 1 fails.
    if (n > (std::size_t{1} << 34)) {
        fail("a vacuum noise row of " + std::to_string(n) + " points exceeds 2^34 points");
    }
}

// Parts of rows of 32 points or more follow the long rows' layout from a
// chunk's first point on.
void check_part(std::size_t row_length, std::size_t first, std::size_t n) {
    check_row_length(row_length);
    // The subtraction row_length - first is reached only after first <= row_length holds, so it
    // cannot wrap. With row_length 100: first 64 allows n up to 36, first 96 allows n up to 4, and
    // first 48 fails.
    check(row_length >= 32 && first % 32 == 0 && first <= row_length && n <= row_length - first,
          "a part of a row of at least 32 points, from a multiple of 32");
}

}  // namespace

void chacha12_blocks(const std::uint32_t key[8], std::uint64_t stream, std::uint64_t counter,
                     std::size_t blocks, std::uint32_t* out) {
    // No length check here: blocks is a block count, and the 64-bit counter wraps as the header
    // states.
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
    // The kernel gets first and n but not row_length, which serves only the bounds check.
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
    // No length check: the draws are given, not derived from a row's counters.
    kernels_for(level).unit_phasors(draws, n, re, im);
}

void vacuum_field(const std::uint32_t key[2], std::size_t n, const double* w, double per_step,
                  double constant, Complex* out) {
    check_row_length(n);
    // Mask 0 and row 0 are fixed here whatever mask the caller's key holds. Complex is passed as
    // interleaved doubles, real part first.
    process_kernels().vacuum_field(key, 0, 0, n, w, per_step, constant,
                                   reinterpret_cast<double*>(out));
}

namespace {

void filtered_rows(const Kernels& kernels, const std::uint32_t key[2], std::uint32_t mask,
                   std::uint64_t first_row, std::size_t rows, std::size_t n, const double* b,
                   const double* m, const Complex* const* s, Complex* out, double* sums) {
    check_row_length(n);
    // The kernels take the rows as plain doubles, a group at a time.
    constexpr std::size_t group = 32;
    const double* group_rows[group];
    for (std::size_t first = 0; first < rows; first += group) {
        // The last group may be short. For example, rows = 70 gives groups of 32, 32 and 6, and
        // rows = 0 makes no kernel call.
        const std::size_t count = rows - first < group ? rows - first : group;
        for (std::size_t r = 0; r < count; ++r) {
            group_rows[r] = reinterpret_cast<const double*>(s[first + r]);
        }
        // first_row + first keeps each group's rows at their global row numbers, so the draws do
        // not depend on the grouping. out advances by first · n complex values and sums by first
        // entries. A null out stays null, and then nothing but the sums is stored.
        kernels.vacuum_filtered_rows(
            key, mask, first_row + first, count, n, b, m, group_rows,
            out == nullptr ? nullptr : reinterpret_cast<double*>(out + first * n), sums + first);
    }
}

}  // namespace

void vacuum_filtered_rows(const std::uint32_t key[2], std::uint32_t mask, std::uint64_t first_row,
                          std::size_t rows, std::size_t n, const double* b, const double* m,
                          const Complex* const* s, Complex* out, double* sums) {
    filtered_rows(process_kernels(), key, mask, first_row, rows, n, b, m, s, out, sums);
}

void vacuum_filtered_rows(SimdLevel level, const std::uint32_t key[2], std::uint32_t mask,
                          std::uint64_t first_row, std::size_t rows, std::size_t n,
                          const double* b, const double* m, const Complex* const* s, Complex* out,
                          double* sums) {
    filtered_rows(kernels_for(level), key, mask, first_row, rows, n, b, m, s, out, sums);
}

void shot_noise_amplitudes(const double* w, std::size_t n, double dw, double* out) {
    // No length check: this kernel draws nothing and only maps w to amplitudes.
    process_kernels().shot_noise_amplitudes(w, n, dw, out);
}

}  // namespace vexlume
