"""What a gate per filter and complex (phase) filters cost in the measurement.

The kernel (``vexlume._native.measure``, seeded, zero point, both statistics) on the
workloads of ``bench_signals``' measure rows, 2,000 × 2,048 × 8 and 20,000 × 64 × 4:

* real masks, one gate shared by every row (the 0.4 call);
* real masks, a different gate for every row (what ``gate="auto"`` now passes);
* complex masks (a loss and a phase), a gate per row;

and the whole public call ``vexlume.measure(gate="auto")`` with real and complex masks,
which adds the automatic gate's per-row work (one inverse FFT of each row's mean pulse)
to the kernel.

Each time is the median of RUNS interleaved runs after one warm-up. The report is printed
and written to benchmarks/results/filters-latest.txt; with --keep also to
benchmarks/results/<date>-<time>-<machine>-filters.txt.

Usage: python benchmarks/bench_filters.py [--keep]
"""

import argparse
import os
import platform
import statistics
import time
from pathlib import Path

import numpy as np

import vexlume
from vexlume import _native
import kept

RUNS = 15
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"
WORKLOADS = ((2_000, 2_048, 8), (20_000, 64, 4))


def interleaved(functions):
    for function in functions:    # warm-up
        function()
    times = [[] for _ in functions]
    for _ in range(RUNS):
        for slot, function in zip(times, functions):
            start = time.perf_counter()
            function()
            slot.append(time.perf_counter() - start)
    return [statistics.median(slot) for slot in times]


def inputs(realisations, points, masks):
    rng = np.random.default_rng(3)
    w = np.linspace(1.1e15, 1.3e15, points)
    pulse = 1e-8 * np.exp(-((w - 1.2e15) / 2e13) ** 2)
    spectra = pulse + 1e-10 * (rng.standard_normal((realisations, points))
                               + 1j * rng.standard_normal((realisations, points)))
    real = np.clip(rng.uniform(0.2, 1.0, (masks, points)), 0, 1)
    phase = np.exp(1j * 1e-26 * ((w - 1.2e15) ** 2))
    complex_masks = real * phase
    span = 2 * np.pi / (w[1] - w[0])
    shared = [(-span / 8, span / 8)] * (masks + 1)
    per_row = [(-span / (8 + row), span / (9 + row)) for row in range(masks + 1)]
    return spectra, w, real, complex_masks, shared, per_row


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", action="store_true")
    keep = parser.parse_args().keep
    lines = [f"{platform.processor() or platform.machine()}; CPUs allowed: "
             f"{len(os.sched_getaffinity(0))}; NumPy {np.__version__}; vexlume "
             f"{vexlume.__version__}; median of {RUNS} interleaved runs after a warm-up", ""]
    lines.append(f"{'call':<44}{'N × P × M':>20}{'time [s]':>11}{'/ 0.4 call':>12}")
    for realisations, points, masks in WORKLOADS:
        spectra, w, real, complex_masks, shared, per_row = inputs(realisations, points, masks)

        def kernel(mask_values, gates):
            return lambda: _native.measure(spectra, w, mask_values, 1, 0, gates, True, None,
                                           None)

        def public(mask_values):
            return lambda: vexlume.measure(spectra, w, mask_values, seed=1, gate="auto",
                                           zero_point=True, progress=False)

        cases = [("kernel, real masks, one gate", kernel(real, shared)),
                 ("kernel, real masks, a gate per row", kernel(real, per_row)),
                 ("kernel, complex masks, a gate per row", kernel(complex_masks, per_row))]
        try:
            public(complex_masks)()
            cases += [("measure(gate='auto'), real masks", public(real)),
                      ("measure(gate='auto'), complex masks", public(complex_masks))]
        except Exception:  # a vexlume without complex masks in its public call
            cases += [("measure(gate='auto'), real masks", public(real))]
        times = interleaved([function for _, function in cases])
        size = f"{realisations:,} × {points:,} × {masks}"
        for (name, _), seconds in zip(cases, times):
            lines.append(f"{name:<44}{size:>20}{seconds:>11.3f}{seconds / times[0]:>12.3f}")
    report = "\n".join(lines)
    print(report)
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    (RESULTS_DIRECTORY / "filters-latest.txt").write_text(report + "\n")
    if keep:
        kept.keep(report, "filters")


if __name__ == "__main__":
    main()
