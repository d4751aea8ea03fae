"""Kerr squeezing of a pulse: its homodyne noise and the modes that hold the most squeezing.

A 400 fs Gaussian pulse at 1550 nm with 10^9 photons is sampled in the truncated-Wigner
picture (`vexlume.coherent_ensemble` with the Gaussian vacuum), and every realisation goes
through self-phase modulation in the time domain, the trace x_t multiplied by
exp(iγ|x_t|²) with γ set for a peak nonlinear phase Φ. The Kerr effect keeps the photon
number of every time slot and shears its quadratures, so the pulse comes out squeezed:

* `vexlume.homodyne` with the pulse itself as local oscillator gives the variance of its
  quadratures against the local oscillator's phase; linearised, its extremes are the
  eigenvalues of [[1, 2⟨Φ⟩], [2⟨Φ⟩, 1 + 4⟨Φ²⟩]] with averages over time weighted by the
  pulse's intensity, printed beside it;
* `vexlume.squeezing_modes` finds the modes with the most squeezing from the quadrature
  covariance over the pulse's bins (found on half of the realisations, measured on the
  other half), which beat the pulse mode; no mode can beat the best single time slot,
  1 + 2Φ² − 2Φ√(1 + Φ²) (−7.66 dB at Φ = 1);
* `vexlume.noise_spectrum` shows that per frequency bin the light is not Poissonian.

Figures go to PNG files when matplotlib is installed.

Usage: python examples/kerr_squeezing.py [--realisations N] [--phase PHI] [output-folder]
"""

import argparse
import math
from pathlib import Path

import numpy as np

import vexlume

DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output"


def kerr(spectra, gamma):
    """Self-phase modulation of every row: x_t → x_t·exp(iγ|x_t|²) in the time domain."""
    trace = np.fft.ifft(spectra, axis=-1)
    return np.fft.fft(trace * np.exp(1j * gamma * np.abs(trace) ** 2), axis=-1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--realisations", type=int, default=20_000)
    parser.add_argument("--phase", type=float, default=1.0, help="peak nonlinear phase Φ")
    arguments = parser.parse_args()

    grid = vexlume.Grid.from_wavelength(1550e-9, points=128, time_window=8e-12)
    pulse = vexlume.pulse(grid, "gaussian", fwhm=400e-15, photons=1e9)
    ensemble = vexlume.coherent_ensemble(pulse, grid, arguments.realisations, seed=2026,
                                         vacuum="gaussian", progress=False)
    mean_trace = np.fft.ifft(pulse)
    gamma = arguments.phase / np.max(np.abs(mean_trace) ** 2)
    squeezed = kerr(ensemble, gamma)
    local_oscillator = kerr(pulse, gamma)       # the noiseless pulse after the fibre

    weights = np.abs(mean_trace) ** 2 / np.sum(np.abs(mean_trace) ** 2)
    phase = gamma * np.abs(mean_trace) ** 2
    average, square = np.sum(weights * phase), np.sum(weights * phase ** 2)
    linearised = np.linalg.eigvalsh([[1, 2 * average], [2 * average, 1 + 4 * square]])
    phi = arguments.phase
    best_slot = 1 + 2 * phi ** 2 - 2 * phi * math.sqrt(1 + phi ** 2)

    curve = vexlume.homodyne(squeezed, grid, local_oscillator)
    print(f"{arguments.realisations} realisations, peak nonlinear phase {phi}")
    print(f"homodyne with the pulse:  {curve.squeezing_db:+.2f} dB at θ = "
          f"{curve.best_phase:.3f} rad, antisqueezing {curve.antisqueezing_db:+.2f} dB")
    print(f"  linearised:             {10 * math.log10(linearised[0]):+.2f} dB, "
          f"antisqueezing {10 * math.log10(linearised[1]):+.2f} dB")

    modes = vexlume.squeezing_modes(squeezed, grid, modes=3)
    print(f"squeezing modes over {modes.band.size} bins (held-out variances):")
    for j in range(modes.variance.size):
        print(f"  mode {j}: {modes.db[j]:+.2f} ± {modes.db_se[j]:.2f} dB")
    print(f"  the best single time slot allows {10 * math.log10(best_slot):+.2f} dB")

    spectrum = vexlume.noise_spectrum(squeezed, grid, vacuum="gaussian")
    bright = spectrum.photons > 1e-3 * spectrum.photons.max()
    print(f"per bin: Fano factor from {np.nanmin(spectrum.fano[bright]):.2f} to "
          f"{np.nanmax(spectrum.fano[bright]):.2f}, phase noise up to "
          f"{10 * np.log10(np.max(spectrum.phase[bright])):+.1f} dB")

    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no figures")
        return
    matplotlib.use("Agg")
    arguments.output.mkdir(parents=True, exist_ok=True)
    for name, figure in (("homodyne", curve.plot()), ("squeezing_modes", modes.plot()),
                         ("noise_spectrum", spectrum.plot())):
        path = arguments.output / f"kerr_{name}.png"
        figure.savefig(path, dpi=120)
        print(f"figure: {path}")


if __name__ == "__main__":
    main()
