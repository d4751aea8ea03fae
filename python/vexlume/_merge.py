"""Sample statistics of separate chunks of rows, combined exactly.

The summary reads counts, means and sums of central powers of the energies and centres
(see :mod:`vexlume._statistics`). Those of two chunks combine into those of both without
the rows themselves (Chan et al.; Pébay's formulas for arbitrary order): every deviation
from the joint mean is a deviation from the chunk's mean plus the shift of the mean, and
the binomial expansion of the powers needs only lower-order sums of the chunk. So a
reduction over any tree of chunks gives the figures of one pass over all rows, up to
rounding.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ._statistics import COMOMENT_ORDERS

__all__ = ["MomentSums", "Range"]

FloatArray = npt.NDArray[np.float64]

#: Orders (a, b) of ``Σ δx^a δy^b`` kept for the energy of row 0 (x) with every row (y).
_ENERGY_ORDERS = ((2, 0), (3, 0), (4, 0), (0, 2), (0, 3), (0, 4)) + COMOMENT_ORDERS


@dataclass(frozen=True)
class MomentSums:
    """Counts, means and central sums of one chunk of an (R, n) measurement.

    ``energy[(a, b)]`` holds ``Σ δE₀^a δE_j^b`` for every row j (so ``(0, p)`` are the rows'
    own central sums and ``(p, 0)`` those of row 0 repeated); ``centre[p]`` holds
    ``Σ δt^p`` for p = 2, 3, 4.
    """

    count: int
    energy_mean: FloatArray
    energy: dict[tuple[int, int], FloatArray]
    centre_mean: FloatArray
    centre: dict[int, FloatArray]

    @classmethod
    def of(cls, energy: FloatArray, centre: FloatArray) -> MomentSums:
        rows, count = energy.shape
        if count == 0:
            zero = np.zeros(rows)
            return cls(0, zero, {order: zero for order in _ENERGY_ORDERS}, zero,
                       {p: zero for p in (2, 3, 4)})
        energy_mean = energy.mean(axis=1)
        deviation = energy - energy_mean[:, None]
        first = deviation[0]
        sums = {(a, b): np.sum(first**a * deviation**b, axis=1) for a, b in _ENERGY_ORDERS}
        with np.errstate(invalid="ignore", over="ignore"):
            centre_mean = centre.mean(axis=1)
            offset = centre - centre_mean[:, None]
            centre_sums = {p: np.sum(offset**p, axis=1) for p in (2, 3, 4)}
        return cls(count, energy_mean, sums, centre_mean, centre_sums)

    def merge(self, other: MomentSums) -> MomentSums:
        """The sums of both chunks together."""
        if other.count == 0:
            return self
        if self.count == 0:
            return other
        n_a, n_b = self.count, other.count
        n = n_a + n_b
        with np.errstate(invalid="ignore", over="ignore"):
            shift = other.energy_mean - self.energy_mean
            energy = _merge_bivariate(n_a, n_b, self.energy, other.energy,
                                      np.broadcast_to(shift[0], shift.shape), shift)
            energy_mean = self.energy_mean + shift * (n_b / n)
            centre_shift = other.centre_mean - self.centre_mean
            centre_a = {(p, 0): s for p, s in self.centre.items()}
            centre_b = {(p, 0): s for p, s in other.centre.items()}
            centre = _merge_bivariate(n_a, n_b, centre_a, centre_b, centre_shift,
                                      np.zeros_like(centre_shift))
            centre_mean = self.centre_mean + centre_shift * (n_b / n)
        return MomentSums(n, energy_mean, energy, centre_mean,
                          {p: centre[(p, 0)] for p in (2, 3, 4)})

    def energy_sums(self) -> FloatArray:
        """``Σ δE^p`` per row, p = 2, 3, 4: shape (3, R)."""
        return np.stack([self.energy[(0, p)] for p in (2, 3, 4)])

    def energy_comoments(self) -> FloatArray:
        """``Σ δE₀^a δE_j^b`` for the orders of COMOMENT_ORDERS: shape (6, R)."""
        return np.stack([self.energy[order] for order in COMOMENT_ORDERS])

    def centre_sums(self) -> FloatArray:
        """``Σ δt^p`` per row, p = 2, 3, 4: shape (3, R)."""
        return np.stack([self.centre[p] for p in (2, 3, 4)])


def _merge_bivariate(n_a: int, n_b: int, a: dict[tuple[int, int], FloatArray],
                     b: dict[tuple[int, int], FloatArray], shift_x: FloatArray,
                     shift_y: FloatArray) -> dict[tuple[int, int], FloatArray]:
    """``Σ δx^p δy^q`` over both chunks for every order (p, q) in `a`.

    About the joint mean, a deviation of chunk A is its own deviation minus
    ``n_b/n·Δ`` (``Δ`` the difference of the chunks' means) and one of chunk B its own
    plus ``n_a/n·Δ``; expanding both powers binomially leaves sums of lower order, with
    ``Σ δ⁰ = n`` and ``Σ δ¹ = 0``.
    """
    n = n_a + n_b

    def lower(sums: dict[tuple[int, int], FloatArray], count: int, p: int, q: int
              ) -> FloatArray | float:
        if p + q == 0:
            return float(count)
        if p + q == 1:
            return 0.0
        return sums[(p, q)]

    merged = {}
    for p, q in a:
        total: FloatArray | float = 0.0
        for i in range(p + 1):
            for j in range(q + 1):
                if p - i + q - j == 1:
                    continue
                weight = math.comb(p, i) * math.comb(q, j)
                from_a = lower(a, n_a, p - i, q - j) * ((-n_b / n * shift_x) ** i
                                                        * (-n_b / n * shift_y) ** j)
                from_b = lower(b, n_b, p - i, q - j) * ((n_a / n * shift_x) ** i
                                                        * (n_a / n * shift_y) ** j)
                total = total + weight * (from_a + from_b)
        merged[(p, q)] = np.asarray(total, dtype=np.float64)
    return merged


@dataclass(frozen=True)
class Range:
    """Per row: the number of finite values and their smallest and largest."""

    finite: npt.NDArray[np.int64]
    low: FloatArray
    high: FloatArray

    @classmethod
    def of(cls, values: FloatArray) -> Range:
        finite = np.isfinite(values)
        with np.errstate(invalid="ignore"):
            low = np.min(np.where(finite, values, np.inf), axis=1, initial=np.inf)
            high = np.max(np.where(finite, values, -np.inf), axis=1, initial=-np.inf)
        return cls(finite.sum(axis=1).astype(np.int64), low, high)

    def merge(self, other: Range) -> Range:
        return Range(self.finite + other.finite, np.minimum(self.low, other.low),
                     np.maximum(self.high, other.high))
