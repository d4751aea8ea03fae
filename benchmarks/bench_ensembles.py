"""Speed of the ensemble generator and of measure() streaming from a memmap.

* ``coherent_ensemble`` (phase-only and Gaussian vacuum) against the vectorised NumPy
  generator of the same distribution, ``mean + a·exp(2πi·u)`` or
  ``mean + a·(x + iy)/√2`` with ``numpy.random.default_rng`` (one thread, as NumPy runs);
  vexlume on all its workers, written into a preallocated array.
* ``measure`` of an ensemble in a ``numpy.memmap`` on local disk, page cache warm (read in
  place), against the same ensemble in memory: with a given mean field and with the mean
  field estimated for the automatic gate; and of the same ensemble in a zarr store
  (default compression, chunks of 1,000 rows), read in row chunks with a reader thread.

Each time is the median of RUNS interleaved runs after one warm-up. The report is printed
and written to benchmarks/results/ensembles-latest.txt; with --keep also to
benchmarks/results/<date>-<time>-<machine>-ensembles.txt.

Usage: python benchmarks/bench_ensembles.py [--keep]
"""

import argparse
import os
import platform
import statistics
import tempfile
import time
from pathlib import Path

import numpy as np

import vexlume
from vexlume._grid import vacuum_amplitude_squared
import kept

RUNS = 3
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"
POINTS = 1024
W = np.linspace(1.1e15, 1.3e15, POINTS)
PULSE = np.exp(-((W - 1.2e15) / 2e13) ** 2) * 1e-8 + 0j
AMPLITUDE = np.sqrt(vacuum_amplitude_squared(W))


def numpy_phase(n, rng):
    return PULSE + AMPLITUDE * np.exp(2j * np.pi * rng.random((n, POINTS)))


def numpy_gaussian(n, rng):
    noise = rng.standard_normal((n, POINTS)) + 1j * rng.standard_normal((n, POINTS))
    return PULSE + AMPLITUDE * noise / np.sqrt(2)


def timed(function):
    start = time.perf_counter()
    function()
    return time.perf_counter() - start


def interleaved(*functions):
    for function in functions:    # warm-up
        function()
    times = [[] for _ in functions]
    for _ in range(RUNS):
        for slot, function in zip(times, functions):
            slot.append(timed(function))
    return [statistics.median(slot) for slot in times]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--keep", action="store_true")
    keep = parser.parse_args().keep
    lines = [f"{platform.processor() or platform.machine()}; CPUs allowed: "
             f"{len(os.sched_getaffinity(0))}; NumPy {np.__version__}; vexlume "
             f"{vexlume.__version__}; median of {RUNS} interleaved runs after a warm-up", ""]

    n = 10_000
    out = np.empty((n, POINTS), np.complex128)
    rng = np.random.default_rng(1)
    lines.append(f"{'generator':<28}{'rows × points':>16}{'vexlume [s]':>13}{'NumPy [s]':>11}"
                 f"{'NumPy/vexlume':>15}")
    for vacuum, reference in (("phase", numpy_phase), ("gaussian", numpy_gaussian)):
        ours, theirs = interleaved(
            lambda: vexlume.coherent_ensemble(PULSE, W, n, seed=1, vacuum=vacuum, out=out,
                                              progress=False),
            lambda: reference(n, rng))
        lines.append(f"{'coherent_ensemble ' + vacuum:<28}{f'{n:,} × {POINTS:,}':>16}"
                     f"{ours:>13.4f}{theirs:>11.4f}{theirs / ours:>15.2f}")

    n = 20_000
    masks = np.vstack([np.full(POINTS, np.sqrt(0.5)), np.exp(-((W - 1.2e15) / 1e13) ** 2),
                       np.exp(-((W - 1.19e15) / 5e12) ** 2), np.linspace(0, 1, POINTS)])
    lines += ["", f"{'measure, 4 masks':<28}{'rows × points':>16}{'memmap [s]':>13}"
              f"{'memory [s]':>11}{'memmap/memory rate':>20}"]
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "spectra.dat"
        spectra = np.memmap(path, dtype=np.complex128, mode="w+", shape=(n, POINTS))
        vexlume.coherent_ensemble(PULSE, W, n, seed=2, out=spectra, progress=False)
        spectra.flush()
        in_memory = np.array(spectra)
        mapped = np.memmap(path, dtype=np.complex128, mode="r", shape=(n, POINTS))
        for label, options in (("mean field given", dict(mean_field=PULSE)),
                               ("mean field estimated", dict())):
            streamed, memory = interleaved(
                lambda: vexlume.measure(mapped, W, masks, seed=3, progress=False, **options),
                lambda: vexlume.measure(in_memory, W, masks, seed=3, progress=False,
                                        **options))
            lines.append(f"{label:<28}{f'{n:,} × {POINTS:,}':>16}{streamed:>13.4f}"
                         f"{memory:>11.4f}{memory / streamed:>20.2f}")
        del mapped, spectra
        try:
            import zarr
        except ImportError:
            lines.append("zarr: not installed, its row left out")
        else:
            store = zarr.create_array(str(Path(directory) / "spectra.zarr"),
                                      shape=in_memory.shape, chunks=(1000, POINTS),
                                      dtype=np.complex128)
            store[:] = in_memory
            streamed, memory = interleaved(
                lambda: vexlume.measure(store, W, masks, seed=3, progress=False,
                                        mean_field=PULSE),
                lambda: vexlume.measure(in_memory, W, masks, seed=3, progress=False,
                                        mean_field=PULSE))
            lines.append(f"{'zarr, mean field given':<28}{f'{n:,} × {POINTS:,}':>16}"
                         f"{streamed:>13.4f}{memory:>11.4f}{memory / streamed:>20.2f}"
                         f"   (zarr [s] in the memmap column)")

    report = "\n".join(lines)
    print(report)
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    (RESULTS_DIRECTORY / "ensembles-latest.txt").write_text(report + "\n")
    if keep:
        kept.keep(report, "ensembles")


if __name__ == "__main__":
    main()
