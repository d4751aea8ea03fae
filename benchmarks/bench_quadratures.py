"""Speed of the noise spectrum and of the squeezing modes against their yardsticks.

* ``noise_spectrum`` against one pass of ``measure`` without masks over the same ensemble
  (both read every realisation once; measure transforms it, noise_spectrum sums 18 power
  terms per bin);
* ``squeezing_modes`` over a 256-bin band on 10⁵ realisations against one complex
  Hermitian rank-k update of the same size through NumPy's BLAS, ``Zᴴ Z`` for the (10⁵, 256)
  band (NumPy has no ``zherk`` of its own: its matmul runs ``zgemm``), and SciPy's ``zherk``
  when SciPy is installed.

Each time is the median of RUNS interleaved runs after one warm-up. The report is printed
and written to benchmarks/results/quadratures-latest.txt; with --keep also to
benchmarks/results/<date>-<time>-<machine>-quadratures.txt.

Usage: python benchmarks/bench_quadratures.py [--keep] [--quick]
"""

import argparse
import datetime
import os
import statistics
import time
from pathlib import Path

import numpy as np

import vexlume
import kept

RUNS = 5
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"


def timed(functions, runs):
    times = {name: [] for name in functions}
    for name, function in functions.items():     # warm-up
        function()
    for _ in range(runs):
        for name, function in functions.items():
            start = time.perf_counter()
            function()
            times[name].append(time.perf_counter() - start)
    return {name: statistics.median(values) for name, values in times.items()}



def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true")
    parser.add_argument("--quick", action="store_true", help="smaller ensembles, 3 runs")
    arguments = parser.parse_args()
    runs = 3 if arguments.quick else RUNS
    lines = [f"vexlume {vexlume.__version__}, {kept.processor_name()}, {len(os.sched_getaffinity(0))} "
             f"processors, NumPy {np.__version__}, {datetime.date.today()}"]

    # noise_spectrum against one pass of measure
    realisations = 4000 if arguments.quick else 20_000
    grid = vexlume.Grid.from_wavelength(1550e-9, 1024, time_window=20e-12)
    field = vexlume.pulse(grid, fwhm=300e-15, photons=1e9)
    spectra = vexlume.coherent_ensemble(field, grid, realisations, seed=1, progress=False)
    times = timed({
        "measure (no masks)": lambda: vexlume.measure(spectra, grid, seed=1, progress=False),
        "noise_spectrum": lambda: vexlume.noise_spectrum(spectra, grid),
        "homodyne (the pulse)": lambda: vexlume.homodyne(spectra, grid, field),
    }, runs)
    lines.append(f"\n{realisations} realisations × {grid.points} points:")
    base = times["measure (no masks)"]
    for name, seconds in times.items():
        lines.append(f"  {name:<24} {seconds:8.3f} s   {seconds / base:5.2f} × measure")

    # squeezing_modes over 256 bins against zherk
    realisations = 20_000 if arguments.quick else 100_000
    bins = 256
    grid = vexlume.Grid.from_wavelength(1550e-9, 2 * bins, time_window=20e-12)
    field = vexlume.pulse(grid, fwhm=300e-15, photons=1e9)
    spectra = vexlume.coherent_ensemble(field, grid, realisations, seed=2, progress=False)
    low, high = grid.w[bins // 2], grid.w[bins // 2 + bins - 1]
    band = np.ascontiguousarray(spectra[:, bins // 2:bins // 2 + bins])
    functions = {
        "squeezing_modes": lambda: vexlume.squeezing_modes(spectra, grid, band=(low, high)),
        "Zᴴ Z through NumPy": lambda: band.conj().T @ band,
    }
    try:
        from scipy.linalg.blas import zherk
        functions["SciPy zherk"] = lambda: zherk(1.0, band, trans=2)
    except ImportError:
        pass
    times = timed(functions, runs)
    lines.append(f"\n{realisations} realisations, band of {bins} bins (of {grid.points}):")
    base = times["Zᴴ Z through NumPy"]
    for name, seconds in times.items():
        lines.append(f"  {name:<24} {seconds:8.3f} s   {seconds / base:5.2f} × Zᴴ Z")

    report = "\n".join(lines)
    print(report)
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    (RESULTS_DIRECTORY / "quadratures-latest.txt").write_text(report + "\n")
    if arguments.keep:
        kept.keep(report, "quadratures")


if __name__ == "__main__":
    main()
