"""Spectral coherence of a pulse ensemble with shot noise and timing jitter.

An ensemble of 4000 realisations of a 100 fs sech² pulse at 1550 nm with 10^6 photons is
built on a `vexlume.Grid`: every realisation is the same pulse from `vexlume.pulse`,
delayed by its own Gaussian timing jitter of 0.3 fs rms, plus its own half photon of
vacuum noise per mode. `vexlume.coherence` gives the first-order spectral coherence
|g₁₂(ω)| in one pass over the ensemble, and the script sets it next to its closed form

    |g₁₂(ω)| = n(ω) / (n(ω) + 1/2) · exp(−(σ·ω)²),

n(ω) photons per mode: the vacuum lowers the coherence where the light is faint (nothing
is subtracted for it), and a delay τ_i turns into the spectral phase −ω·τ_i, which jitter
of σ scatters by σ·ω. `vexlume.measure` on the same grid then gives the jitter of the
pulses' temporal centres: about √(σ² + (rms width)²/N_photons), the jitter put in and the
shot-noise limit.

A figure of |g₁₂| and the mean spectrum goes to a PNG when matplotlib is installed.

Usage: python examples/spectral_coherence.py [--realisations N] [output.png]
"""

import argparse
import math
from pathlib import Path

import numpy as np

import vexlume

CENTRE_WAVELENGTH = 1550e-9     # m
PULSE_FWHM = 100e-15            # s, intensity FWHM of the sech² pulse
PHOTONS = 1e6
JITTER = 0.3e-15                # s, rms of the Gaussian timing jitter
GATE = (-1e-12, 1e-12)          # s, around the pulse: keeps out the vacuum of the window

DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output" / "spectral_coherence.png"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=Path, default=DEFAULT_OUTPUT)
    parser.add_argument("--realisations", type=int, default=4000)
    arguments = parser.parse_args()
    realisations = arguments.realisations

    grid = vexlume.Grid.from_wavelength(CENTRE_WAVELENGTH, points=1024, time_window=10e-12)
    pulse = vexlume.pulse(grid, "sech2", fwhm=PULSE_FWHM, photons=PHOTONS)
    vacuum_power = vexlume.HBAR * grid.w / (2 * grid.dw)       # |ν|²: half a photon per mode
    rng = np.random.default_rng(2026)
    delays = rng.normal(0.0, JITTER, (realisations, 1))
    vacuum = np.sqrt(vacuum_power) * np.exp(2j * np.pi * rng.random((realisations, grid.points)))
    spectra = pulse * np.exp(-1j * grid.w * delays) + vacuum

    g12 = vexlume.coherence(spectra, grid)
    photons_per_mode = np.abs(pulse) ** 2 / (2 * vacuum_power)
    expected = photons_per_mode / (photons_per_mode + 0.5) * np.exp(-(JITTER * grid.w) ** 2)

    print(f"{realisations} realisations of a {PULSE_FWHM * 1e15:.0f} fs sech² pulse, "
          f"{PHOTONS:.0e} photons, timing jitter {JITTER * 1e15:.1f} fs rms, vacuum in every mode")
    print(grid)
    print()
    print(f"{'wavelength [nm]':>16}{'photons/mode':>14}{'|g12|':>10}{'closed form':>13}")
    for wavelength in (1450e-9, 1500e-9, 1530e-9, 1550e-9, 1570e-9, 1600e-9, 1650e-9):
        k = int(np.argmin(np.abs(grid.wavelength - wavelength)))
        print(f"{grid.wavelength[k] * 1e9:>16.1f}{photons_per_mode[k]:>14.4g}"
              f"{g12[k]:>10.4f}{expected[k]:>13.4f}")
    weights = photons_per_mode
    print(f"\nmean coherence (weighted by the mean spectrum): "
          f"{vexlume.mean_coherence(spectra, grid):.4f}, closed form "
          f"{np.sum(expected * weights) / np.sum(weights):.4f}")

    measurement = vexlume.measure(spectra, grid, seed=1, gate=GATE, zero_point=True,
                                  progress=False)
    power = vexlume.intensity(pulse, grid)
    rms_width = math.sqrt(np.sum(grid.t ** 2 * power) / np.sum(power))
    limit = rms_width / math.sqrt(PHOTONS)
    print(f"timing jitter of the centres: {np.std(measurement.centre[0]) * 1e15:.3f} fs "
          f"(put in {JITTER * 1e15:.3f} fs; shot-noise limit {limit * 1e15:.3f} fs; "
          f"together {math.hypot(JITTER, limit) * 1e15:.3f} fs)")

    try:
        import matplotlib
    except ImportError:
        print("matplotlib is not installed: no figure")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    order = np.argsort(grid.wavelength)
    wavelength_nm = grid.wavelength[order] * 1e9
    figure, coherence_axes = plt.subplots(figsize=(7, 4))
    coherence_axes.plot(wavelength_nm, g12[order], label="|g₁₂|, vexlume.coherence")
    coherence_axes.plot(wavelength_nm, expected[order], "--", label="n/(n + ½)·exp(−(σω)²)")
    coherence_axes.set_xlim(1400, 1700)
    coherence_axes.set_ylim(0, 1.05)
    coherence_axes.set_xlabel("wavelength [nm]")
    coherence_axes.set_ylabel("|g₁₂|")
    spectrum_axes = coherence_axes.twinx()
    spectrum_axes.semilogy(wavelength_nm, photons_per_mode[order], color="grey", alpha=0.5)
    spectrum_axes.set_ylabel("photons per mode", color="grey")
    coherence_axes.legend(loc="lower center")
    figure.tight_layout()
    arguments.output.parent.mkdir(parents=True, exist_ok=True)
    figure.savefig(arguments.output, dpi=120)
    print(f"figure: {arguments.output}")


if __name__ == "__main__":
    main()
