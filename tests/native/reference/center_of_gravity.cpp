#include "reference/center_of_gravity.hpp"

#include "core/buffer.hpp"
#include "statistics/field_loops.hpp"

namespace vexlume {

double _center_of_gravity(View1<Complex> trace, double dt) {
    const std::size_t n = trace.size;
    // The ensemble kernel's own sums, on a contiguous copy when the trace is
    // strided: t_k = (k - n/2)·dt, the moment and the weight in eight lanes.
    Buffer<Complex> copy;
    const Complex* samples = trace.data;
    if (trace.stride != 1 && n > 0) {
        copy = Buffer<Complex>::uninitialized(n);
        for (std::size_t k = 0; k < n; ++k) copy[k] = trace[k];
        samples = copy.data();
    }
    const CentreSums sums =
        field_loops().centre(samples, 0, n, static_cast<double>(n) * 0.5, 0.0);
    return (sums.moment * dt) / sums.weight;
}

}  // namespace vexlume
