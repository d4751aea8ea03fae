"""vexlume.measure on an ensemble read in place, against the contiguous complex128 call.

The ensemble of 2,000 × 2,048 points behind 8 masks is measured as a contiguous complex128
array, as a strided view (every other column of a wider array), reversed along its points,
in Fortran order and as complex64. Every layout is read where it lies, each worker
converting its block's rows into its own scratch; the ratios say what that costs against
the contiguous call (1.00: nothing). Before timing, every layout is checked to give the
bits of the same values in contiguous complex128 (complex64 against its own widened copy).

Rounds are interleaved (every layout once per round) and the median of the rounds is
reported, in wall time and in process CPU time.
"""

import math
import os
import statistics
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import workloads as wl  # noqa: E402

import vexlume  # noqa: E402

CASE = (2_000, 2_048, 8)
ROUNDS = 5


def layouts(spectra):
    return [
        ("contiguous complex128", spectra),
        ("strided view", np.repeat(spectra, 2, axis=1)[:, ::2]),
        ("reversed points", np.ascontiguousarray(spectra[:, ::-1])[:, ::-1]),
        ("Fortran order", np.asfortranarray(spectra)),
        ("complex64", spectra.astype(np.complex64)),
    ]


def main():
    spectra, w, masks = wl.ensemble(*CASE)
    window = 2 * math.pi / wl.grid_step(w)

    def run(given):
        return vexlume.measure(given, w, masks, seed=1, gate=(-window / 8, window / 8),
                               progress=False)

    cases = layouts(spectra)
    for label, given in cases:
        reference = run(np.ascontiguousarray(given, dtype=np.complex128))
        result = run(given)
        if not (np.array_equal(result.energy, reference.energy)
                and np.array_equal(result.centre, reference.centre)):
            sys.exit(f"{label}: differs from the same values in contiguous complex128")
    wall = {label: [] for label, _ in cases}
    cpu = {label: [] for label, _ in cases}
    for _ in range(ROUNDS):
        for label, given in cases:
            start_wall, start_cpu = time.perf_counter(), time.process_time()
            run(given)
            wall[label].append(time.perf_counter() - start_wall)
            cpu[label].append(time.process_time() - start_cpu)
    base_wall = statistics.median(wall[cases[0][0]])
    base_cpu = statistics.median(cpu[cases[0][0]])
    size = f"{CASE[0]:,} × {CASE[1]:,} × {CASE[2]}"
    print(f"vexlume.measure on {size} read in place (median of {ROUNDS} interleaved rounds)")
    print(f"{'layout':24s} {'wall [s]':>9s} {'CPU [s]':>9s} {'/ contiguous (wall, CPU)':>26s}")
    for label, _ in cases:
        w_med, c_med = statistics.median(wall[label]), statistics.median(cpu[label])
        print(f"{label:24s} {w_med:9.3f} {c_med:9.3f} {w_med / base_wall:12.2f} "
              f"{c_med / base_cpu:12.2f}")
    print("every layout gave the bits of its values in contiguous complex128; "
          f"load average (1 min) {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
