"""The arithmetic of a uniform angular-frequency grid and its time axis, in one place.

Every path (the native kernel, the automatic gate, the gate checks, :class:`Grid`) takes
its sample times from here, so a time computed on one path is bit for bit the time
another path gives the same sample.
"""

from __future__ import annotations

import math

import numpy as np
import numpy.typing as npt

__all__ = ["GRID_TOLERANCE", "HBAR", "grid_step", "time_step", "sample_times",
           "gate_tolerance", "widened", "gate_samples", "vacuum_amplitude_squared"]

#: Reduced Planck constant in J·s (CODATA 2018, exact in the SI since 2019).
HBAR = 1.054571817e-34

#: Largest relative deviation of any grid step from ``w[1] - w[0]`` that counts as uniform.
GRID_TOLERANCE = 1e-6

#: A gate edge this fraction of a sample step (plus a few ulps of the edge) away from a
#: sample time still counts that sample: rounding of a time computed another way.
_GATE_SLACK_STEPS = 1e-9
_GATE_SLACK_ULPS = 64


def grid_step(w: npt.ArrayLike) -> float:
    """The grid step ``dw = w[1] - w[0]`` of a uniform angular-frequency grid, in rad/s."""
    w = np.asarray(w, dtype=np.float64)
    return float(w[1] - w[0])


def time_step(w: npt.ArrayLike) -> float:
    """The time step ``dt = 2π / (P·dw)`` of the temporal trace on the grid ``w``, in seconds.

    Evaluated as ``1 / (P·(dw·0.5/π))``, the order of operations of the native kernel,
    so that every path gives a sample the same time to the last bit.
    """
    w = np.asarray(w, dtype=np.float64)
    return 1.0 / (int(w.shape[0]) * (grid_step(w) * 0.5 / math.pi))


def sample_times(w: npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The time of every sample of the trace, in the order of the DFT samples: ``t·dt``
    for ``t < ceil(P/2)``, ``(t − P)·dt`` after."""
    w = np.asarray(w, dtype=np.float64)
    points = int(w.shape[0])
    index = np.arange(points, dtype=np.float64)
    index[index >= (points + 1) // 2] -= points
    times: npt.NDArray[np.float64] = index * time_step(w)
    return times


def gate_tolerance(dt: float, edge: float) -> float:
    """How far a gate edge may miss a sample time and still count the sample."""
    return _GATE_SLACK_STEPS * dt + _GATE_SLACK_ULPS * np.finfo(np.float64).eps * abs(edge)


def widened(gate: tuple[float, float], dt: float) -> tuple[float, float]:
    """`gate` widened by :func:`gate_tolerance` on either side: the bounds the kernel
    compares sample times against, so that an edge within rounding of a sample keeps it."""
    return (gate[0] - gate_tolerance(dt, gate[0]), gate[1] + gate_tolerance(dt, gate[1]))


def gate_samples(times: npt.NDArray[np.float64], gate: tuple[float, float],
                 dt: float) -> npt.NDArray[np.bool_]:
    """Which of `times` the gate holds, edges within rounding included."""
    low, high = widened(gate, dt)
    inside: npt.NDArray[np.bool_] = (times >= low) & (times <= high)
    return inside


def vacuum_amplitude_squared(w: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """``a_k² = ħ|w_k| / (2 dw)``: the vacuum noise power per grid point (half a photon per mode)."""
    return HBAR * np.abs(w) / (2 * grid_step(w))
