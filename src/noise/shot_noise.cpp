#include "noise/shot_noise.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

#include "core/memory.hpp"
#include "noise/simd.hpp"
#include "noise/vacuum.hpp"

namespace vexlume {

std::optional<ShotNoiseKind> shot_noise_kind_from_name(std::string_view name) {
    // "phse" is the published spelling of that kind's name; callers depend on it.
    if (name == "variable_phase_only") return ShotNoiseKind::VariablePhaseOnly;
    if (name == "constant_phse_only") return ShotNoiseKind::ConstantPhaseOnly;
    if (name == "variable_both") return ShotNoiseKind::VariableBoth;
    if (name == "constant_both") return ShotNoiseKind::ConstantBoth;
    return std::nullopt;
}

namespace {

// Points per pass of the phase-only field: phases, amplitudes and the
// visiting order stay in L1/L2.
constexpr std::size_t chunk_points = 4096;
// Phase intervals of the visiting order. The C library's sine and cosine
// branch on the range of their argument; taking the phases of a chunk
// interval by interval makes those branches predictable, and since every
// value is still computed by the same calls, the result does not change.
constexpr std::size_t phase_intervals = 64;

// The values of points [0, count) of a phase-only chunk: out[i] takes phase
// phases[i] and amplitude amplitudes[i].
void phase_only_chunk(const double* phases, const double* amplitudes, std::size_t count,
                      Complex* out) {
    std::uint16_t order[chunk_points];
    std::uint16_t interval_of[chunk_points];
    std::size_t starts[phase_intervals + 1] = {};
    constexpr double per_radian = static_cast<double>(phase_intervals) / 6.283185307179586;
    for (std::size_t i = 0; i < count; ++i) {
        const double scaled = phases[i] * per_radian;
        std::size_t interval = scaled >= 0.0 && scaled < double(phase_intervals)
                                   ? static_cast<std::size_t>(scaled)
                                   : phase_intervals - 1;
        interval_of[i] = static_cast<std::uint16_t>(interval);
        ++starts[interval + 1];
    }
    for (std::size_t b = 0; b < phase_intervals; ++b) starts[b + 1] += starts[b];
    for (std::size_t i = 0; i < count; ++i) order[starts[interval_of[i]]++] = static_cast<std::uint16_t>(i);
    for (std::size_t o = 0; o < count; ++o) {
        const std::size_t i = order[o];
        const double phi = phases[i];
        const double a = amplitudes[i];
        // The full complex product (a + 0i)(cos + i sin): the zero terms are
        // kept so that an infinite or NaN amplitude propagates as it does
        // in complex multiplication.
        const double c = std::cos(phi);
        const double s = std::sin(phi);
        out[i] = Complex{a * c - 0.0 * s, 0.0 * c + a * s};
    }
}

}  // namespace

OwnedArray<Complex> shot_noise_field(View1<double> w, double dw, ShotNoiseKind kind,
                                     NoiseRng rng) {
    const std::size_t n = w.size;
    // A grid running backwards through contiguous memory is walked in memory
    // order, and the result is laid out backwards the same way, so that
    // `points[j]` and `values[j]` always share a memory position.
    const bool backwards = w.stride == -1 && n > 1;
    const View1<double> points =
        backwards ? View1<double>{w.data - static_cast<std::ptrdiff_t>(n - 1), n, 1} : w;

    const bool variable = kind == ShotNoiseKind::VariablePhaseOnly ||
                          kind == ShotNoiseKind::VariableBoth;
    const bool gaussian = kind == ShotNoiseKind::VariableBoth ||
                          kind == ShotNoiseKind::ConstantBoth;
    const double constant_amplitude = n == 0 ? 0.0 : shot_noise_amplitude(w[0], dw);

    Buffer<Complex> values = Buffer<Complex>::uninitialized(n);
    Complex* out = values.data();
    if (gaussian) {
        for (std::size_t j = 0; j < n; ++j) {
            const double a = variable ? shot_noise_amplitude(points[j], dw) : constant_amplitude;
            const double re = rng.normal_deviate();
            const double im = rng.normal_deviate();
            out[j] = Complex{re * a, im * a};
        }
    } else {
        double phases[chunk_points];
        double amplitudes[chunk_points];
        for (std::size_t first = 0; first < n; first += chunk_points) {
            const std::size_t count = std::min(chunk_points, n - first);
            rng.phases(phases, count);
            if (!variable) {
                std::fill_n(amplitudes, count, constant_amplitude);
            } else if (points.stride == 1) {
                shot_noise_amplitudes(points.data + first, count, dw, amplitudes);
            } else {
                for (std::size_t i = 0; i < count; ++i) {
                    amplitudes[i] = shot_noise_amplitude(points[first + i], dw);
                }
            }
            phase_only_chunk(phases, amplitudes, count, out + first);
        }
    }
    return backwards ? OwnedArray<Complex>::reversed_vector(std::move(values))
                     : OwnedArray<Complex>::vector(std::move(values));
}

OwnedArray<Complex> shot_noise(View1<double> w, ShotNoiseKind kind,
                               std::optional<std::uint64_t> seed) {
    const double dw = grid_step(w);
    require_memory(saturating_mul(w.size, sizeof(Complex) + 2 * sizeof(double)),
                   "shot_noise over " + std::to_string(w.size) + " grid points");
    const bool phase_only = kind == ShotNoiseKind::VariablePhaseOnly ||
                            kind == ShotNoiseKind::ConstantPhaseOnly;
    if (!seed && phase_only) {
        // Unseeded noise is defined only in distribution: vector sine and
        // cosine, and no particular order of the draws.
        return phase_noise_field(w, dw, kind == ShotNoiseKind::ConstantPhaseOnly,
                                 VacuumKey::from_entropy());
    }
    NoiseRng rng = seed ? NoiseRng::with_seed(*seed) : NoiseRng::from_entropy();
    return shot_noise_field(w, dw, kind, std::move(rng));
}

}  // namespace vexlume
