"""Sample statistics of a measurement: what the summary reads from the data.

Everything the summary takes from the energies and centres is gathered here, as counts,
means and sums of central powers (and co-moments with the unfiltered energy), the form in
which statistics of separate chunks of rows combine exactly (:meth:`EnsembleStatistics.merge`,
the pairwise update of Chan et al. and Pébay, written as a binomial shift of every part's
central sums to the joint mean). A measurement's summary is the one-part case of that merge.

Only the quartiles of the centre, for the robust width, are not of that kind: a merge of
parts leaves them NaN. Where all realisations are at hand they are NumPy's
(:func:`quartiles`); where they lie in parts that cannot be joined (blocks on a cluster)
:func:`select_quartiles` finds the same bits from counts over the parts: histograms refined
round by round, and at last the few values left around each quartile's ranks. No quantile
sketch is kept, so no width carries an approximation.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace

import numpy as np
import numpy.typing as npt

__all__ = ["EnsembleStatistics", "COMOMENT_ORDERS", "quartiles", "FiniteRange",
           "QuartileIntervals", "quartile_histogram", "add_quartile_histograms",
           "values_inside", "join_values", "select_quartiles"]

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
        return cls(count, energy_mean, energy_sums, comoments, centre_mean, centre_sums,
                   quartiles(centre))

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


# --- quartiles --------------------------------------------------------------------------

def quartiles(values: FloatArray) -> FloatArray:
    """The 25th and 75th percentiles of every row's finite values, shape (2, rows), as
    ``numpy.nanpercentile`` gives them; NaN for rows with fewer than 2 (no width from a
    single value)."""
    rows = values.shape[0]
    finite = np.where(np.isfinite(values), values, np.nan)
    result = np.full((2, rows), math.nan)
    lit = np.sum(~np.isnan(finite), axis=1) >= 2
    if lit.any():
        result[:, lit] = np.nanpercentile(finite[lit], [25, 75], axis=1)
    return result


#: Bins of one refinement round of :func:`select_quartiles`, the number of values below
#: which a rank's interval is gathered and sorted, and the rounds before it is gathered
#: whatever its size.
SELECT_BINS = 1024
SELECT_GATHER = 4096
SELECT_ROUNDS = 12

#: Per (row, target): finite values below the interval, a histogram of those inside it,
#: and the smallest and largest of those.
Histogram = tuple[npt.NDArray[np.int64], npt.NDArray[np.int64], FloatArray, FloatArray]


@dataclass(frozen=True)
class FiniteRange:
    """Per row: the number of finite values and their smallest and largest; parts merge."""

    finite: npt.NDArray[np.int64]
    low: FloatArray
    high: FloatArray

    @classmethod
    def of(cls, values: FloatArray) -> FiniteRange:
        finite = np.isfinite(values)
        with np.errstate(invalid="ignore"):
            low = np.min(np.where(finite, values, np.inf), axis=1, initial=np.inf)
            high = np.max(np.where(finite, values, -np.inf), axis=1, initial=-np.inf)
        return cls(finite.sum(axis=1).astype(np.int64), low, high)

    def merge(self, other: FiniteRange) -> FiniteRange:
        return FiniteRange(self.finite + other.finite, np.minimum(self.low, other.low),
                           np.maximum(self.high, other.high))


@dataclass(frozen=True)
class QuartileIntervals:
    """Per (row, target): the interval [low, high) (closed at `high` where `closed`)
    that holds the target order statistic."""

    low: FloatArray
    high: FloatArray
    closed: npt.NDArray[np.bool_]

    def inside(self, values: FloatArray) -> npt.NDArray[np.bool_]:
        """(rows, targets, n): which values of every row lie in every interval."""
        x = values[:, None, :]
        low, high = self.low[..., None], self.high[..., None]
        with np.errstate(invalid="ignore"):
            inside: npt.NDArray[np.bool_] = (x >= low) & (
                (x < high) | (self.closed[..., None] & (x == high)))
        return inside


def quartile_histogram(values: FloatArray, intervals: QuartileIntervals) -> Histogram:
    """One part's counts for a round of :func:`select_quartiles`: `values` is (rows, n)."""
    with np.errstate(invalid="ignore"):
        below = np.sum(np.isfinite(values)[:, None, :]
                       & (values[:, None, :] < intervals.low[..., None]), axis=2)
    inside = intervals.inside(values)
    rows, targets = intervals.low.shape
    counts = np.zeros((rows, targets, SELECT_BINS), np.int64)
    smallest = np.full((rows, targets), np.inf)
    largest = np.full((rows, targets), -np.inf)
    for r in range(rows):
        for t in range(targets):
            chosen = values[r][inside[r, t]]
            if chosen.size == 0:
                continue
            edges = np.linspace(intervals.low[r, t], intervals.high[r, t], SELECT_BINS + 1)
            index = np.clip(np.searchsorted(edges, chosen, side="right") - 1, 0,
                            SELECT_BINS - 1)
            counts[r, t] = np.bincount(index, minlength=SELECT_BINS)
            smallest[r, t], largest[r, t] = chosen.min(), chosen.max()
    return below.astype(np.int64), counts, smallest, largest


def add_quartile_histograms(a: Histogram, b: Histogram) -> Histogram:
    return a[0] + b[0], a[1] + b[1], np.minimum(a[2], b[2]), np.maximum(a[3], b[3])


def values_inside(values: FloatArray, intervals: QuartileIntervals,
                  wanted: npt.NDArray[np.bool_]) -> list[list[FloatArray]]:
    """Per (row, target) still wanted: the values of one part inside the interval."""
    inside = intervals.inside(values)
    rows, targets = wanted.shape
    return [[values[r][inside[r, t]] if wanted[r, t] else np.empty(0) for t in range(targets)]
            for r in range(rows)]


def join_values(a: list[list[FloatArray]], b: list[list[FloatArray]]
                ) -> list[list[FloatArray]]:
    return [[np.concatenate([x, y]) for x, y in zip(row_a, row_b)]
            for row_a, row_b in zip(a, b)]


def select_quartiles(
        ranges: FiniteRange,
        histogram: Callable[[QuartileIntervals], Histogram],
        gather: Callable[[QuartileIntervals, npt.NDArray[np.bool_]], list[list[FloatArray]]],
        *, gather_below: int | None = None) -> FloatArray:
    """:func:`quartiles` of values held in parts, found from what the parts report.

    `ranges` is the merged :class:`FiniteRange` of all parts; ``histogram(intervals)``
    returns the sum (:func:`add_quartile_histograms`) of every part's
    :func:`quartile_histogram`, and ``gather(intervals, wanted)`` the join
    (:func:`join_values`) of every part's :func:`values_inside`, in any order. Each round
    narrows the interval around each wanted rank to the bin that holds it; once an
    interval holds at most `gather_below` values (default :data:`SELECT_GATHER`), they
    are gathered and sorted. The order statistics found are interpolated as NumPy
    interpolates them, so the result is :func:`quartiles` of all values, bit for bit.
    """
    limit = SELECT_GATHER if gather_below is None else gather_below
    rows = ranges.finite.shape[0]
    result = np.full((2, rows), math.nan)
    lit = ranges.finite >= 2
    if not lit.any():
        return result
    # Linear interpolation between order statistics k and k + 1 at h = q (n − 1).
    finite = np.maximum(ranges.finite, 1)
    positions = np.stack([0.25 * (finite - 1), 0.75 * (finite - 1)], axis=1)   # (rows, 2)
    lower_rank = np.floor(positions).astype(np.int64)
    ranks = np.concatenate([lower_rank, np.minimum(lower_rank + 1, finite[:, None] - 1)],
                           axis=1)                                            # (rows, 4)
    targets = ranks.shape[1]
    low = np.repeat(np.where(lit, ranges.low, 0.0)[:, None], targets, axis=1)
    high = np.repeat(np.where(lit, ranges.high, 0.0)[:, None], targets, axis=1)
    closed = np.ones((rows, targets), bool)
    below = np.zeros((rows, targets), np.int64)
    found = np.where(lit[:, None], low, math.nan)
    pending = lit[:, None] & (low < high)
    for round_ in range(SELECT_ROUNDS):
        if not pending.any():
            break
        intervals = QuartileIntervals(low.copy(), high.copy(), closed.copy())
        below_now, counts, smallest, largest = histogram(intervals)
        below = np.where(pending, below_now, below)
        alike = pending & (smallest == largest)      # every value left is the same
        found[alike] = smallest[alike]
        pending &= ~alike
        wanted = pending & ((counts.sum(axis=2) <= limit) | (round_ == SELECT_ROUNDS - 1))
        if wanted.any():
            values = gather(intervals, wanted)
            for r, t in zip(*np.nonzero(wanted)):
                found[r, t] = np.sort(values[r][t])[ranks[r, t] - below[r, t]]
            pending &= ~wanted
        for r, t in zip(*np.nonzero(pending)):
            cumulative = below[r, t] + np.cumsum(counts[r, t])
            b = int(np.searchsorted(cumulative, ranks[r, t], side="right"))
            edges = np.linspace(low[r, t], high[r, t], SELECT_BINS + 1)
            below[r, t] = cumulative[b - 1] if b > 0 else below[r, t]
            low[r, t], high[r, t] = edges[b], edges[b + 1]
            closed[r, t] = bool(closed[r, t]) and b == SELECT_BINS - 1
    fraction = positions - lower_rank
    lower, upper = found[:, :2], found[:, 2:]
    difference = upper - lower
    # NumPy's linear interpolation, rounded as it rounds it.
    value = np.where(fraction >= 0.5, upper - difference * (1 - fraction),
                     lower + difference * fraction)
    result[:, lit] = value[lit].T
    return result
