"""The first-order spectral coherence |g₁₂(ω)| of an ensemble, in one pass over its rows."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt

from . import _validate as check
from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import Grid, grid_values

__all__ = ["CoherenceSums", "coherence", "mean_coherence"]

# Rows are read in blocks of about this many bytes (as complex128): small enough that the
# two reductions over a block find it in cache, large enough that NumPy's per-call cost
# stays small next to the arithmetic.
_BLOCK_BYTES = 1 << 20


class CoherenceSums:
    """Column sums of an ensemble of spectra, from which its coherence follows.

    Holds ``S = Σ_i E_i`` (complex), ``Q = Σ_i |E_i|²`` and the number of rows N, for
    every grid point. Sums of separate parts of an ensemble merge (:meth:`merge` or
    ``+``) into the sums of the whole, so the parts can be read in any order, by separate
    processes or as the chunks of a Dask array. Build one with :meth:`of` or
    ``CoherenceSums(points)`` and :meth:`add`, or from sums computed elsewhere with
    :meth:`from_sums`.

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
    >>> first, second = CoherenceSums.of(spectra[:400]), CoherenceSums.of(spectra[400:])
    >>> both = first + second
    >>> both.count, bool(np.allclose(both.coherence(), CoherenceSums.of(spectra).coherence()))
    (1000, True)
    """

    __slots__ = ("column_sum", "power_sum", "count")

    def __init__(self, points: int) -> None:
        self.column_sum: npt.NDArray[np.complex128] = np.zeros(points, np.complex128)
        self.power_sum: npt.NDArray[np.float64] = np.zeros(points, np.float64)
        self.count = 0

    @classmethod
    def of(cls, rows: Any, *, first_row: int = 0) -> CoherenceSums:
        """The sums of `rows`, shape (n, P): an array, or anything with ``shape``,
        ``dtype`` and row slicing (``numpy.memmap``, h5py and zarr datasets), read block
        by block. `first_row` only numbers the rows in error messages."""
        shape = getattr(rows, "shape", None)
        if shape is None or len(shape) != 2:
            rows = _as_rows(rows)
        sums = cls(int(rows.shape[1]))
        sums.add(rows, first_row=first_row)
        return sums

    def add(self, rows: Any, *, first_row: int = 0) -> None:
        """Add the rows of `rows` (shape (n, P)) to the sums, reading block by block.

        Each row is read once. Any real or complex dtype that casts safely to complex128
        is accepted; a non-finite value raises :class:`VexlumeValueError` naming its row
        (counted from `first_row`) and point, and leaves the sums as they were before the
        block that holds it.
        """
        shape = getattr(rows, "shape", None)
        if shape is None or len(shape) != 2:
            rows = _as_rows(rows)
            shape = rows.shape
        _check_dtype(getattr(rows, "dtype", None))
        count, points = int(shape[0]), int(shape[1])
        if points != self.column_sum.shape[0]:
            raise VexlumeValueError(
                f"spectra have {points} points per realisation but the sums have "
                f"{self.column_sum.shape[0]}")
        block = max(1, _BLOCK_BYTES // (16 * max(points, 1)))
        for start in range(0, count, block):
            stop = min(start + block, count)
            values = check.as_array(rows[start:stop], "spectra", np.complex128,
                                    allow_bool=False)
            if values.shape != (stop - start, points):
                raise VexlumeValueError(
                    f"spectra[{start}:{stop}] has shape {values.shape}, expected "
                    f"{(stop - start, points)}")
            column_sum = values.sum(axis=0)
            # Σ|E|² per column without a temporary: the real and imaginary parts of each
            # column are adjacent float64 columns of the same memory.
            parts = values.view(np.float64)
            squares = np.einsum("ij,ij->j", parts, parts)
            power_sum = squares[0::2] + squares[1::2]
            if not (np.isfinite(power_sum).all() and np.isfinite(column_sum).all()):
                _raise_non_finite(values, first_row + start)
            self.column_sum += column_sum
            self.power_sum += power_sum
            self.count += stop - start

    def merge(self, other: CoherenceSums) -> CoherenceSums:
        """The sums of both parts together, as new sums (neither part changes)."""
        if not isinstance(other, CoherenceSums):
            raise VexlumeTypeError(
                f"can only merge CoherenceSums, got {type(other).__name__}")
        if other.column_sum.shape != self.column_sum.shape:
            raise VexlumeValueError(
                f"cannot merge sums over {self.column_sum.shape[0]} and "
                f"{other.column_sum.shape[0]} points")
        merged = CoherenceSums(self.column_sum.shape[0])
        merged.column_sum = self.column_sum + other.column_sum
        merged.power_sum = self.power_sum + other.power_sum
        merged.count = self.count + other.count
        return merged

    def __add__(self, other: CoherenceSums) -> CoherenceSums:
        if not isinstance(other, CoherenceSums):
            return NotImplemented
        return self.merge(other)

    def __repr__(self) -> str:
        return f"CoherenceSums({self.count} realisations, {self.column_sum.shape[0]} points)"

    def __reduce__(self) -> tuple[Any, ...]:
        return (CoherenceSums.from_sums, (self.column_sum, self.power_sum, self.count))

    @classmethod
    def from_sums(cls, column_sum: npt.ArrayLike, power_sum: npt.ArrayLike,
                  count: int) -> CoherenceSums:
        """Sums computed elsewhere (for example by a Dask reduction): ``S``, ``Q`` and N.

        Raises
        ------
        VexlumeValueError
            Sums of different lengths, a negative power sum or count.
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
        sums = cls(column.shape[0])
        sums.column_sum = column.copy()
        sums.power_sum = power.copy()
        sums.count = rows
        return sums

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
        total = float(self.power_sum.sum())
        if not total > 0:
            raise VexlumeValueError("every realisation is zero: the coherence is undefined")
        lit = self.power_sum > 0
        return float(np.sum(values[lit] * self.power_sum[lit]) / total)

    def _need(self, rows: int) -> None:
        if self.count < rows:
            raise VexlumeValueError(
                f"the coherence needs at least 2 realisations, got {self.count}" if rows == 2
                else "no realisations have been added")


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


def _sums(spectra: Any, w: Any) -> CoherenceSums:
    w_array = check.as_array(grid_values(w), "w", np.float64, allow_bool=False)
    check.check_grid(w_array)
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
    spectra : array_like, shape (N, P)
        Complex spectral fields, one realisation per row, N ≥ 2; any real or complex dtype
        that casts safely to complex128. Anything with ``shape``, ``dtype`` and row
        slicing that returns arrays (``numpy.memmap``, h5py and zarr datasets) is read in
        blocks of rows, each once, so an ensemble larger than memory streams through.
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
    return _sums(spectra, w).coherence()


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
    return _sums(spectra, w).mean_coherence()
