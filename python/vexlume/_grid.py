"""The frequency grid and the time axis that goes with it."""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = ["HBAR", "GRID_TOLERANCE", "grid_step", "time_axis", "vacuum_amplitude_squared"]

#: Reduced Planck constant in J·s (CODATA 2018, exact in the SI since 2019).
HBAR = 1.054571817e-34

#: Largest relative deviation of any grid step from ``w[1] - w[0]`` that counts as uniform.
GRID_TOLERANCE = 1e-6


def grid_step(w: npt.ArrayLike) -> float:
    """The grid step ``dw = w[1] - w[0]`` of a uniform angular-frequency grid, in rad/s."""
    w = np.asarray(w, dtype=np.float64)
    return float(w[1] - w[0])


def time_axis(w: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """Times of the samples of a pulse's temporal trace on the grid ``w``, in seconds.

    Sample ``t`` of the inverse DFT ``X_t = Σ_k F_k exp(+2πi k t / P)`` sits at time
    ``t·dt`` for ``t < ceil(P/2)`` and at ``(t − P)·dt`` otherwise, with
    ``dt = 2π / (P·dw)``: the window is ``[−T/2, T/2)`` with ``T = 2π/dw``, and a spectrum
    with a flat phase is a pulse at ``t = 0``. A spectral phase ``φ(ω) = −ω·τ`` delays the
    pulse to ``t = +τ``. The array is in the order of the DFT samples (it starts at 0,
    not at the earliest time).

    Parameters
    ----------
    w : array_like, shape (P,)
        Uniform angular-frequency grid in rad/s.

    Returns
    -------
    ndarray of float64, shape (P,)
        The time of every sample, in seconds when ``w`` is in rad/s.

    Examples
    --------
    >>> time_axis([1.0, 2.0, 3.0, 4.0]) / (2 * np.pi / 4)
    array([ 0.,  1., -2., -1.])
    """
    w = np.asarray(w, dtype=np.float64)
    points = w.shape[0]
    dt = 2 * math.pi / (points * grid_step(w))
    index = np.arange(points, dtype=np.float64)
    index[index >= (points + 1) // 2] -= points
    times: npt.NDArray[np.float64] = index * dt
    return times


def vacuum_amplitude_squared(w: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """``a_k² = ħ|w_k| / (2 dw)``: the vacuum noise power per grid point (half a photon per mode)."""
    return HBAR * np.abs(w) / (2 * grid_step(w))
