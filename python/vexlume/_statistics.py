"""Sample statistics of a measurement: what the summary reads from the data.

Everything the summary takes from the energies and centres is gathered here, as counts,
means and sums of central powers (and co-moments with the unfiltered energy), the form in
which statistics of separate chunks of rows combine exactly (:meth:`EnsembleStatistics.merge`,
the pairwise update of Chan et al. and Pébay, written as a binomial shift of every part's
central sums to the joint mean). A measurement's summary is the one-part case of that merge.

Only the quartiles of the centre, for the robust width, are not of that kind: they are
computed where all realisations are at hand (a :class:`~vexlume.Measurement`, also one
joined by :func:`vexlume.concatenate`), and a merge of parts leaves them NaN. No quantile
sketch is kept, so a width from merged parts would carry an approximation the exact one
does not.
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass, replace

import numpy as np
import numpy.typing as npt

__all__ = ["EnsembleStatistics", "COMOMENT_ORDERS"]

FloatArray = npt.NDArray[np.float64]

#: The orders ``(a, b)`` of the co-moments ``Σ δE₀^a δE_j^b`` that are kept.
COMOMENT_ORDERS = ((1, 1), (2, 1), (1, 2), (3, 1), (2, 2), (1, 3))


@dataclass(frozen=True)
class EnsembleStatistics:
    """Per-row statistics of an (R, n) measurement.

    ``energy_sums[p − 2]`` and ``centre_sums[p − 2]`` hold ``Σ (x − x̄)^p`` for p = 2, 3, 4;
    ``energy_comoments[i]`` holds ``Σ δE₀^a δE_j^b`` for ``COMOMENT_ORDERS[i] = (a, b)``;
    ``centre_quartiles`` the 25th and 75th percentiles of the finite centres (NaN after a
    merge of several parts).
    """

    count: int
    energy_mean: FloatArray
    energy_sums: FloatArray
    energy_comoments: FloatArray
    centre_mean: FloatArray
    centre_sums: FloatArray
    centre_quartiles: FloatArray

    @classmethod
    def of(cls, energy: FloatArray, centre: FloatArray) -> EnsembleStatistics:
        rows, count = energy.shape
        if count == 0:
            nan = np.full(rows, math.nan)
            return cls(0, nan, np.full((3, rows), math.nan), np.full((6, rows), math.nan),
                       nan, np.full((3, rows), math.nan), np.full((2, rows), math.nan))
        energy_mean = energy.mean(axis=1)
        deviation = energy - energy_mean[:, None]
        energy_sums = np.stack([np.sum(deviation**p, axis=1) for p in (2, 3, 4)])
        first = deviation[0]
        comoments = np.stack([np.sum(first**a * deviation**b, axis=1)
                              for a, b in COMOMENT_ORDERS])
        with np.errstate(invalid="ignore", over="ignore"):
            centre_mean = centre.mean(axis=1)
            offset = centre - centre_mean[:, None]
            centre_sums = np.stack([np.sum(offset**p, axis=1) for p in (2, 3, 4)])
        finite = np.where(np.isfinite(centre), centre, np.nan)
        quartiles = np.full((2, rows), math.nan)
        lit = np.sum(~np.isnan(finite), axis=1) >= 2   # no width from a single value
        if lit.any():
            quartiles[:, lit] = np.nanpercentile(finite[lit], [25, 75], axis=1)
        return cls(count, energy_mean, energy_sums, comoments, centre_mean, centre_sums,
                   quartiles)

    @classmethod
    def merge(cls, parts: Sequence[EnsembleStatistics]) -> EnsembleStatistics:
        """The statistics of the rows of all `parts` together.

        Exact up to rounding: every part's central sums are shifted to the joint mean by
        the binomial theorem, ``Σ (x − μ)^a (y − ν)^b = Σ_{i≤a, k≤b} C(a,i) C(b,k)
        (μ_A − μ)^{a−i} (ν_A − ν)^{b−k} Σ_A (x − μ_A)^i (y − ν_A)^k``, and added; the set of
        kept sums is closed under this. One part is returned unchanged; empty parts are
        skipped. The quartiles of a merge of several non-empty parts are NaN.
        """
        if not parts:
            raise ValueError("merge needs at least one part")
        filled = [part for part in parts if part.count > 0]
        if not filled:
            return parts[0]
        if len(filled) == 1:
            return filled[0]
        count = sum(part.count for part in filled)
        energy_mean = np.sum([part.count * part.energy_mean for part in filled], axis=0) / count
        centre_mean = np.sum([part.count * part.centre_mean for part in filled], axis=0) / count
        energy_sums = np.zeros_like(filled[0].energy_sums)
        comoments = np.zeros_like(filled[0].energy_comoments)
        centre_sums = np.zeros_like(filled[0].centre_sums)
        with np.errstate(invalid="ignore", over="ignore"):
            for part in filled:
                shift = part.energy_mean - energy_mean
                energy_sums += _shifted_sums(part.count, part.energy_sums, shift)
                comoments += _shifted_comoments(part, shift)
                centre_sums += _shifted_sums(part.count, part.centre_sums,
                                             part.centre_mean - centre_mean)
        quartiles = np.full_like(filled[0].centre_quartiles, math.nan)
        return replace(filled[0], count=count, energy_mean=energy_mean,
                       energy_sums=energy_sums, energy_comoments=comoments,
                       centre_mean=centre_mean, centre_sums=centre_sums,
                       centre_quartiles=quartiles)

    # --- figures derived from the sums ---

    def energy_variance(self) -> tuple[FloatArray, FloatArray]:
        """Sample variance (n − 1) of every row's energy and its standard error,
        ``sqrt((m₄ − m₂²)/n)`` with ``m_p`` the central moments."""
        return _variance_with_error(self.count, self.energy_sums)

    def centre_deviation(self) -> tuple[FloatArray, FloatArray]:
        """Sample standard deviation (n − 1) of every row's centre and its standard error,
        ``σ̂ sqrt((κ − 1)/(4n))`` with κ the sample kurtosis ``m₄/m₂²``."""
        n = self.count
        if n < 2:
            nan = np.full(self.centre_mean.shape, math.nan)
            return nan, nan
        with np.errstate(invalid="ignore", divide="ignore", over="ignore"):
            m2 = self.centre_sums[0] / n
            sigma = np.sqrt(m2 * n / (n - 1))
            kurtosis = (self.centre_sums[2] / n) / m2**2
            error = sigma * np.sqrt(np.maximum(kurtosis - 1, 0.0) / (4 * n))
        return sigma, np.where(m2 == 0, 0.0, error)

    def energy_covariance(self) -> FloatArray:
        """Sample covariance (n − 1) of every row's energy with the unfiltered energy."""
        return self.energy_comoments[0] / (self.count - 1) if self.count > 1 else \
            np.full(self.energy_mean.shape, math.nan)

    def moment_covariances(self) -> dict[str, FloatArray]:
        """Large-sample covariances of the sample second moments ``s₀₀``, ``s_jj``,
        ``s₀ⱼ`` (row 0 with row j), from the fourth-order central moments:
        ``Cov(s_ab, s_cd) ≈ (μ_abcd − μ_ab μ_cd)/n``."""
        n = self.count
        mu = {order: sums / n for order, sums in zip(COMOMENT_ORDERS, self.energy_comoments)}
        m20, m02 = self.energy_sums[0, 0] / n, self.energy_sums[0] / n
        m40, m04 = self.energy_sums[2, 0] / n, self.energy_sums[2] / n
        m11 = mu[(1, 1)]
        return dict(
            s00=(m40 - m20**2) / n,
            sjj=(m04 - m02**2) / n,
            s0j=(mu[(2, 2)] - m11**2) / n,
            s00_sjj=(mu[(2, 2)] - m20 * m02) / n,
            s00_s0j=(mu[(3, 1)] - m20 * m11) / n,
            sjj_s0j=(mu[(1, 3)] - m02 * m11) / n,
        )


def _power_sums(count: int, sums: FloatArray) -> list[FloatArray]:
    """``Σ δ^p`` for p = 0 … 4 from the kept sums (``Σ δ⁰ = n``, ``Σ δ = 0``)."""
    zero = np.zeros_like(sums[0])
    return [zero + count, zero, sums[0], sums[1], sums[2]]


def _shifted_sums(count: int, sums: FloatArray, shift: FloatArray) -> FloatArray:
    """``Σ (δ + shift)^p`` for p = 2, 3, 4: central sums about a mean moved by −shift."""
    power = _power_sums(count, sums)
    return np.stack([sum(math.comb(p, i) * shift ** (p - i) * power[i] for i in range(p + 1))
                     for p in (2, 3, 4)])


def _shifted_comoments(part: EnsembleStatistics, shift: FloatArray) -> FloatArray:
    """The co-moments ``Σ δE₀^a δE_j^b`` of `part` about the joint means, which lie
    ``−shift`` away from the part's own."""
    first = _power_sums(part.count, part.energy_sums[:, :1])
    first = [np.broadcast_to(values, shift.shape) for values in first]
    other = _power_sums(part.count, part.energy_sums)
    lookup: dict[tuple[int, int], FloatArray] = dict(zip(COMOMENT_ORDERS, part.energy_comoments))

    def mixed(i: int, k: int) -> FloatArray:
        if k == 0:
            return first[i]
        if i == 0:
            return other[k]
        return lookup[(i, k)]

    shift_first, shift_other = shift[0], shift
    return np.stack([
        sum(math.comb(a, i) * math.comb(b, k) * shift_first ** (a - i) * shift_other ** (b - k)
            * mixed(i, k) for i in range(a + 1) for k in range(b + 1))
        for a, b in COMOMENT_ORDERS])


def _variance_with_error(count: int, sums: FloatArray) -> tuple[FloatArray, FloatArray]:
    if count < 2:
        nan = np.full(sums.shape[1], math.nan)
        return nan, nan
    m2, m4 = sums[0] / count, sums[2] / count
    variance = sums[0] / (count - 1)
    return variance, np.sqrt(np.maximum(m4 - m2**2, 0.0) / count)
