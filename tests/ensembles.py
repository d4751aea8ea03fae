"""Ensembles of coherent pulses for the physics tests: a mean field plus one vacuum per row."""

import math

import numpy as np

import vexlume

HBAR = vexlume.HBAR
CARRIER = 1.2e15          # rad/s
SPAN = 2e14               # rad/s: dt = 2π/SPAN = 31 fs whatever the number of points


def grid(points):
    """`points` absolute angular frequencies around CARRIER, SPAN wide."""
    return CARRIER + (np.arange(points) - points // 2) * (SPAN / points)


def vacuum_noise(w, realisations, seed, vacuum="phase"):
    """Half a photon per mode: modulus sqrt(ħ|w|/(2 dw)) and a random phase ("phase"),
    or circular Gaussian with that mean power ("gaussian", the Wigner vacuum)."""
    dw = w[1] - w[0]
    amplitude = np.sqrt(HBAR * np.abs(w) / (2 * dw))
    rng = np.random.default_rng(seed)
    shape = (realisations, w.size)
    if vacuum == "phase":
        return amplitude * np.exp(2j * np.pi * rng.random(shape))
    return amplitude * (rng.standard_normal(shape) + 1j * rng.standard_normal(shape)) / math.sqrt(2)


def shot_noise_limited(pulse, w, realisations, seed, vacuum="phase"):
    """`realisations` copies of `pulse`, each with its own vacuum noise: coherent pulses."""
    return pulse + vacuum_noise(w, realisations, seed, vacuum)


def with_photons(shape, w, photons):
    dw = w[1] - w[0]
    return shape * np.sqrt(photons / np.sum(np.abs(shape) ** 2 * dw / (HBAR * np.abs(w))))


def delayed(spectrum, w, delay):
    """The same pulse, moved to t = +delay."""
    return spectrum * np.exp(-1j * (w - CARRIER) * delay)


def gaussian(w, fwhm):
    """Spectrum of a pulse of Gaussian intensity, FWHM `fwhm`, at t = 0; rms width of the
    intensity fwhm / (2 sqrt(2 ln 2))."""
    return np.exp(-((w - CARRIER) * fwhm) ** 2 / (8 * math.log(2))) + 0j, \
        fwhm / (2 * math.sqrt(2 * math.log(2)))


def sech2(w, fwhm):
    """Spectrum of a sech² pulse (field sech(t/τ)), FWHM `fwhm`, at t = 0; rms width of the
    intensity π τ / sqrt(12)."""
    tau = fwhm / (2 * math.acosh(math.sqrt(2)))
    return 1 / np.cosh(math.pi * tau * (w - CARRIER) / 2) + 0j, math.pi * tau / math.sqrt(12)


def band_pass(w, width=4e12):
    """A super-Gaussian amplitude band-pass around the carrier."""
    return np.exp(-(((w - CARRIER) / width) ** 4))


def within(value, expected, error, sigmas=4.0):
    return abs(value - expected) <= sigmas * error
