"""A plain-NumPy model of the package's native `measure`, written from its contract.

Same arguments, same results for row 0 (no randomness) up to rounding; the vacuum
phases come from NumPy's generator, so the filtered rows agree with the native ones in
distribution only. Seeded calls are still reproducible per (seed, row, mask), across
thread counts and row splits, like the native module.
"""

import math
import time

import numpy as np

from conftest import HALF_HBAR


def _times(points, dt):
    index = np.arange(points, dtype=np.float64)
    index[index >= (points + 1) // 2] -= points
    return index * dt


def _phases(generator_for, row, mask, points):
    return generator_for(row, mask).uniform(0.0, 2 * math.pi, points)


def measure(spectra, w, masks, seed, first_row, gate, zero_point, threads, progress):
    for name, array, dtype, ndim in (("w", w, np.float64, 1), ("masks", masks, np.float64, 2)):
        if not isinstance(array, np.ndarray) or array.dtype != dtype or array.ndim != ndim:
            raise TypeError(f"{name} must be a {ndim}-D {np.dtype(dtype)} array")
    # spectra: read as given, any layout, complex, real or integer elements
    if (not isinstance(spectra, np.ndarray) or spectra.ndim != 2
            or spectra.dtype.char not in "DFdfbhilqBHILQ" or not spectra.dtype.isnative):
        raise TypeError("spectra must be a 2-D array of complex128, complex64, float64, "
                        "float32 or integer values in native byte order")
    spectra = spectra.astype(np.complex128)
    bad = ~np.isfinite(spectra)
    if bad.any():
        row, point = (int(i) for i in np.argwhere(bad)[0])
        raise ValueError("spectra must be finite", first_row + row, point)
    if seed is not None and not isinstance(seed, int):
        raise TypeError("seed must be None or an int")
    if progress is not None and not callable(progress):
        raise TypeError("progress must be None or callable")

    realisations, points = spectra.shape
    dw = w[1] - w[0]
    dt = 1.0 / (points * (dw * 0.5 / math.pi))
    amplitude = np.sqrt(np.abs(w) / dw * HALF_HBAR)
    vacuum_energy = float(np.sum(amplitude**2) * dw)
    z = float(np.sum(amplitude**2)) if zero_point else 0.0
    times = _times(points, dt)
    inside = np.ones(points, bool) if gate is None else (times >= gate[0]) & (times <= gate[1])
    t = times[inside]

    if seed is None:
        fresh = np.random.default_rng()
        generator_for = lambda row, mask: fresh  # noqa: E731
    else:
        generator_for = lambda row, mask: np.random.default_rng([seed, row, mask])  # noqa: E731

    energy = np.empty((masks.shape[0] + 1, realisations))
    centre = np.empty_like(energy)
    transmitted = np.sqrt(1 - masks**2)

    def statistics(fields):
        # row by row, so that a row's result does not depend on the rows beside it
        e = np.array([np.sum(np.abs(field) ** 2) * dw for field in fields])
        if zero_point:
            e = e - vacuum_energy
        c = np.empty(len(fields))
        for r, field in enumerate(fields):
            intensity = np.abs(np.fft.ifft(field) * points)[inside] ** 2 - z
            with np.errstate(divide="ignore", invalid="ignore"):
                c[r] = np.sum(t * intensity) / np.sum(intensity)
        return e, c

    last_report = time.monotonic()
    chunk = 64
    for start in range(0, realisations, chunk):
        rows = spectra[start:start + chunk]
        energy[0, start:start + len(rows)], centre[0, start:start + len(rows)] = statistics(rows)
        for j in range(masks.shape[0]):
            phases = np.array([_phases(generator_for, first_row + start + r, j, points)
                               for r in range(len(rows))]).reshape(len(rows), points)
            noise = amplitude * np.exp(1j * phases)
            fields = transmitted[j] * noise + masks[j] * rows
            energy[j + 1, start:start + len(rows)], centre[j + 1, start:start + len(rows)] = \
                statistics(fields)
        now = time.monotonic()
        if progress is not None and now - last_report >= 0.1:
            last_report = now
            progress(start + len(rows), realisations)
    if progress is not None:
        progress(realisations, realisations)
    return energy, centre
