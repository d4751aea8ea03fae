"""vexlume.dask.measure on a LocalCluster against in-process streaming of the same store.

Both measure one zarr store of REALISATIONS × POINTS complex128 spectra behind MASKS
masks (seeded, a given mean field and gate, so that each is one pass over the store):

* "in-process": `vexlume.measure(store, ...)` in one Python process, which streams the
  store in row chunks (its own chunks of CHUNK rows) with a reader thread one chunk ahead,
  on the whole pool;
* "dask": `vexlume.dask.measure(dask.array.from_zarr(store), ...).compute()` on
  `LocalCluster(n_workers=2, threads_per_worker=1)`: every worker reads its blocks and
  measures them on its share of the cores, and the energies and centres are gathered on
  the client. The cluster is started before the timing.

Both results are checked to be the same bits before timing. Each time is the median of
RUNS interleaved runs after one warm-up of each (the store then sits in the page cache).
The target: dask ≥ 0.8 × the in-process rate.

The report is printed and written to benchmarks/results/dask-latest.txt; with --keep also
to benchmarks/results/<date>-<time>-<machine>-dask.txt.

Usage: python benchmarks/bench_dask.py [--keep] [--realisations N]
"""

import argparse
import os
import platform
import statistics
import sys
import tempfile
import time
import warnings
from pathlib import Path

import numpy as np

import vexlume
import kept

RUNS = 3
POINTS = 1024
MASKS = 4
CHUNK = 5000
SEED = 3
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"


def in_process(store, w, masks, pulse, gate):
    measured = vexlume.measure(store, w, masks, seed=SEED, gate=gate, mean_field=pulse,
                               progress=False)
    return measured.energy, measured.centre


def on_dask(path, w, masks, pulse, gate):
    import dask.array as da

    import vexlume.dask

    measured = vexlume.dask.measure(da.from_zarr(path), w, masks, seed=SEED, gate=gate,
                                    mean_field=pulse).compute()
    return measured.energy, measured.centre


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--realisations", type=int, default=40_000)
    arguments = parser.parse_args()
    realisations = arguments.realisations
    load = os.getloadavg()

    import zarr
    from distributed import Client, LocalCluster

    grid = vexlume.Grid.from_wavelength(1550e-9, points=POINTS, time_window=10e-12)
    pulse = vexlume.pulse(grid, "sech2", fwhm=100e-15, photons=1e4)
    w = grid.w
    masks = np.vstack([np.full(POINTS, np.sqrt(0.5))] + [
        np.exp(-((w - grid.carrier) / (width * 1e13)) ** 4) for width in (3, 1, 0.3)])
    gate = (-2e-12, 2e-12)
    vacuum = np.sqrt(vexlume.HBAR * w / (2 * grid.dw))
    rng = np.random.default_rng(1)

    with tempfile.TemporaryDirectory() as scratch, warnings.catch_warnings():
        warnings.simplefilter("ignore")
        path = os.path.join(scratch, "spectra.zarr")
        store = zarr.create_array(path, shape=(realisations, POINTS), chunks=(CHUNK, POINTS),
                                  dtype="c16")
        for start in range(0, realisations, CHUNK):
            rows = min(CHUNK, realisations - start)
            store[start:start + rows] = pulse + vacuum * np.exp(
                2j * np.pi * rng.random((rows, POINTS)))
        with LocalCluster(n_workers=2, threads_per_worker=1, dashboard_address=None) \
                as cluster, Client(cluster):
            reference = in_process(store, w, masks, pulse, gate)
            result = on_dask(path, w, masks, pulse, gate)
            for got, expected in zip(result, reference):
                np.testing.assert_array_equal(got, expected)
            times = {"in-process": [], "dask": []}
            for _ in range(RUNS):
                for name, run in (("in-process", lambda: in_process(store, w, masks, pulse,
                                                                     gate)),
                                  ("dask", lambda: on_dask(path, w, masks, pulse, gate))):
                    started = time.perf_counter()
                    run()
                    times[name].append(time.perf_counter() - started)

    median = {name: statistics.median(values) for name, values in times.items()}
    gigabytes = realisations * POINTS * 16 / 1e9
    lines = [
        f"vexlume {vexlume.__version__}; Python {platform.python_version()}; "
        f"CPUs allowed: {len(os.sched_getaffinity(0))}; {platform.processor() or platform.machine()}; "
        f"load average before the run {load[0]:.1f}, after {os.getloadavg()[0]:.1f}",
        f"{realisations:,} × {POINTS:,} × {MASKS} (realisations × points × masks), "
        f"{gigabytes:.2f} GB in a zarr store of {CHUNK:,}-row chunks; median of {RUNS} "
        f"interleaved runs after one warm-up each",
        "",
        f"{'run':<12}{'time [s]':>10}{'realisations/s':>16}{'rate vs in-process':>20}",
    ]
    for name in ("in-process", "dask"):
        lines.append(f"{name:<12}{median[name]:>10.3f}{realisations / median[name]:>16,.0f}"
                     f"{median['in-process'] / median[name]:>20.2f}")
    lines.append("")
    lines.append("dask: LocalCluster(n_workers=2, threads_per_worker=1); target ≥ 0.80; "
                 "the same bits as in-process")
    report = "\n".join(lines)
    print(report)
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    (RESULTS_DIRECTORY / "dask-latest.txt").write_text(report + "\n")
    if arguments.keep:
        kept.keep(report, "dask")
    return 0


if __name__ == "__main__":
    sys.exit(main())
