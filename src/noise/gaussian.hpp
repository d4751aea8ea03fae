// The one Gaussian sampler: a standard normal deviate from a source of 64-bit
// draws, by the 256-layer Ziggurat method (the layers of
// noise/ziggurat_tables.hpp, Marsaglia's method in the tail). Almost every
// deviate costs one draw, a table look-up and a product; no logarithm.
//
// Its order of draws is part of every seeded Gaussian field: the layer and
// sign come from one draw; a point outside the layer's rectangle takes one
// more draw (its height), a point in the tail two per attempt.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "noise/ziggurat_tables.hpp"

namespace vexlume {

// `Draws` offers std::uint64_t draw64(), the next 64-bit draw.
template <class Draws>
double ziggurat_normal(Draws& draws) {
    for (;;) {
        const std::uint64_t bits = draws.draw64();
        const std::size_t layer = bits & 0xFF;
        // The top 52 bits as the mantissa of a double in [2, 4), shifted to [-1, 1).
        const double u = std::bit_cast<double>(bits >> 12 | 0x4000000000000000ULL) - 3.0;
        const double x = u * zig_x[layer];
        if (std::fabs(x) < zig_x[layer + 1]) return x;

        if (layer == 0) {
            // Beyond R: Marsaglia's tail method, with uniforms in the open interval
            // (0, 1) so that neither logarithm can be infinite.
            double tail;
            double y;
            do {
                const double u1 =
                    std::bit_cast<double>(draws.draw64() >> 12 | 0x3FF0000000000000ULL) -
                    0.9999999999999999;
                const double u2 =
                    std::bit_cast<double>(draws.draw64() >> 12 | 0x3FF0000000000000ULL) -
                    0.9999999999999999;
                tail = std::log(u1) / zig_r;
                y = std::log(u2);
            } while (!(tail * tail <= -2.0 * y));
            return u < 0.0 ? tail - zig_r : zig_r - tail;
        }

        // A uniform in [0, 1) from the top 53 bits of one draw.
        const double v = static_cast<double>(draws.draw64() >> 11) * 0x1.0p-53;
        if (std::exp((x * x) * -0.5) > (zig_f[layer] - zig_f[layer + 1]) * v + zig_f[layer + 1]) {
            return x;
        }
    }
}

}  // namespace vexlume
