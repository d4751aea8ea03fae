"""One ensemble over many workers: generate it into a zarr store, measure it, summarise it.

On a Dask `LocalCluster` (2 worker processes of 1 thread each by default), the workers
generate 200,000 realisations of a 100 fs sech² pulse at 1550 nm with 10^4 photons and
half a photon of vacuum per mode (`vexlume.dask.coherent_ensemble`) straight into a zarr
store, so the ensemble never exists on the client. They then measure it behind a flat
50 % attenuator and two band-passes (`vexlume.dask.measure`, reading the store), and the
summary is reduced on the workers. Progress bars on the client follow both computations;
the dashboard's address is printed for a look at the workers while they run.

The seeded result is the one a single `vexlume.measure` call on the whole ensemble gives,
bit for bit, whatever the chunking. Ratios near 1 say the light behind every filter is
shot-noise limited.

Usage: python examples/dask_ensemble.py [--realisations N] [--chunk ROWS] [--workers W]
                                        [--store PATH]
"""

import argparse
import math
import tempfile
import time
from pathlib import Path

import numpy as np

import vexlume

try:
    import dask.array as da
    import vexlume.dask as vexlume_dask
    from distributed import Client, LocalCluster, progress
except ImportError as error:
    raise SystemExit(f'this example needs Dask: pip install "vexlume[dask]" ({error})')

CENTRE_WAVELENGTH = 1550e-9     # m
PULSE_FWHM = 100e-15            # s
PHOTONS = 1e4
SEED = 2026


def filters(grid):
    """A flat 50 % attenuator and super-Gaussian band-passes of 10 and 3 nm (FWHM)."""
    wavelength_step = 2 * math.pi * vexlume.SPEED_OF_LIGHT / grid.carrier**2   # m per rad/s
    masks = [np.full(grid.points, math.sqrt(0.5))]
    names = ["attenuator 50%"]
    for width in (10e-9, 3e-9):
        half = width / wavelength_step / 2
        masks.append(np.exp(-0.5 * np.log(2) * ((grid.w - grid.carrier) / half) ** 8))
        names.append(f"band-pass {width * 1e9:.0f} nm")
    return np.vstack(masks), names


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--realisations", type=int, default=200_000)
    parser.add_argument("--chunk", type=int, default=10_000, help="rows per block")
    parser.add_argument("--workers", type=int, default=2)
    parser.add_argument("--store", type=Path, default=None,
                        help="zarr store to write (default: a temporary folder)")
    arguments = parser.parse_args()

    grid = vexlume.Grid.from_wavelength(CENTRE_WAVELENGTH, points=1024, time_window=10e-12)
    pulse = vexlume.pulse(grid, "sech2", fwhm=PULSE_FWHM, photons=PHOTONS)
    masks, names = filters(grid)

    # Every worker process gets one Dask thread; vexlume sizes each worker's pool to its
    # share of the cores (set VEXLUME_NUM_THREADS in the workers' environment to choose).
    with LocalCluster(n_workers=arguments.workers, threads_per_worker=1) as cluster, \
            Client(cluster) as client, tempfile.TemporaryDirectory() as scratch:
        print(f"dashboard: {client.dashboard_link}")
        store = str(arguments.store or Path(scratch) / "ensemble.zarr")
        realisations = arguments.realisations
        size = realisations * grid.points * 16
        print(f"generating {realisations} realisations × {grid.points} points "
              f"({size / 1e9:.2f} GB) into {store}")
        started = time.perf_counter()
        ensemble = vexlume_dask.coherent_ensemble(pulse, grid, realisations,
                                                  chunks=arguments.chunk, seed=SEED)
        writing = ensemble.to_zarr(store, compute=False)
        future = client.compute(writing)
        progress(future)
        future.result()
        print(f"\n  {time.perf_counter() - started:.1f} s")

        started = time.perf_counter()
        lazy = vexlume_dask.measure(da.from_zarr(store), grid, masks, seed=SEED,
                                    mean_field=pulse, names=names)
        lazy = lazy.persist()          # measured once; the summary reads the results
        progress(lazy.energy)
        summary = lazy.summary()
        print(f"\n  measured in {time.perf_counter() - started:.1f} s\n")
        print(summary)


if __name__ == "__main__":
    main()
