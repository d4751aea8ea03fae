"""The first-order spectral coherence |g₁₂(ω)| of an ensemble, in one pass over its rows."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _request as check
from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import Grid
from ._sources import AlignedSum, row_source

__all__ = ["CoherenceSums", "coherence", "mean_coherence", "coherence_sums"]

# Rows are read in blocks of about this many bytes (as complex128): small enough that the
# reductions over a block find it in cache, large enough that NumPy's per-call cost stays
# small next to the arithmetic.
_BLOCK_BYTES = 1 << 20

#: How far beyond the Cauchy–Schwarz bound ``|S| ≤ sqrt(N·Q)`` sums may lie by rounding.
_BOUND_TOLERANCE = 1e-9


class CoherenceSums:
    """Column sums of an ensemble of spectra, from which its coherence follows.

    Holds ``S = Σ_i E_i`` (complex), ``Q = Σ_i |E_i|²`` (as the sums of the squared real
    and imaginary parts) and the number of rows N, for every grid point. The sums are taken over a binary tree fixed by the rows' global
    numbers (``first_row``), so sums of separate parts of an ensemble merge
    (:meth:`merge` or ``+``, in any order, by separate processes or as the chunks of a
    Dask array) into the bits of the sums of the whole read in one pass. Parts whose
    rows carry the same numbers (each counted from 0, say) are still added, as rows that
    follow the others; their bits then depend on the order of the merges. Build one with
    :meth:`of` or ``CoherenceSums(points)`` and :meth:`add`, or from sums computed
    elsewhere with :meth:`from_sums`.

    Parameters
    ----------
    points : int
        P, the number of grid points.

    Attributes
    ----------
    column_sum : ndarray of complex128, shape (P,)
        ``S``.
    power_sum : ndarray of float64, shape (P,)
        ``Q``.
    count : int
        N, the number of rows added.

    Examples
    --------
    >>> rng = np.random.default_rng(2)
    >>> spectra = rng.normal(size=(1000, 64)) + 1j * rng.normal(size=(1000, 64))
    >>> first = CoherenceSums.of(spectra[:400])
    >>> second = CoherenceSums.of(spectra[400:], first_row=400)
    >>> both = second + first
    >>> both.count, bool((both.coherence() == CoherenceSums.of(spectra).coherence()).all())
    (1000, True)
    """

    __slots__ = ("_points", "_runs", "_totals")

    def __init__(self, points: int) -> None:
        self._points = check.as_integer(points, "points")
        # the sums of runs of consecutive global rows, in row order, none touching the next
        self._runs: list[AlignedSum] = []
        self._totals: tuple[npt.NDArray[np.complex128], npt.NDArray[np.float64]] | None = None

    @classmethod
    def of(cls, rows: Any, *, first_row: int = 0) -> CoherenceSums:
        """The sums of `rows`, shape (n, P): an array, or anything with ``shape``,
        ``dtype`` and row slicing (``numpy.memmap``, h5py and zarr datasets), read block
        by block. `first_row` is the global number of its first row: parts of one
        ensemble numbered so merge into the bits of the whole."""
        shape = getattr(rows, "shape", None)
        if shape is None or len(shape) != 2:
            rows = _as_rows(rows)
        sums = cls(int(rows.shape[1]))
        sums.add(rows, first_row=first_row)
        return sums

    # --- the sums ---

    @property
    def count(self) -> int:
        return sum(run.rows for run in self._runs)

    @property
    def column_sum(self) -> npt.NDArray[np.complex128]:
        return self._total()[0]

    @property
    def power_sum(self) -> npt.NDArray[np.float64]:
        return self._total()[1]

    def _total(self) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.float64]]:
        if self._totals is None:
            column = np.zeros(self._points, np.complex128)
            squares = np.zeros(2 * self._points, np.float64)
            for index, run in enumerate(self._runs):
                total = run.total()
                assert total is not None
                if index == 0:
                    column, squares = np.array(total[0]), np.array(total[1])
                else:
                    column, squares = column + total[0], squares + total[1]
            with np.errstate(over="ignore"):
                self._totals = (column, squares[0::2] + squares[1::2])
        return self._totals

    def _end(self) -> int:
        last = self._runs[-1] if self._runs else None
        return 0 if last is None or last.start is None else last.start + last.rows

    def _joined(self, part: AlignedSum) -> list[AlignedSum]:
        """The runs with the rows of `part` added: where its rows are already taken,
        as rows following all others."""
        if part.start is None:
            return list(self._runs)
        start, end = part.start, part.start + part.rows
        runs = list(self._runs)
        if any(run.start is not None and run.start < end and start < run.start + run.rows
               for run in runs):
            part = _renumbered(part, self._end())
            start = self._end()
        runs.append(part)
        runs.sort(key=lambda run: run.start if run.start is not None else 0)
        joined = [runs[0]]
        for run in runs[1:]:
            last = joined[-1]
            if last.start is not None and run.start == last.start + last.rows:
                joined[-1] = last.merge(run)
            else:
                joined.append(run)
        return joined

    def add(self, rows: Any, *, first_row: int | None = None) -> None:
        """Add the rows of `rows` (shape (n, P)) to the sums, reading block by block.

        `first_row` is the global number of the first row; by default the rows follow
        those added so far. Each row is read once. Any real or complex dtype that casts
        safely to complex128 is accepted; a non-finite value raises
        :class:`VexlumeValueError` naming its row (by global number) and point, and
        leaves the sums as they were before the block that holds it.
        """
        shape = getattr(rows, "shape", None)
        if shape is None or len(shape) != 2:
            rows = _as_rows(rows)
            shape = rows.shape
        _check_dtype(getattr(rows, "dtype", None))
        count, points = int(shape[0]), int(shape[1])
        if points != self._points:
            raise VexlumeValueError(
                f"spectra have {points} points per realisation but the sums have "
                f"{self._points}")
        start = self._end() if first_row is None else check.as_integer(first_row, "first_row")
        if start < 0:
            raise VexlumeValueError(f"first_row must not be negative, got {start}")
        if count == 0:
            return
        block_rows = max(1, _BLOCK_BYTES // (16 * max(points, 1)))
        # one buffer for every block's squares: a new one per block costs the allocator
        # fresh pages each time
        scratch = np.empty((min(block_rows, count), 2 * points))
        added = AlignedSum()      # these rows, joined to the others when read or refused
        try:
            for offset, block in row_source(rows, (count, points), start).blocks(block_rows):
                values = check.as_array(block, "spectra", np.complex128, allow_bool=False)
                part = AlignedSum()
                part.add(start + offset, values, _squares(values, scratch))
                if not all(np.isfinite(term).all() for node in part.tree.nodes
                           for term in node.value):
                    _raise_non_finite(values, start + offset)
                added.tree.extend(part.tree)
        finally:
            self._runs = self._joined(added)
            self._totals = None

    def merge(self, other: CoherenceSums) -> CoherenceSums:
        """The sums of both parts together, as new sums (neither part changes)."""
        if not isinstance(other, CoherenceSums):
            raise VexlumeTypeError(
                f"can only merge CoherenceSums, got {type(other).__name__}")
        if other._points != self._points:
            raise VexlumeValueError(
                f"cannot merge sums over {self._points} and {other._points} points")
        merged = CoherenceSums(self._points)
        merged._runs = list(self._runs)
        for run in other._runs:
            merged._runs = merged._joined(run)
        return merged

    def __add__(self, other: CoherenceSums) -> CoherenceSums:
        if not isinstance(other, CoherenceSums):
            return NotImplemented
        return self.merge(other)

    def __repr__(self) -> str:
        return f"CoherenceSums({self.count} realisations, {self._points} points)"

    def __reduce__(self) -> tuple[Any, ...]:
        return (_restored, (self._points, [run.nodes() for run in self._runs]))

    @classmethod
    def from_sums(cls, column_sum: npt.ArrayLike, power_sum: npt.ArrayLike,
                  count: int) -> CoherenceSums:
        """Sums computed elsewhere: ``S``, ``Q`` and N, taken as the sums of rows
        ``0 .. N − 1``.

        Raises
        ------
        VexlumeValueError
            Sums of different lengths, a negative count, sums that no ensemble has: a
            non-finite or negative value, a column sum beyond ``sqrt(N·Q)`` (the
            Cauchy–Schwarz bound, which keeps ``|g₁₂| ≤ 1``) beyond rounding, or sums
            of no rows that are not zero.
        """
        column = check.as_array(column_sum, "column_sum", np.complex128, allow_bool=False)
        power = check.as_array(power_sum, "power_sum", np.float64, allow_bool=False)
        if column.ndim != 1 or column.shape != power.shape:
            raise VexlumeValueError(
                f"column_sum and power_sum must be 1-D of one length, got shapes "
                f"{column.shape} and {power.shape}")
        rows = check.as_integer(count, "count")
        if rows < 0 or (power < 0).any():
            raise VexlumeValueError("count and power_sum must not be negative")
        for name, values in (("column_sum", column), ("power_sum", power)):
            if not np.isfinite(values).all():
                point = int(np.flatnonzero(~np.isfinite(values))[0])
                raise VexlumeValueError(
                    f"{name} must be finite, but has {values[point].item()!r} at point "
                    f"{point}")
        bound = np.sqrt(rows * power) * (1 + _BOUND_TOLERANCE)
        beyond = np.flatnonzero(np.abs(column) > bound)
        if beyond.size:
            point = int(beyond[0])
            raise VexlumeValueError(
                f"the sums cannot come from {rows} realisations: at point {point}, "
                f"|column_sum| = {abs(column[point]):.6g} exceeds sqrt(count·power_sum) = "
                f"{np.sqrt(rows * power[point]):.6g}, which would make |g12| exceed 1")
        sums = cls(column.shape[0])
        if rows:
            # Q as the squares of real parts, with none of imaginary parts: Q + 0 = Q
            squares = np.zeros((1, 2 * column.shape[0]))
            squares[0, 0::2] = power
            sums._runs = [AlignedSum.from_nodes([(0, rows)], column[None, :].copy(), squares)]
        return sums

    # --- what follows from them ---

    def mean_spectrum(self) -> npt.NDArray[np.float64]:
        """``⟨|E(ω)|²⟩ = Q / N`` per grid point."""
        self._need(1)
        spectrum: npt.NDArray[np.float64] = self.power_sum / self.count
        return spectrum

    def coherence(self) -> npt.NDArray[np.float64]:
        """``|g₁₂(ω)| = ||S|² − Q| / ((N − 1)·Q)`` per grid point (see
        :func:`coherence`)."""
        self._need(2)
        s = self.column_sum
        q = self.power_sum
        pairs = s.real * s.real + s.imag * s.imag - q
        with np.errstate(invalid="ignore", divide="ignore"):
            result: npt.NDArray[np.float64] = np.abs(pairs) / ((self.count - 1) * q)
        result[q == 0] = np.nan
        return result

    def mean_coherence(self) -> float:
        """The coherence averaged over the grid, weighted by the mean spectrum ``Q / N``;
        see :func:`mean_coherence`."""
        values = self.coherence()
        power = self.power_sum
        total = float(power.sum())
        if not total > 0:
            raise VexlumeValueError("every realisation is zero: the coherence is undefined")
        lit = power > 0
        return float(np.sum(values[lit] * power[lit]) / total)

    def _need(self, rows: int) -> None:
        count = self.count
        if count < rows:
            raise VexlumeValueError(
                f"the coherence needs at least 2 realisations, got {count}" if rows == 2
                else "no realisations have been added")


def _squares(values: npt.NDArray[np.complex128], out: npt.NDArray[np.float64]
             ) -> npt.NDArray[np.float64]:
    """The squares of the real and imaginary parts of C-contiguous `values`, side by
    side as they lie in memory (summed over rows, adjacent pairs add up to ``Q``), in
    the first rows of `out`."""
    parts = values.view(np.float64)
    with np.errstate(over="ignore", invalid="ignore"):   # reported by the caller
        squares: npt.NDArray[np.float64] = np.multiply(parts, parts,
                                                       out=out[:parts.shape[0]])
    return squares


def _renumbered(part: AlignedSum, start: int) -> AlignedSum:
    """The sums of `part`'s rows, numbered from `start` on."""
    rows, values = part.nodes()
    rows[:, 0] += start - rows[0, 0]
    return AlignedSum.from_nodes(rows, *values)


def _restored(points: int, runs: list[tuple[npt.NDArray[np.int64], list[np.ndarray]]]
              ) -> CoherenceSums:
    sums = CoherenceSums(points)
    sums._runs = [AlignedSum.from_nodes(rows, *values) for rows, values in runs]
    return sums


def _as_rows(spectra: Any) -> Any:
    array = check.as_array(spectra, "spectra", np.complex128, allow_bool=False)
    if array.ndim != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions), got shape {array.shape}")
    return array


def _check_dtype(dtype: Any) -> None:
    # Refuse a bad dtype before the first block is read, with the same words as a block.
    if dtype is not None:
        try:
            empty = np.empty(0, dtype=dtype)
        except TypeError:
            return
        check.as_array(empty, "spectra", np.complex128, allow_bool=False)


def _raise_non_finite(values: npt.NDArray[np.complex128], first_row: int) -> None:
    finite = np.isfinite(values)
    if not finite.all():
        row, point = (int(i) for i in np.argwhere(~finite)[0])
        raise VexlumeValueError(
            f"spectra must be finite, but has {values[row, point].item()!r} at "
            f"realisation {first_row + row}, point {point}")
    raise VexlumeValueError(
        f"spectra in realisations {first_row} to {first_row + values.shape[0] - 1} are too "
        f"large: their squared moduli overflow float64")


def coherence_sums(spectra: Any, w: Grid | npt.ArrayLike) -> CoherenceSums:
    """The :class:`CoherenceSums` of `spectra` (or `spectra` itself, when it is sums
    already) on the checked grid `w`, holding at least 2 realisations."""
    w_array = check.as_grid(w)
    if isinstance(spectra, CoherenceSums):
        if spectra._points != w_array.shape[0]:
            raise VexlumeValueError(
                f"the sums have {spectra._points} points but w has {w_array.shape[0]}")
        spectra._need(2)
        return spectra
    shape = getattr(spectra, "shape", None)
    if shape is None:
        spectra = _as_rows(spectra)
        shape = spectra.shape
    if len(shape) != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions), got shape {tuple(shape)}")
    if int(shape[1]) != w_array.shape[0]:
        raise VexlumeValueError(
            f"spectra has {int(shape[1])} points per realisation but w has {w_array.shape[0]}")
    if int(shape[0]) < 2:
        raise VexlumeValueError(
            f"the coherence needs at least 2 realisations, got {int(shape[0])}")
    sums = CoherenceSums(w_array.shape[0])
    sums.add(spectra)
    return sums


_sums = coherence_sums   # the name the figures import


def coherence(spectra: Any, w: Grid | npt.ArrayLike) -> npt.NDArray[np.float64]:
    """The modulus of the first-order spectral coherence of an ensemble, per grid point.

    Over all distinct pairs of realisations ``i ≠ j``,

        |g₁₂(ω)| = |⟨E_i*(ω) E_j(ω)⟩_{i≠j}| / ⟨|E(ω)|²⟩,

    computed in one pass over the rows from the column sums ``S = Σ_i E_i`` and
    ``Q = Σ_i |E_i|²``: the pairs sum to ``Σ_{i≠j} E_i* E_j = |S|² − Q``, so

        |g₁₂(ω)| = ||S|² − Q| / ((N − 1)·Q),

    in O(N·P) time and O(P) memory instead of O(N²·P) pair by pair. It is 1 where every
    realisation has the same field, and falls towards 0 as their phases scatter.

    Nothing is subtracted for the vacuum: as in the literature, the coherence is that
    of the fields as given, so the shot noise they carry lowers it where the light is
    faint (coherent pulses with n photons per mode plus half a photon of vacuum give
    ``n / (n + 1/2)``). Independent realisations do not give exactly 0 but a statistical floor of
    order ``1/N`` (for random phases of equal modulus its mean is about
    ``2 / (e·(N − 1))``).

    Parameters
    ----------
    spectra : array_like, shape (N, P), or CoherenceSums
        Complex spectral fields, one realisation per row, N ≥ 2; any real or complex dtype
        that casts safely to complex128. Anything with ``shape``, ``dtype`` and row
        slicing that returns arrays (``numpy.memmap``, h5py and zarr datasets) is read in
        blocks of rows, each once, so an ensemble larger than memory streams through. Or
        the sums of an ensemble already reduced (:class:`CoherenceSums`, for example from
        :func:`vexlume.dask.coherence_sums`): the same bits as the ensemble itself.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s, checked as :func:`vexlume.measure` checks it.

    Returns
    -------
    ndarray of float64, shape (P,)
        ``|g₁₂|`` per grid point; NaN where every realisation is zero.

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        A bad grid, shape, dtype or a non-finite value (named by realisation and point).

    See Also
    --------
    mean_coherence : its average weighted by the mean spectrum.
    CoherenceSums : the mergeable sums behind it, for ensembles read in parts.

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 512, time_window=10e-12)
    >>> field = vexlume.pulse(grid, fwhm=200e-15, photons=1e6)
    >>> rng = np.random.default_rng(1)
    >>> same = np.tile(field, (100, 1))                          # identical pulses
    >>> round(vexlume.mean_coherence(same, grid), 12)
    1.0
    >>> scattered = field * np.exp(2j * np.pi * rng.random((100, 1)))  # random phase each
    >>> bool(vexlume.mean_coherence(scattered, grid) < 0.05)
    True
    """
    return coherence_sums(spectra, w).coherence()


def mean_coherence(spectra: Any, w: Grid | npt.ArrayLike) -> float:
    """The spectral coherence averaged over the grid, weighted by the mean spectrum.

    ``⟨|g₁₂|⟩ = Σ_k |g₁₂(ω_k)|·⟨|E(ω_k)|²⟩ / Σ_k ⟨|E(ω_k)|²⟩`` (points where every
    realisation is zero carry no weight): one figure for the coherence of the ensemble,
    dominated by where the light is. Computed in the same single pass as
    :func:`coherence`, which describes the arguments.

    Returns
    -------
    float
        Between 0 and 1 (up to rounding).
    """
    return coherence_sums(spectra, w).mean_coherence()
