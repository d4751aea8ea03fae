"""The automatic time gate of :func:`vexlume.measure`."""

from __future__ import annotations

import numpy as np
import numpy.typing as npt

from ._axes import sample_times, vacuum_amplitude_squared
from ._request import AUTO, FEWEST_GATE_SAMPLES, is_auto, warn_about_gate

__all__ = ["AUTO", "FEWEST_GATE_SAMPLES", "AUTO_GATE_ENERGY_OUTSIDE", "AUTO_GATE_MARGIN", "is_auto", "auto_gate",
           "warn_about_gate"]

#: The automatic gate leaves out at most this fraction of every filter's mean pulse energy.
AUTO_GATE_ENERGY_OUTSIDE = 1e-6

#: Samples added on either side of the automatic gate.
AUTO_GATE_MARGIN = 4

#: With an estimated mean field, samples of its intensity below this many times the
#: intensity its own noise leaves (``Σ m² a²/n`` per sample) count as empty.
NOISE_FLOOR_FACTOR = 20.0


def _shortest_interval(energy: npt.NDArray[np.float64], share: float) -> tuple[int, int]:
    """First and last index of the shortest run of samples holding `share` of the total."""
    cumulative = np.concatenate([[0.0], np.cumsum(energy)])
    need = share * cumulative[-1]
    ends = np.searchsorted(cumulative, cumulative[:-1] + need, side="left")
    lengths = np.where(ends <= energy.shape[0], ends - np.arange(energy.shape[0]),
                       energy.shape[0] + 1)
    start = int(np.argmin(lengths))
    return start, max(int(ends[start]) - 1, start)


def auto_gate(w: npt.NDArray[np.float64], masks: npt.NDArray[np.float64],
              mean_field: npt.NDArray[np.complex128],
              mean_field_rows: int) -> tuple[float, float] | None:
    """The gate of ``gate="auto"``: one interval for all filters.

    For the unfiltered mean pulse and every filtered one (``|IDFT(m·s̄)|²`` on the time
    axis), the shortest interval of samples that holds all but
    :data:`AUTO_GATE_ENERGY_OUTSIDE` of its energy; the gate spans all of them, widened by
    :data:`AUTO_GATE_MARGIN` samples on either side and half a sample beyond the outermost
    ones, and clipped to the window. An estimated mean field (`mean_field_rows` > 0) first
    loses the intensity its own noise adds, and samples indistinguishable from that noise
    count as empty. Filters that pass no light are ignored; None when none passes any.
    """
    points = w.shape[0]
    times = sample_times(w)
    order = np.argsort(times, kind="stable")
    ordered_times = times[order]
    dt = float(ordered_times[1] - ordered_times[0])
    a2 = vacuum_amplitude_squared(w)
    first, last = points, -1
    for mask in np.vstack([np.ones((1, points)), masks]):
        intensity = np.abs(np.fft.ifft(mask * mean_field) * points) ** 2
        if mean_field_rows > 0:
            floor = float(np.sum(mask**2 * a2)) / mean_field_rows
            intensity = np.where(intensity > NOISE_FLOOR_FACTOR * floor, intensity - floor, 0.0)
        ordered = intensity[order]
        if not ordered.sum() > 0:
            continue
        start, stop = _shortest_interval(ordered, 1 - AUTO_GATE_ENERGY_OUTSIDE)
        first, last = min(first, start), max(last, stop)
    if last < 0:
        return None
    first, last = max(first - AUTO_GATE_MARGIN, 0), min(last + AUTO_GATE_MARGIN, points - 1)
    return (max(float(ordered_times[first]) - dt / 2, float(ordered_times[0])),
            min(float(ordered_times[last]) + dt / 2, float(ordered_times[-1])))
