"""The automatic time gate of :func:`vexlume.measure`: one gate per row."""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from ._axes import sample_times, vacuum_amplitude_squared
from ._request import AUTO, FEWEST_GATE_SAMPLES, is_auto, warn_about_gate

__all__ = ["AUTO", "FEWEST_GATE_SAMPLES", "AUTO_GATE_ENERGY_OUTSIDE", "AUTO_GATE_MARGIN",
           "AUTO_GATE_CONFIDENCE", "is_auto", "auto_gates", "spanning_gate", "warn_about_gate"]

#: The automatic gate leaves out at most this fraction of every filter's mean pulse energy.
AUTO_GATE_ENERGY_OUTSIDE = 1e-6

#: Samples added on either side of the automatic gate.
AUTO_GATE_MARGIN = 4

#: With an estimated mean field, the automatic gate holds the true pulse with this many
#: standard deviations of the mean field's own noise to spare (a one-sided chance below
#: 3e-7 that the gate is narrower than the true pulse's).
AUTO_GATE_CONFIDENCE = 5.0

def _shortest_interval(energy: npt.NDArray[np.float64], share: float) -> tuple[int, int]:
    """First and last index of the shortest run of samples holding `share` of the total."""
    cumulative = np.concatenate([[0.0], np.cumsum(energy)])
    need = share * cumulative[-1]
    ends = np.searchsorted(cumulative, cumulative[:-1] + need, side="left")
    lengths = np.where(ends <= energy.shape[0], ends - np.arange(energy.shape[0]),
                       energy.shape[0] + 1)
    start = int(np.argmin(lengths))
    return start, max(int(ends[start]) - 1, start)


def _held_interval(intensity: npt.NDArray[np.float64], noise: npt.NDArray[np.float64],
                   rows: int) -> tuple[int, int] | None:
    """First and last index of the shortest run of samples that holds all but
    :data:`AUTO_GATE_ENERGY_OUTSIDE` of the true pulse's energy, from the intensity of a
    mean field estimated over `rows` realisations (`noise`: the vacuum power per grid
    point behind the filter, ``|m_k|² a_k²``); None when no light can be told from noise.

    The mean field's noise adds ``σ² = Σ_k noise_k / rows`` to the expected intensity of
    every sample, and the estimate ``Î = I − σ²`` of the true intensity has the variance
    ``σ⁴ + 2σ²·I`` per sample, times ``κ = P·Σ noise²/(Σ noise)²`` for the correlation of
    neighbouring samples behind a narrow filter. A run is taken only when the energy
    outside it, as estimated, plus :data:`AUTO_GATE_CONFIDENCE` standard deviations of
    that estimate, stays below the bound: where the tails cannot be told from the noise,
    the gate grows (up to the whole window), never shrinks. The outside sums are made
    monotone (their running maxima), which only widens the gate further.
    """
    points = intensity.shape[0]
    total_noise = float(np.sum(noise))
    if not total_noise > 0:
        return None
    floor = total_noise / rows
    kappa = points * float(np.sum(noise * noise)) / total_noise**2
    estimate = intensity - floor
    variance = kappa * (floor * floor + 2 * floor * np.maximum(estimate, 0.0))
    energy = float(np.sum(estimate))
    if not energy > AUTO_GATE_CONFIDENCE * math.sqrt(float(np.sum(variance))):
        return None
    allowed = AUTO_GATE_ENERGY_OUTSIDE * energy
    zero = np.zeros(1)
    # outside a run [i, j]: the samples before i and those after j
    before = np.maximum.accumulate(np.concatenate([zero, np.cumsum(estimate)[:-1]]))
    before_variance = np.concatenate([zero, np.cumsum(variance)[:-1]])
    after = np.maximum.accumulate(
        np.concatenate([zero, np.cumsum(estimate[::-1])[:-1]]))[::-1]
    after_variance = np.concatenate([zero, np.cumsum(variance[::-1])[:-1]])[::-1]

    def held(first: npt.NDArray[np.int64], last: npt.NDArray[np.int64]) -> npt.NDArray[np.bool_]:
        outside = before[first] + after[last]
        spread = np.sqrt(before_variance[first] + after_variance[last])
        result: npt.NDArray[np.bool_] = outside + AUTO_GATE_CONFIDENCE * spread <= allowed
        return result

    first = np.arange(points)
    # the first j >= i at which the run [i, j] holds the pulse, by bisection for every i
    low = first - 1
    high = np.full(points, points - 1)
    feasible = held(first, high)
    while True:
        open_ = high - low > 1
        if not open_.any():
            break
        middle = (low + high) // 2
        ok = held(first, np.maximum(middle, 0))
        high = np.where(open_ & ok, middle, high)
        low = np.where(open_ & ~ok, middle, low)
    lengths = np.where(feasible, high - first, points + 1)
    start = int(np.argmin(lengths))
    return start, int(high[start])


def auto_gates(w: npt.NDArray[np.float64], masks: npt.NDArray[Any],
               mean_field: npt.NDArray[np.complex128],
               mean_field_rows: int) -> list[tuple[float, float] | None]:
    """The gates of ``gate="auto"``: one for every row, the unfiltered one first.

    Each row's gate comes from that row's own mean pulse ``|IDFT(m·s̄)|²`` on the time
    axis (``m`` = 1 for the unfiltered row): the shortest run of samples that holds all
    but :data:`AUTO_GATE_ENERGY_OUTSIDE` of its energy, widened by
    :data:`AUTO_GATE_MARGIN` samples on either side and half a sample beyond the
    outermost ones, and clipped to the window. With the mean field given
    (`mean_field_rows` = 0) that is the mean pulse's own energy; with the mean field
    estimated from `mean_field_rows` realisations, the run must hold the true pulse's
    energy despite the estimate's noise (:func:`_held_interval`), and grows where the
    tails hide in the noise. A row that passes no light (none that can be told from the
    noise) has no gate (None): its centre is taken over the whole window.
    """
    points = w.shape[0]
    times = sample_times(w)
    order = np.argsort(times, kind="stable")
    ordered_times = times[order]
    dt = float(ordered_times[1] - ordered_times[0])
    a2 = vacuum_amplitude_squared(w)
    gates: list[tuple[float, float] | None] = []
    for mask in [np.ones(points), *masks]:
        intensity = (np.abs(np.fft.ifft(mask * mean_field) * points) ** 2)[order]
        interval: tuple[int, int] | None
        if mean_field_rows > 0:
            noise = (np.abs(mask) ** 2 * a2)[order]
            interval = _held_interval(intensity, noise, mean_field_rows)
        elif intensity.sum() > 0:
            interval = _shortest_interval(intensity, 1 - AUTO_GATE_ENERGY_OUTSIDE)
        else:
            interval = None
        if interval is None:
            gates.append(None)
            continue
        first = max(interval[0] - AUTO_GATE_MARGIN, 0)
        last = min(interval[1] + AUTO_GATE_MARGIN, points - 1)
        gates.append((max(float(ordered_times[first]) - dt / 2, float(ordered_times[0])),
                      min(float(ordered_times[last]) + dt / 2, float(ordered_times[-1]))))
    return gates


def spanning_gate(gates: list[tuple[float, float] | None]) -> tuple[float, float] | None:
    """The one gate that holds every row's automatic gate (None when no row has one)."""
    held = [gate for gate in gates if gate is not None]
    if not held:
        return None
    return min(gate[0] for gate in held), max(gate[1] for gate in held)
