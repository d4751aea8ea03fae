#include "noise/mask_noise.hpp"

#include <string>
#include <utility>

#include "core/memory.hpp"
#include "noise/shot_noise.hpp"
#include "noise/vacuum.hpp"

namespace vexlume {

OwnedArray<Complex> vacuum_noise_field(View1<double> w) {
    // Seeding comes before the grid check: an entropy failure wins over a
    // short grid.
    const VacuumKey key = VacuumKey::from_entropy();
    return phase_noise_field(w, grid_step(w), false, key);
}

OwnedArray<Complex> mask_noise(View1<double> w, View1<Complex> spectrum, View1<double> mask) {
    // The noise field, its phases while it is drawn, and the result.
    require_memory(saturating_mul(w.size, 2 * sizeof(Complex) + 2 * sizeof(double)),
                   "mask_noise over " + std::to_string(w.size) + " grid points");
    const OwnedArray<Complex> noise = vacuum_noise_field(w);
    const View1<Complex> nu = noise.view();
    check(spectrum.size == nu.size, shape_mismatch);
    check(mask.size == nu.size, shape_mismatch);

    Buffer<Complex> result = Buffer<Complex>::uninitialized(nu.size);
    Complex* out = result.data();
    for (std::size_t i = 0; i < nu.size; ++i) {
        out[i] = mask_combine(nu[i], mask[i], spectrum[i]);
    }
    return OwnedArray<Complex>::vector(std::move(result));
}

}  // namespace vexlume
