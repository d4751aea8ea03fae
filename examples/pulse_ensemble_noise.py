"""Quantum noise of a femtosecond pulse behind spectral filters.

An ensemble of 4000 realisations of a 100 fs sech² pulse at 1550 nm (2 pJ) is built on an
angular-frequency grid: every realisation is the same mean spectral field plus its own
seeded shot noise, so the ensemble is exactly shot-noise limited. `vexlume.measure` sends
it through super-Gaussian band-passes of 10, 3 and 1 nm, a flat 50 % attenuator and a
blocking filter, each of which lets in vacuum noise where it removes light, and returns
every realisation's energy and temporal centre. It runs on measure's defaults: the centre
is taken inside the automatic time gate around the mean pulse (estimated from the
ensemble), with the vacuum's zero point subtracted.

The summary prints, per filter, the relative intensity noise (RIN = σ_E/⟨E⟩) next to its
shot-noise limit and the timing jitter (standard deviation of the centre) next to its
coherent-pulse limit and to what a coherent pulse gives inside the gate, with the ratios
and their standard errors. Ratios near 1 say the filtered light is still shot-noise
limited: a filter removes photons, but the vacuum it lets in keeps the noise at exactly
the shot-noise level of what is left. A figure of the ratios goes to a PNG.

Usage: python examples/pulse_ensemble_noise.py [output.png]
"""

import argparse
import math
import os
import time
from pathlib import Path

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402

import _lib_vexlume  # noqa: E402
import vexlume  # noqa: E402

SPEED_OF_LIGHT = 299_792_458.0        # m/s

# The pulse.
CENTRE_WAVELENGTH = 1550e-9           # m
PULSE_FWHM = 100e-15                  # s, full width at half maximum of the sech² intensity
PULSE_ENERGY = 2e-12                  # J

# The ensemble and the grid: about 200 nm around 1550 nm, wide enough for the pulse's
# spectrum (about 25 nm FWHM) to fall to 1e-6 of its peak at the edges, fine enough
# (dw = 7.8e10 rad/s) to resolve a 1 nm filter with ten points.
REALISATIONS = 4000
GRID_POINTS = 2048
GRID_SPAN = 1.6e14                    # rad/s

# Super-Gaussian band-passes: power transmission exp(-ln 2 (2 (λ - λc) / FWHM)^(2 order)).
BAND_PASS_ORDER = 2
BAND_PASS_WIDTHS = (10e-9, 3e-9, 1e-9)  # m, FWHM of the power transmission
ATTENUATOR_TRANSMISSION = 0.5         # power transmission of the flat attenuator

DEFAULT_OUTPUT = Path(__file__).resolve().parent / "output" / "pulse_ensemble_noise.png"


def frequency_grid():
    """Absolute angular frequencies around the carrier, rising, in rad/s."""
    carrier = 2 * math.pi * SPEED_OF_LIGHT / CENTRE_WAVELENGTH
    step = GRID_SPAN / GRID_POINTS
    return carrier + (np.arange(GRID_POINTS) - GRID_POINTS // 2) * step


def mean_pulse_spectrum(w):
    """Spectral field of the noiseless sech² pulse, at t = 0 (flat spectral phase).

    The field sech(t/τ) has the spectrum sech(π τ (w - w0) / 2); it is scaled so that
    Σ |s|² dw is the pulse energy in joules.
    """
    dw = w[1] - w[0]
    tau = PULSE_FWHM / (2 * math.acosh(math.sqrt(2)))
    amplitude = 1 / np.cosh(math.pi * tau * (w - w[GRID_POINTS // 2]) / 2)
    return amplitude * math.sqrt(PULSE_ENERGY / (np.sum(amplitude**2) * dw)) + 0j


def filters(w):
    """Names and amplitude masks (square roots of the power transmissions)."""
    wavelength = 2 * math.pi * SPEED_OF_LIGHT / w
    names, power_transmissions = [], []
    for width in BAND_PASS_WIDTHS:
        x = 2 * (wavelength - CENTRE_WAVELENGTH) / width
        names.append(f"band-pass {width * 1e9:g} nm")
        power_transmissions.append(np.exp(-math.log(2) * x ** (2 * BAND_PASS_ORDER)))
    names.append(f"attenuator {ATTENUATOR_TRANSMISSION:.0%}")
    power_transmissions.append(np.full(len(w), ATTENUATOR_TRANSMISSION))
    names.append("blocking")
    power_transmissions.append(np.zeros(len(w)))
    return names, np.sqrt(np.array(power_transmissions))


def shot_noise_ensemble(mean_field, w):
    """REALISATIONS rows: the mean field plus shot noise seeded with the row index."""
    ensemble = np.empty((REALISATIONS, len(w)), dtype=np.complex128)
    for r in range(REALISATIONS):
        ensemble[r] = mean_field + _lib_vexlume.shot_noise(w, "variable_phase_only", seed=r)
    return ensemble


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", nargs="?", type=Path, default=DEFAULT_OUTPUT,
                        help=f"PNG to write (default: {DEFAULT_OUTPUT})")
    output = parser.parse_args().output

    started = time.perf_counter()
    w = frequency_grid()
    dw = w[1] - w[0]
    dt = 2 * math.pi / (GRID_POINTS * dw)
    mean_field = mean_pulse_spectrum(w)
    names, masks = filters(w)
    ensemble = shot_noise_ensemble(mean_field, w)

    measurement = vexlume.measure(ensemble, w, masks, seed=2024, names=names, progress=False)
    summary = measurement.summary()
    gate = measurement.gate

    print(f"{REALISATIONS} realisations of a {PULSE_FWHM * 1e15:g} fs sech² pulse, "
          f"{PULSE_ENERGY * 1e12:g} pJ at {CENTRE_WAVELENGTH * 1e9:g} nm;\n"
          f"{GRID_POINTS} points, dw = {dw:.3g} rad/s, dt = {dt * 1e15:.1f} fs, "
          f"time window {GRID_POINTS * dt * 1e12:.1f} ps; {len(os.sched_getaffinity(0))} CPUs")
    print()
    print(summary)
    print()
    unfiltered = summary.rows[0]
    window_term = (math.sqrt(GRID_POINTS * (GRID_POINTS**2 - 1) / 48) * dt
                   / unfiltered["photons"])
    print(f"The automatic gate, {(gate[1] - gate[0]) * 1e12:.2f} ps around the pulses, holds all "
          f"but 1e-6 of every filtered pulse's energy.\n"
          f"Without it, the vacuum of the whole {GRID_POINTS * dt * 1e12:.1f} ps window would add "
          f"{window_term * 1e15:.4f} fs to the unfiltered jitter\n"
          f"(its limit {unfiltered['jitter_limit'] * 1e15:.4f} fs); inside the gate it adds "
          f"{unfiltered['vacuum_term'] * 1e15:.4f} fs.")
    blocked = summary.row("blocking")
    print(f"Blocking filter: only vacuum passes; with the zero point subtracted its mean "
          f"energy is {blocked['mean_energy']:.1e} J (rounding).")
    print(f"Mean centre of the unfiltered pulse: {unfiltered['mean_centre'] * 1e15:.4f} fs.")

    output.parent.mkdir(parents=True, exist_ok=True)
    plot(w, mean_field, names, masks, summary, output)
    print(f"\nFigure written to {output}")
    print(f"Done in {time.perf_counter() - started:.1f} s.")


def plot(w, mean_field, names, masks, summary, output):
    wavelength_nm = 2 * math.pi * SPEED_OF_LIGHT / w * 1e9
    power = np.abs(mean_field) ** 2
    colours = plt.rcParams["axes.prop_cycle"].by_key()["color"]
    figure, (spectrum_axes, ratio_axes) = plt.subplots(
        2, 1, figsize=(8, 8), gridspec_kw=dict(height_ratios=[1, 1.2]))

    spectrum_axes.fill_between(wavelength_nm, power / power.max(), color="0.85",
                               label="mean pulse spectrum")
    for colour, name, mask in zip(colours, names, masks):
        spectrum_axes.plot(wavelength_nm, mask**2, color=colour, label=name)
    spectrum_axes.set_xlim(1500, 1600)
    spectrum_axes.set_ylim(-0.03, 1.08)
    spectrum_axes.set_xlabel("wavelength λ [nm]")
    spectrum_axes.set_ylabel("power transmission T,\nspectral power / peak [1]")
    spectrum_axes.set_title(f"{PULSE_FWHM * 1e15:g} fs sech² pulse, {PULSE_ENERGY * 1e12:g} pJ, "
                            f"and the filters")
    spectrum_axes.legend(fontsize=8, loc="upper right")

    positions = np.arange(len(summary))
    for offset, key, label in ((-0.12, "rin_ratio", "RIN / shot-noise limit"),
                               (0.12, "jitter_expected_ratio",
                                "timing jitter / coherent-pulse expectation")):
        ratios = summary[key]
        errors = summary[f"{key}_se"]
        ratio_axes.errorbar(positions + offset, ratios, yerr=errors, fmt="o", capsize=4,
                            label=f"{label} (± 1 standard error)")
    ratio_axes.axhline(1.0, color="black", linewidth=1, linestyle="--",
                       label="shot-noise limited")
    for x, ratio in zip(positions, summary["rin_ratio"]):
        if not np.isfinite(ratio):
            ratio_axes.annotate("no light\npasses:\nno ratio", (x, 0.25),
                                xycoords=("data", "axes fraction"), ha="center", fontsize=8,
                                color="0.4")
    ratio_axes.set_xticks(positions, [name.replace(" ", "\n", 1) for name in summary["name"]],
                          fontsize=8)
    ratio_axes.set_xlim(-0.6, len(summary) - 0.4)
    ratio_axes.set_xlabel("filter")
    ratio_axes.set_ylabel("measured noise / coherent pulse [1]")
    ratio_axes.set_title(f"{REALISATIONS} realisations: noise behind each filter "
                         f"against a coherent pulse's")
    ratio_axes.legend(fontsize=8, loc="upper left")
    finite = np.concatenate([summary["rin_ratio"], summary["jitter_expected_ratio"]])
    finite = finite[np.isfinite(finite)]
    spread = max(0.05, np.abs(finite - 1).max() * 1.6)
    ratio_axes.set_ylim(1 - spread, 1 + spread)

    figure.tight_layout()
    figure.savefig(output, dpi=120)
    plt.close(figure)


if __name__ == "__main__":
    main()
