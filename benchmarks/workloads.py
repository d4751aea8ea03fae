"""The benchmark's inputs, its NumPy references and its correctness checks.

The NumPy references do the same work as the module, vectorised as a user would write
it: row 0 of a signal is the energy Σ |s|² dw (or the centre of gravity of the
unnormalised inverse FFT) of every realisation; row j + 1 is the same after
F = sqrt(1 - m²) ν + m s with fresh vacuum noise ν of modulus sqrt(ħ |w| / (2 dw)) and a
uniform random phase, drawn per realisation and mask. They use NumPy's default generator
and SciPy's FFT (on all allowed cores) when SciPy is installed, NumPy's FFT otherwise, and
work on chunks of realisations to bound their memory.

Every input is built from its own fixed seed, so a child process that rebuilds a
workload gets exactly the same arrays.
"""

import hashlib
import math
import os

import numpy as np

try:
    import scipy.fft as scipy_fft
except ImportError:  # NumPy's FFT serves as well, on one core
    scipy_fft = None

HALF_HBAR = 5.272859085e-35  # J s, the module's vacuum amplitude constant
CHUNK_ELEMENTS = 1 << 19     # grid points per chunk of the NumPy signal reference
FFT_NAME = "scipy.fft (all allowed cores)" if scipy_fft is not None else "numpy.fft (one core)"


def inverse_fft(x):
    """Unnormalised inverse FFT along the last axis, no shift."""
    if scipy_fft is not None:
        return scipy_fft.ifft(x, axis=-1, norm="forward", workers=len(os.sched_getaffinity(0)))
    return np.fft.ifft(x, axis=-1, norm="forward")


def grid_step(w):
    return w[1] - w[0]


def time_step(w):
    return 1 / (len(w) * (grid_step(w) * 0.5 / math.pi))


def vacuum_amplitude(w):
    return np.sqrt(np.abs(w) / grid_step(w) * HALF_HBAR)


def energies(fields, dw):
    return (fields.real**2 + fields.imag**2).sum(axis=1) * dw


def centres(fields, dt):
    intensity = np.abs(inverse_fft(fields)) ** 2
    points = fields.shape[1]
    times = np.arange(points) * dt - (points * 0.5) * dt
    return intensity @ times / intensity.sum(axis=1)


def numpy_signal(statistic, spectra, w, masks, rng):
    """The statistic matrix (M + 1) × N, computed chunk by chunk of realisations."""
    realisations, points = spectra.shape
    scale = grid_step(w) if statistic is energies else time_step(w)
    amplitude = vacuum_amplitude(w)
    transmitted = np.sqrt(1 - masks * masks)
    result = np.empty((len(masks) + 1, realisations))
    chunk = max(1, CHUNK_ELEMENTS // points)
    for start in range(0, realisations, chunk):
        block = spectra[start:start + chunk]
        result[0, start:start + chunk] = statistic(block, scale)
        for j, mask in enumerate(masks):
            phase = rng.random(block.shape) * (2 * math.pi)
            noise = amplitude * np.exp(1j * phase)
            filtered = transmitted[j] * noise + mask * block
            result[j + 1, start:start + chunk] = statistic(filtered, scale)
    return result


def numpy_shot_noise(w):
    """Seeded shot noise of variable amplitude and uniform phase, as a NumPy user writes it."""
    rng = np.random.default_rng(7)
    amplitude = np.sqrt(np.abs(w) / (w[1] - w[0]) * HALF_HBAR)
    return amplitude * np.exp(2j * np.pi * rng.random(len(w)))


def ensemble(realisations, points, mask_count):
    """A Gaussian pulse with shot noise on a grid around 1550 nm, and band-pass masks."""
    rng = np.random.default_rng([2024, realisations, points, mask_count])
    w = np.linspace(1.1e15, 1.33e15, points)
    dw = grid_step(w)
    centre = w[points // 2]
    mean = np.exp(-((w - centre) / (0.1 * (w[-1] - w[0]))) ** 2) * (-1.0) ** np.arange(points)
    mean *= math.sqrt(1e-12 / (np.sum(np.abs(mean) ** 2) * dw))  # 1 pJ
    spectra = mean + vacuum_amplitude(w) * np.exp(2j * math.pi * rng.random((realisations, points)))
    widths = np.geomspace(0.02, 0.5, mask_count) * (w[-1] - w[0])
    masks = np.exp(-(((w - centre) / widths[:, None]) ** 4))
    return spectra, w, masks


def shot_noise_grid(points):
    return np.linspace(1.1e15, 1.33e15, points)


def row0_agrees(name, ours, reference, w):
    """Row 0 involves no randomness: energies to 1e-10 relative, centres to 1e-9 dt."""
    if name == "noise_signal":
        return bool(np.allclose(ours, reference, rtol=1e-10, atol=0))
    return bool(np.allclose(ours, reference, rtol=0, atol=1e-9 * abs(time_step(w))))


def masked_rows_deviation(ours, reference):
    """Largest difference of a masked row's mean between the two, in standard errors."""
    standard_error = np.hypot(ours[1:].std(axis=1), reference[1:].std(axis=1)) / math.sqrt(ours.shape[1])
    difference = np.abs(ours[1:].mean(axis=1) - reference[1:].mean(axis=1))
    return float(np.max(difference / np.where(standard_error > 0, standard_error, 1)))


def moduli_deviation(field, w):
    """Largest relative difference between |field| and the vacuum amplitude."""
    amplitude = vacuum_amplitude(w)
    return float(np.max(np.abs(np.abs(field) - amplitude) / amplitude))


def fingerprint(array):
    return hashlib.sha256(np.ascontiguousarray(array).tobytes()).hexdigest()


def numpy_measure(spectra, w, masks, gate, rng):
    """vexlume.measure(..., gate, zero_point=True) in NumPy: energies and gated centres
    on the centred time axis, the vacuum's energy and mean intensity subtracted."""
    realisations, points = spectra.shape
    dw = grid_step(w)
    dt = time_step(w)
    amplitude = vacuum_amplitude(w)
    vacuum_energy = float(np.sum(amplitude**2) * dw)
    floor = float(np.sum(amplitude**2))
    index = np.arange(points, dtype=np.float64)
    index[index >= (points + 1) // 2] -= points
    times = index * dt
    inside = (times >= gate[0]) & (times <= gate[1])
    t = times[inside]
    transmitted = np.sqrt(1 - masks * masks)
    energy = np.empty((len(masks) + 1, realisations))
    centre = np.empty_like(energy)
    chunk = max(1, CHUNK_ELEMENTS // points)

    def statistics(fields, out_row, start):
        energy[out_row, start:start + len(fields)] = energies(fields, dw) - vacuum_energy
        intensity = np.abs(inverse_fft(fields))[:, inside] ** 2 - floor
        centre[out_row, start:start + len(fields)] = intensity @ t / intensity.sum(axis=1)

    for start in range(0, realisations, chunk):
        block = spectra[start:start + chunk]
        statistics(block, 0, start)
        for j, mask in enumerate(masks):
            phase = rng.random(block.shape) * (2 * math.pi)
            statistics(transmitted[j] * amplitude * np.exp(1j * phase) + mask * block, j + 1, start)
    return energy, centre


def statistics_deviation(ours, theirs):
    """Largest difference of a masked row's mean and of its variance between two results,
    each in standard errors (of the mean; of the variance, from the fourth moment)."""
    n = ours.shape[1]
    worst = 0.0
    for a, b in zip(ours[1:], theirs[1:]):
        mean_error = math.hypot(a.std(), b.std()) / math.sqrt(n)
        if mean_error > 0:
            worst = max(worst, abs(a.mean() - b.mean()) / mean_error)
        variance_error = math.hypot(*(math.sqrt(max(np.mean((x - x.mean()) ** 4) - x.var() ** 2, 0) / n)
                                      for x in (a, b)))
        if variance_error > 0:
            worst = max(worst, abs(a.var() - b.var()) / variance_error)
    return worst
