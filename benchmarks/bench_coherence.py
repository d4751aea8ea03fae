"""Speed and memory of vexlume.coherence against the ways one would write it in NumPy.

vexlume.coherence reads the ensemble once, in blocks of rows of about 1 MiB, and keeps
only the column sums S = Σ E and Q = Σ |E|². It is compared with

* "NumPy whole": the same sums over the whole array at once, ``E.sum(0)`` and
  ``(E.real**2 + E.imag**2).sum(0)``: two passes over memory and temporaries the size
  of the ensemble;
* "one read": ``E.sum(axis=0)`` alone, the time of reading the ensemble once, a floor
  for any single-threaded pass;
* "pairwise": the definition, the mean of E_i* E_j over all pairs i ≠ j, O(N²·P), on a
  small ensemble only.

Each time is the median of RUNS interleaved runs after one warm-up; "extra memory" is the
peak of NumPy's allocations during one call (tracemalloc), beyond the input. The memmap
rows read a file written to a temporary directory (after the first run it sits in the
page cache, so they measure the blocked reading, not the disk).

The report is printed and written to benchmarks/results/coherence-latest.txt; with
--keep also to benchmarks/results/<date>-<time>-<machine>-coherence.txt.

Usage: python benchmarks/bench_coherence.py [--keep]
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time
import tracemalloc
from pathlib import Path

import numpy as np

import vexlume
import kept

RUNS = 5
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"


def numpy_whole(spectra):
    column_sum = spectra.sum(axis=0)
    power_sum = (spectra.real ** 2 + spectra.imag ** 2).sum(axis=0)
    n = spectra.shape[0]
    return np.abs(np.abs(column_sum) ** 2 - power_sum) / ((n - 1) * power_sum)


def one_read(spectra):
    return spectra.sum(axis=0)


def pairwise_loops(spectra):
    """The definition as usually written: every pair of rows."""
    n = spectra.shape[0]
    pairs = np.zeros(spectra.shape[1], complex)
    for i in range(n):
        for j in range(n):
            if i != j:
                pairs += np.conj(spectra[i]) * spectra[j]
    return np.abs(pairs / (n * (n - 1))) / np.mean(np.abs(spectra) ** 2, axis=0)


def ensemble(realisations, points, seed=1):
    rng = np.random.default_rng(seed)
    common = np.exp(-np.linspace(-3, 3, points) ** 2)
    noise = rng.normal(size=(realisations, 2 * points)).view(np.complex128)
    return common + 0.3 * noise


def timed(functions):
    """Median wall time of each function over RUNS interleaved runs, after a warm-up."""
    for function in functions.values():
        function()
    times = {name: [] for name in functions}
    for _ in range(RUNS):
        for name, function in functions.items():
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}


def extra_memory(function):
    tracemalloc.start()
    try:
        function()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="also keep a dated copy")
    arguments = parser.parse_args()

    lines = [
        f"vexlume {vexlume.__version__}, NumPy {np.__version__}, Python "
        f"{platform.python_version()}, {len(os.sched_getaffinity(0))} CPUs allowed; "
        f"{kept.processor_name()}",
        f"median of {RUNS} interleaved runs after one warm-up; MB = 10^6 bytes; load average "
        f"{os.getloadavg()[0]:.1f} at the start (the machine may be shared)",
        "",
        f"{'ensemble':<26}{'method':<16}{'time [s]':>10}{'GB/s read':>11}"
        f"{'extra memory':>14}{'vs vexlume':>12}",
        "-" * 89,
    ]
    with tempfile.TemporaryDirectory() as directory:
        for realisations, points in ((2_000, 4_096), (100_000, 64)):
            spectra = ensemble(realisations, points)
            path = Path(directory) / f"spectra-{realisations}x{points}.c128"
            spectra.tofile(path)
            mapped = np.memmap(path, dtype=np.complex128, mode="r", shape=spectra.shape)
            w = np.linspace(1.1e15, 1.3e15, points)
            reference = numpy_whole(spectra)
            assert np.allclose(vexlume.coherence(spectra, w), reference, rtol=1e-9)
            assert np.allclose(vexlume.coherence(mapped, w), reference, rtol=1e-9)
            functions = {
                "vexlume": lambda: vexlume.coherence(spectra, w),
                "vexlume memmap": lambda: vexlume.coherence(mapped, w),
                "NumPy whole": lambda: numpy_whole(spectra),
                "one read": lambda: one_read(spectra),
            }
            times = timed(functions)
            for name, function in functions.items():
                lines.append(
                    f"{f'{realisations:,} × {points:,}':<26}{name:<16}{times[name]:>10.4f}"
                    f"{spectra.nbytes / times[name] / 1e9:>11.2f}"
                    f"{extra_memory(function) / 1e6:>11.1f} MB"
                    f"{times[name] / times['vexlume']:>12.2f}")
            del mapped
        realisations, points = 200, 1_024
        spectra = ensemble(realisations, points)
        w = np.linspace(1.1e15, 1.3e15, points)
        assert np.allclose(vexlume.coherence(spectra, w), pairwise_loops(spectra), rtol=1e-9)
        times = timed({"vexlume": lambda: vexlume.coherence(spectra, w),
                       "pairwise": lambda: pairwise_loops(spectra)})
        for name in ("vexlume", "pairwise"):
            lines.append(f"{f'{realisations:,} × {points:,}':<26}{name:<16}{times[name]:>10.4f}"
                         f"{spectra.nbytes / times[name] / 1e9:>11.2f}{'':>14}"
                         f"{times[name] / times['vexlume']:>12.2f}")

    report = "\n".join(lines) + "\n"
    print(report, end="", flush=True)
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    (RESULTS_DIRECTORY / "coherence-latest.txt").write_text(report)
    if arguments.keep:
        print(f"kept as {kept.keep(report, 'coherence')}", file=sys.stderr)


if __name__ == "__main__":
    main()
