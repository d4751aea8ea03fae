"""Noise spectra, homodyne detection and squeezed modes of an ensemble.

The realisations are truncated-Wigner samples of a field: every row is the mean field plus
a sampled vacuum (and whatever the light did to it). Three reductions of one pass each:

* :func:`noise_spectrum`: per grid bin the photon number, its Fano factor and relative
  intensity noise, and the quadrature noise in phase with and in quadrature to the bin's
  mean field;
* :func:`homodyne`: the quadrature noise of one mode (a local oscillator's spectrum)
  against the local oscillator's phase;
* :func:`squeezing_modes`: the modes whose quadratures are the most squeezed, from the
  quadrature covariance over a band, with variances measured on realisations the modes
  were not found on.

Conventions (shared by the three):

* photon-normalised amplitude of bin k: ``a_k = A_k·sqrt(dw/(ħ|ω_k|))``, so vacuum has
  ``E|a_k|² = 1/2``; only ``dw/|ω|`` enters, so a grid scaled by any factor gives the same
  figures;
* a mode ``lo`` is photon-normalised like the field, ``f ∝ lo_k·sqrt(dw/(ħ|ω_k|))`` with
  ``‖f‖ = 1``; its amplitude is ``b = Σ_k conj(f_k)·a_k`` and its quadrature at phase θ is
  ``X_θ = Re(e^{−iθ}(b − ⟨b⟩))``, θ = 0 in phase with ``lo``;
* quadrature variances are relative to vacuum, ``4·Var(X_θ)``: 1 for vacuum and coherent
  light, below 1 squeezed; in dB ``10·log₁₀``;
* photon statistics are normally ordered: the sampled vacuum adds ``κ/4`` to the variance of
  ``|a_k|²`` (κ = 1 for the Gaussian vacuum, 0 for the phase-only one), which is removed.

Every sum is mergeable and kept over the aligned tree of :mod:`._sources`, so any chunking
of the rows (blocks of a store, separate calls, Dask tasks) gives the same bits.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

from . import _engine
from . import _request as check
from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import HBAR, SPEED_OF_LIGHT, Grid, grid_values
from ._physics import power_kurtosis
from ._sources import BLOCK_BYTES, AlignedSum, AlignedTree, row_blocks

if TYPE_CHECKING:
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["noise_spectrum", "homodyne", "squeezing_modes", "NoiseSpectrum", "Homodyne",
           "SqueezingModes"]

FloatArray = npt.NDArray[np.float64]
ComplexArray = npt.NDArray[np.complex128]

#: Realisations whose mean is the reference the fluctuations are summed about when no
#: mean field is given (any reference near the mean keeps the power sums well conditioned).
REFERENCE_ROWS = 1024

#: Rows of one leaf of the band's covariance: its Gram matrix is one BLAS call.
LEAF_ROWS = 1024

#: A bin has light (the default band of :func:`squeezing_modes`) when its mean field holds at
#: least this fraction of the photons of the brightest bin.
LIGHT_FRACTION = 1e-3

#: Phases of :func:`homodyne` by default: this many over [0, π).
DEFAULT_PHASES = 180

#: A bin's Fano factor is reported where its photon number exceeds this many standard errors.
RESOLVED_PHOTONS = 5.0

#: Photon numbers below this (times 1 + the bin's photons) are not told apart from none.
DARK_PHOTONS = 1e-9

#: Bytes of the per-bin terms of one block of rows summed here (rows outside whole nodes).
_TERM_BYTES = 4 << 20

#: Rows of the aligned nodes whose per-bin sums are computed natively in one pass.
NODE_ROWS = 256


# --- arguments ----------------------------------------------------------------------------

@dataclass(frozen=True)
class _Grid:
    """The checked grid and the photon normalisation ``sqrt(dw/(ħ|ω|))`` of every bin."""

    w: FloatArray
    scale: FloatArray

    @classmethod
    def of(cls, w: Any) -> _Grid:
        values = check.as_grid(grid_values(w))
        dw = float(values[1] - values[0])
        # dw/|ω| first: a grid scaled by any factor gives the same ratio
        scale = np.sqrt((dw / np.abs(values)) / HBAR)
        return cls(values, scale)

    @property
    def points(self) -> int:
        return int(self.w.shape[0])


@dataclass(frozen=True)
class _Ensemble:
    """`data` read by :func:`row_blocks` (an array or a store) and its shape."""

    data: Any
    realisations: int
    points: int


def _ensemble(spectra: Any, grid: _Grid, least: int = 2) -> _Ensemble:
    if _is_dask(spectra):
        raise VexlumeTypeError(
            "spectra is a Dask array: use the functions of the same name in vexlume.dask")
    shape = getattr(spectra, "shape", None)
    if shape is None or getattr(spectra, "dtype", None) is None:
        spectra = check.as_array(spectra, "spectra", np.complex128, allow_bool=False)
        shape = spectra.shape
    try:
        dtype = np.dtype(spectra.dtype)
    except TypeError:
        spectra = check.as_array(spectra, "spectra", np.complex128, allow_bool=False)
        shape, dtype = spectra.shape, spectra.dtype
    check.as_array(np.zeros(0, dtype), "spectra", np.complex128, allow_bool=False)
    shape = tuple(int(extent) for extent in shape)
    if len(shape) != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions), got shape {shape}")
    if shape[1] != grid.points:
        raise VexlumeValueError(
            f"spectra has {shape[1]} points per realisation but w has {grid.points}")
    if shape[0] < least:
        raise VexlumeValueError(
            f"spectra must hold at least {least} realisations, got {shape[0]}")
    return _Ensemble(spectra, shape[0], shape[1])


def _is_dask(value: Any) -> bool:
    return type(value).__module__.startswith("dask.") and hasattr(value, "chunks")


def _mean_field(mean_field: Any, grid: _Grid) -> ComplexArray | None:
    """The photon-normalised mean field, or None to estimate it."""
    if mean_field is None:
        return None
    field = check.as_mean_field(mean_field, grid.points)
    normalised: ComplexArray = np.asarray(field * grid.scale, np.complex128)
    return normalised


def _first_row(value: Any) -> int:
    row = check.as_integer(value, "first_row")
    if row < 0:
        raise VexlumeValueError(f"first_row must be a non-negative integer, got {row}")
    return row


def _blocks(ensemble: _Ensemble, first_row: int, rows: int
            ) -> Iterator[tuple[int, ComplexArray]]:
    for start, block in row_blocks(ensemble.data, ensemble.points, first_row=first_row,
                                   rows=rows):
        yield start, block


def _check_block(block: ComplexArray, start: int) -> None:
    check.check_finite(block, "spectra",
                       lambda where: f"realisation {start + where[0]}, point {where[1]}")


def _reference_of(rows: ComplexArray, grid: _Grid) -> ComplexArray:
    """The photon-normalised mean of the first realisations: the point the fluctuations
    are summed about when no mean field is given. Any value near the mean serves; this one
    is the same for every chunking because it is computed from the same rows the same way."""
    block = np.ascontiguousarray(rows, np.complex128)
    _check_block(block, 0)
    reference: ComplexArray = block.mean(axis=0) * grid.scale
    return reference


def _reference(ensemble: _Ensemble, grid: _Grid, mean: ComplexArray | None) -> ComplexArray:
    if mean is not None:
        return mean
    rows = min(REFERENCE_ROWS, ensemble.realisations)
    return _reference_of(np.asarray(ensemble.data[:rows]), grid)


# --- moments: raw power sums about a reference, and central moments from them -------------

#: The orders (i, j) of the bivariate sums ``Σ p^i s^j`` kept per bin, ``i + j ≤ 4``.
_ORDERS = ((1, 0), (0, 1), (2, 0), (1, 1), (0, 2), (3, 0), (2, 1), (1, 2), (0, 3),
           (4, 0), (3, 1), (2, 2), (1, 3), (0, 4))
_INDEX = {order: index for index, order in enumerate(_ORDERS)}
_TERMS = len(_ORDERS) + 4      # and Σ u^k, k = 1 … 4, for the photon number


def _bivariate(sums: npt.NDArray[Any], count: int) -> dict[tuple[int, int], npt.NDArray[Any]]:
    """``Σ p^i s^j`` by order, ``(0, 0)`` being the count."""
    table = {order: sums[index] for order, index in _INDEX.items()}
    table[(0, 0)] = np.full_like(sums[0], count)
    return table


def _shift_bivariate(table: dict[tuple[int, int], npt.NDArray[Any]], dp: Any, ds: Any
                     ) -> dict[tuple[int, int], npt.NDArray[Any]]:
    """``Σ (p + dp)^i (s + ds)^j`` from ``Σ p^k s^l`` (binomial theorem)."""
    shifted = {}
    for i, j in ((0, 0),) + _ORDERS:
        total = np.zeros_like(table[(0, 0)])
        for k in range(i + 1):
            for l in range(j + 1):
                total = total + (math.comb(i, k) * math.comb(j, l) * dp ** (i - k)
                                 * ds ** (j - l) * table[(k, l)])
        shifted[(i, j)] = total
    return shifted


def _shift_powers(powers: Sequence[npt.NDArray[Any]], shift: Any) -> list[npt.NDArray[Any]]:
    """``Σ (u + shift)^p`` for p = 0 … 4 from ``Σ u^k`` (``powers[0]`` the count)."""
    return [sum((math.comb(p, k) * shift ** (p - k) * powers[k] for k in range(p + 1)),
                np.zeros_like(powers[0])) for p in range(5)]


def _projected(table: dict[tuple[int, int], npt.NDArray[Any]], cos: Any, sin: Any,
               order: int) -> npt.NDArray[Any]:
    """``Σ (cos·p + sin·s)^order`` from the bivariate sums."""
    return sum((math.comb(order, i) * cos ** i * sin ** (order - i) * table[(i, order - i)]
                for i in range(order + 1)), np.zeros_like(table[(0, 0)]))


@dataclass(frozen=True)
class _Variance:
    """A quadrature's variance relative to vacuum and its standard error."""

    value: npt.NDArray[Any]
    error: npt.NDArray[Any]


def _quadrature_variance(central: dict[tuple[int, int], npt.NDArray[Any]], count: int,
                         estimated: bool, cos: Any, sin: Any) -> _Variance:
    """``4·Var(cos·p + sin·s)`` from central sums, with the standard error
    ``4·sqrt((m₄ − m₂²)/n)`` of a sample variance."""
    second = _projected(central, cos, sin, 2)
    fourth = _projected(central, cos, sin, 4)
    m2, m4 = second / count, fourth / count
    variance = second / (count - 1 if estimated else count)
    error = np.sqrt(np.maximum(m4 - m2 ** 2, 0.0) / count)
    return _Variance(4 * variance, 4 * error)


# --- per-bin sums ---------------------------------------------------------------------------

def _bin_terms(block: ComplexArray, scale: FloatArray, reference: ComplexArray
               ) -> FloatArray:
    """The terms summed per row and bin, shape (n, T, P): ``p^i s^j`` for the orders of
    :data:`_ORDERS` with ``p + is = a − r`` (photon-normalised, about the reference r), then
    ``u, u², u³, u⁴`` with ``u = |a|² − |r|²``. Real arithmetic only, element by element,
    so a value does not depend on where its row sits in a block."""
    rows, points = block.shape
    out = np.empty((rows, _TERMS, points))
    p, s = out[:, 0], out[:, 1]
    np.multiply(block.real, scale, out=p)
    p -= reference.real
    np.multiply(block.imag, scale, out=s)
    s -= reference.imag
    pp, ps, ss = out[:, 2], out[:, 3], out[:, 4]
    np.multiply(p, p, out=pp)
    np.multiply(p, s, out=ps)
    np.multiply(s, s, out=ss)
    np.multiply(pp, p, out=out[:, 5])
    np.multiply(pp, s, out=out[:, 6])
    np.multiply(ss, p, out=out[:, 7])
    np.multiply(ss, s, out=out[:, 8])
    np.multiply(pp, pp, out=out[:, 9])
    np.multiply(pp, ps, out=out[:, 10])
    np.multiply(pp, ss, out=out[:, 11])
    np.multiply(ss, ps, out=out[:, 12])
    np.multiply(ss, ss, out=out[:, 13])
    u, u2 = out[:, 14], out[:, 15]
    # u = |r + d|² − |r|² = p² + s² + 2(r_p p + r_s s)
    np.multiply(p, 2 * reference.real, out=u)
    np.multiply(s, 2 * reference.imag, out=u2)
    u += u2
    u += pp
    u += ss
    np.multiply(u, u, out=u2)
    np.multiply(u2, u, out=out[:, 16])
    np.multiply(u2, u2, out=out[:, 17])
    return out


class _BinSums:
    """Power sums per bin of an ensemble's photon-normalised fluctuations, mergeable."""

    __slots__ = ("reference", "sums")

    def __init__(self, reference: ComplexArray, sums: AlignedSum | None = None) -> None:
        self.reference = reference
        self.sums = sums if sums is not None else AlignedSum()

    @property
    def count(self) -> int:
        return self.sums.rows

    def add(self, first_row: int, block: ComplexArray, scale: FloatArray) -> None:
        """Add the rows ``first_row ..`` of `block`: the whole aligned nodes of
        :data:`NODE_ROWS` rows among them summed natively in one pass, the rows before and
        after them term by term here (the same terms and the same pairwise order)."""
        count = block.shape[0]
        if count == 0:
            return
        head = min(count, -first_row % NODE_ROWS)
        whole = (count - head) // NODE_ROWS * NODE_ROWS
        nodes: list[tuple[int, int, tuple[np.ndarray, ...]]] = []
        finite = True
        for offset in range(0, head, _bin_rows(block.shape[1])):
            part = block[offset:min(head, offset + _bin_rows(block.shape[1]))]
            finite &= self._term_nodes(first_row + offset, part, scale, nodes)
        if whole:
            sums = _engine.bin_power_sums(
                np.ascontiguousarray(block[head:head + whole]),
                np.ascontiguousarray(scale, np.float64),
                np.ascontiguousarray(self.reference, np.complex128))
            sums = sums.reshape(whole // NODE_ROWS, _TERMS, block.shape[1])
            with np.errstate(all="ignore"):
                finite &= bool(np.isfinite(np.sum(sums[:, -1])))
            start = first_row + head
            nodes.extend((start + k * NODE_ROWS, NODE_ROWS, (sums[k],))
                         for k in range(sums.shape[0]))
        for offset in range(head + whole, count, _bin_rows(block.shape[1])):
            part = block[offset:offset + _bin_rows(block.shape[1])]
            finite &= self._term_nodes(first_row + offset, part, scale, nodes)
        if not finite:
            _check_block(block, first_row)
            raise VexlumeValueError(
                f"spectra in realisations {first_row} to {first_row + count - 1} "
                f"are too large: their fourth powers overflow float64")
        for start, size, value in nodes:
            self.sums.tree.push(start, size, value)

    def _term_nodes(self, first_row: int, block: ComplexArray, scale: FloatArray,
                    nodes: list[tuple[int, int, tuple[np.ndarray, ...]]]) -> bool:
        """Sum the rows of `block` (fewer than a node's) term by term into aligned nodes,
        appended to `nodes`; whether their fourth powers are finite."""
        terms = _bin_terms(block, scale, self.reference)
        with np.errstate(all="ignore"):
            finite = bool(np.isfinite(np.sum(terms[:, -1])))
        part = AlignedSum()
        part.add(first_row, terms)
        nodes.extend((node.start, node.size, node.value) for node in part.tree.nodes)
        return finite

    def merge(self, other: _BinSums) -> _BinSums:
        if np.array_equal(self.reference, other.reference) and (
                other.sums.start is None or self.sums.start is None
                or other.sums.start == self.sums.start + self.sums.rows):
            return _BinSums(self.reference, self.sums.merge(other.sums))
        # Different references, or rows that do not follow: the totals, moved to this
        # reference (equal to the whole up to rounding).
        mine, theirs = self.total(), other.shifted_total(self.reference)
        start = self.sums.start or 0
        nodes = np.array([(start, self.count), (start + self.count, other.count)], np.int64)
        return _BinSums(self.reference, AlignedSum.from_nodes(nodes, np.stack([mine, theirs])))

    def total(self) -> FloatArray:
        total = self.sums.total()
        if total is None:
            return np.zeros((_TERMS, self.reference.shape[0]))
        return total[0]

    def shifted_total(self, reference: ComplexArray) -> FloatArray:
        """The sums about another reference."""
        sums = self.total()
        count = self.count
        dp = self.reference.real - reference.real
        ds = self.reference.imag - reference.imag
        table = _shift_bivariate(_bivariate(sums, count), dp, ds)
        powers = [np.full_like(sums[0], count)] + [sums[14 + k] for k in range(4)]
        du = np.abs(self.reference) ** 2 - np.abs(reference) ** 2
        shifted = _shift_powers(powers, du)
        return np.stack([table[order] for order in _ORDERS] + shifted[1:])


def _bin_rows(points: int) -> int:
    rows = 1
    while rows < 256 and 2 * rows * _TERMS * points * 8 <= _TERM_BYTES:
        rows *= 2
    return rows


def _node_block_rows(points: int) -> int:
    """Rows read at a time by :func:`noise_spectrum`: whole nodes, about
    :data:`BLOCK_BYTES` of complex128."""
    return NODE_ROWS * max(1, BLOCK_BYTES // (16 * points * NODE_ROWS))


def _bin_sums(ensemble: _Ensemble, grid: _Grid, reference: ComplexArray,
              first_row: int) -> _BinSums:
    """The sums of every block, in row order; the nodes of a block are summed on the
    native worker threads, and the aligned tree makes any blocking the bits of one
    sequential pass."""
    sums = _BinSums(reference)
    for start, block in _blocks(ensemble, first_row, _node_block_rows(ensemble.points)):
        sums.add(start, block, grid.scale)
    return sums


# --- noise_spectrum -------------------------------------------------------------------------

class NoiseSpectrum:
    """The noise of every grid bin of an ensemble, next to its quantum reference.

    Returned by :func:`noise_spectrum`, which describes the conventions. Arrays of shape (P,),
    one value per grid bin:

    Attributes
    ----------
    w : ndarray
        The angular-frequency grid, rad/s.
    wavelength : ndarray
        ``2πc/|ω|`` in metres, for plotting.
    photons, photons_se : ndarray
        Mean photon number ``⟨n_k⟩ = ⟨|a_k|²⟩ − 1/2`` and its standard error.
    fano, fano_se : ndarray
        Normally ordered Fano factor ``(Var|a_k|² − κ/4)/⟨n_k⟩`` (1 for coherent light at any
        photon number) and its standard error; NaN where the photon number is below
        :data:`RESOLVED_PHOTONS` of its standard errors (or below :data:`DARK_PHOTONS`).
    amplitude, amplitude_se, phase, phase_se : ndarray
        Quadrature variances relative to vacuum, in phase with (amplitude) and in
        quadrature to (phase) each bin's mean field, and their standard errors.
    rin, rin_se, rin_limit : ndarray
        Relative intensity noise ``sqrt(Var n_k)/⟨n_k⟩`` (normally ordered; 0 where that
        variance comes out negative, with the RIN one standard error allows as its error),
        its standard error, and its shot-noise limit ``1/sqrt(⟨n_k⟩)``; NaN where the photon number is
        not resolved (``rin_limit`` where it is not positive).
    mean_field : ndarray of complex
        The mean field in the units of the spectra (given or estimated).
    realisations : int
    vacuum : str
        The kind of vacuum the realisations carry.
    mean_field_given : bool
    """

    def __init__(self, sums: _BinSums, grid: _Grid, vacuum: str,
                 mean: ComplexArray | None) -> None:
        self._sums = sums
        self._grid = grid
        self._given = mean
        self.vacuum = vacuum
        self.w = grid.w
        count = sums.count
        self.realisations = count
        estimated = mean is None
        totals = sums.total()
        raw = _bivariate(totals, count)
        if estimated:
            offset_p, offset_s = totals[0] / count, totals[1] / count
            central = _shift_bivariate(raw, -offset_p, -offset_s)
            normalised_mean = sums.reference + (offset_p + 1j * offset_s)
        else:
            assert mean is not None
            central = raw
            normalised_mean = mean
        self.mean_field: ComplexArray = normalised_mean / grid.scale
        direction = np.angle(normalised_mean)
        cos, sin = np.cos(direction), np.sin(direction)
        amplitude = _quadrature_variance(central, count, estimated, cos, sin)
        phase = _quadrature_variance(central, count, estimated, -sin, cos)
        self.amplitude, self.amplitude_se = amplitude.value, amplitude.error
        self.phase, self.phase_se = phase.value, phase.error
        self._photon_statistics(totals, count)

    def _photon_statistics(self, totals: FloatArray, count: int) -> None:
        reference_power = np.abs(self._sums.reference) ** 2
        mean_u = totals[14] / count
        powers = [np.full_like(mean_u, count)] + [totals[14 + k] for k in range(4)]
        central = _shift_powers(powers, -mean_u)
        m2, m3, m4 = central[2] / count, central[3] / count, central[4] / count
        photons = reference_power + mean_u - 0.5
        # one realisation (with a given mean field) has quadratures but no photon variance
        variance = (central[2] / (count - 1) if count > 1 else np.full_like(m2, np.nan)) \
            - power_kurtosis(self.vacuum) / 4
        m2 = np.maximum(m2, 0.0)
        photons_se = np.sqrt(m2 / count)
        # A bin without light can show a photon number of order 1e-14 from how precisely
        # the sampled vacuum holds its half photon, with no spread to compare it with
        # (fixed-modulus vacuum): such bins count as dark.
        floor = DARK_PHOTONS * (reference_power + 1)
        with np.errstate(divide="ignore", invalid="ignore"):
            fano = variance / photons
            fano_se = np.sqrt(np.maximum(
                (m4 - m2 ** 2) - 2 * fano * m3 + fano ** 2 * m2, 0.0) / count) / photons
            resolved = photons > np.maximum(RESOLVED_PHOTONS * photons_se, floor)
            self.rin_limit = np.where(photons > 0, 1 / np.sqrt(np.abs(photons)), np.nan)
            rin = np.sqrt(np.maximum(variance, 0.0)) / photons
            # where the corrected variance is not positive the RIN is 0 and its error the
            # RIN that one standard error of the variance allows
            rin_se = np.where(fano > 0, self.rin_limit * fano_se / (2 * np.sqrt(np.abs(fano))),
                              np.sqrt(np.abs(fano_se / photons)))
        self.photons, self.photons_se = photons, photons_se
        self.fano = np.where(resolved, fano, np.nan)
        self.fano_se = np.where(resolved, fano_se, np.nan)
        self.rin = np.where(resolved, rin, np.nan)
        self.rin_se = np.where(resolved, rin_se, np.nan)

    @property
    def wavelength(self) -> FloatArray:
        wavelength: FloatArray = 2 * math.pi * SPEED_OF_LIGHT / np.abs(self.w)
        return wavelength

    @property
    def mean_field_given(self) -> bool:
        return self._given is not None

    def merge(self, other: NoiseSpectrum) -> NoiseSpectrum:
        """The noise spectrum of both ensembles together (this one's rows first).

        Parts computed with ``first_row`` numbering their rows in one ensemble, and with
        a given mean field, merge into the bits of one call on the whole; otherwise into
        the same figures up to rounding.
        """
        if not isinstance(other, NoiseSpectrum):
            raise VexlumeTypeError(
                f"other must be a NoiseSpectrum, got {type(other).__name__}")
        if not np.array_equal(self.w, other.w):
            raise VexlumeValueError("other was computed on a different grid w")
        if self.vacuum != other.vacuum:
            raise VexlumeValueError(
                f"other was computed for the {other.vacuum!r} vacuum, this one for "
                f"{self.vacuum!r}")
        mine, theirs = self._given, other._given
        if (mine is None) != (theirs is None) or (
                mine is not None and theirs is not None and not np.array_equal(mine, theirs)):
            raise VexlumeValueError(
                "other was computed with a different mean_field (both must give the same "
                "one, or both estimate it)")
        return NoiseSpectrum(self._sums.merge(other._sums), self._grid, self.vacuum,
                             self._given)

    def __repr__(self) -> str:
        lit = np.isfinite(self.fano)
        return (f"NoiseSpectrum({self.realisations} realisations, {self.w.shape[0]} bins, "
                f"{int(lit.sum())} with resolved light, vacuum={self.vacuum!r})")

    def plot(self, *, ax: Sequence[Axes] | None = None,
             wavelength_range: tuple[float, float] | None = None) -> Figure:
        """RIN against wavelength with its shot-noise line, and the Fano factor with the
        amplitude and phase noise in dB relative to vacuum, with error bands.

        Needs matplotlib. Only bins with resolved light are drawn.
        """
        return _plot_noise_spectrum(self, ax=ax, wavelength_range=wavelength_range)


def noise_spectrum(spectra: Any, w: Grid | npt.ArrayLike, *,
                   vacuum: Literal["phase", "gaussian"] = "phase",
                   mean_field: npt.ArrayLike | None = None,
                   first_row: int = 0) -> NoiseSpectrum:
    """The photon statistics and quadrature noise of every grid bin, in one pass.

    Every bin k of a realisation is read as the photon-normalised amplitude
    ``a_k = A_k·sqrt(dw/(ħ|ω_k|))`` (vacuum: ``E|a_k|² = 1/2``). Per bin:

    * the mean photon number ``⟨n_k⟩ = ⟨|a_k|²⟩ − 1/2``;
    * the normally ordered photon-number variance ``Var|a_k|² − κ/4``, where the sampled
      vacuum's own fluctuation ``κ/4`` is removed (κ = 1 for ``vacuum="gaussian"``, 0 for
      ``"phase"``); from it the Fano factor and the RIN. Coherent light gives a Fano factor
      of 1 at every photon number, also well below one photon per bin. Naming the wrong
      vacuum shifts the Fano factor by ``±1/(4⟨n_k⟩)`` (large in faint bins) and the RIN
      accordingly; the quadrature figures do not depend on it;
    * the quadrature variances relative to vacuum, ``4·Var(X)``, of the quadrature in phase
      with the bin's mean field (amplitude noise) and in quadrature to it (phase noise): 1
      for coherent light, below 1 where the bin is squeezed. Where a bin holds no mean field
      its reference phase is that of the noise of its estimated mean.

    Standard errors come from the sample's own fourth moments (delta method), not from a
    Gaussian model, so they hold for the phase-only vacuum and for non-Gaussian excess noise.

    Parameters
    ----------
    spectra : array_like, shape (N, P)
        The ensemble, one realisation per row, N ≥ 2, in the units of :func:`measure`
        (``Σ|A_k|² dw`` in joules). Arrays are read where they lie; memmaps, zarr arrays
        and h5py datasets are read in blocks of rows, once. For a Dask array use
        :func:`vexlume.dask.noise_spectrum`.
    w : Grid or array_like, shape (P,)
        The uniform angular-frequency grid; any unit works (only ``dw/|ω|`` enters).
    vacuum : {"phase", "gaussian"}, default "phase"
        The kind of vacuum the realisations carry, as for :func:`measure`.
    mean_field : array_like, shape (P,), optional
        The field the ensemble scatters around (units of `spectra`). Given, the quadrature
        fluctuations are taken about it (variances divide by N) and its phase is each
        bin's reference; None estimates it as the sample mean (variances divide by N − 1).
    first_row : int, default 0
        The global number of the first row: parts of one ensemble computed with their
        own first rows (and a given mean field) merge with :meth:`NoiseSpectrum.merge`
        into the bits of one call on the whole.

    Returns
    -------
    NoiseSpectrum

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        A bad grid, shape, dtype, mean field or a non-finite value (named by realisation
        and point).

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 256, time_window=10e-12)
    >>> field = vexlume.pulse(grid, fwhm=300e-15, photons=1e6)
    >>> spectra = vexlume.coherent_ensemble(field, grid, 4000, seed=1, progress=False)
    >>> result = vexlume.noise_spectrum(spectra, grid)
    >>> bright = result.photons > 1000
    >>> bool(np.all(np.abs(result.fano[bright] - 1) < 6 * result.fano_se[bright]))
    True
    """
    grid = _Grid.of(w)
    kind = check.check_vacuum(vacuum)
    mean = _mean_field(mean_field, grid)
    row = _first_row(first_row)
    ensemble = _ensemble(spectra, grid, 2 if mean is None else 1)
    reference = _reference(ensemble, grid, mean)
    return NoiseSpectrum(_bin_sums(ensemble, grid, reference, row), grid, kind, mean)


# --- homodyne -----------------------------------------------------------------------------

@dataclass(frozen=True)
class _Mode:
    """A local oscillator: the unit photon-normalised mode ``f``, and per bin of its support
    the weight ``g_k = conj(f_k)·sqrt(dw/(ħ|ω_k|))`` that takes a row straight to
    ``b = Σ g_k A_k``."""

    lo: ComplexArray
    f: ComplexArray
    support: npt.NDArray[np.intp] | slice
    weight: ComplexArray

    @classmethod
    def of(cls, lo: Any, grid: _Grid) -> _Mode:
        values = check.as_array(lo, "lo", np.complex128, allow_bool=False)
        if values.ndim != 1:
            raise VexlumeValueError(
                f"lo must be one spectrum (1 dimension), got shape {values.shape}")
        check.check_points(values, "lo", "spectrum", grid.points)
        check.check_finite(values, "lo", lambda where: f"point {where[0]}")
        shape = values * grid.scale
        norm = float(np.sqrt(np.sum(np.abs(shape) ** 2)))
        if not norm > 0:
            raise VexlumeValueError("lo is zero at every grid point: it defines no mode")
        if not math.isfinite(norm):
            raise VexlumeValueError("lo is too large: its norm overflows float64")
        f: ComplexArray = np.asarray(shape / norm, np.complex128)
        lit = np.flatnonzero(f)
        support: npt.NDArray[np.intp] | slice = (
            slice(int(lit[0]), int(lit[-1]) + 1) if lit[-1] - lit[0] + 1 == lit.size else lit)
        weight: ComplexArray = np.ascontiguousarray(np.conj(f[support]) * grid.scale[support])
        return cls(values.copy(), f, support, weight)

    def project(self, block: ComplexArray, reference: complex) -> tuple[FloatArray, FloatArray]:
        """``Re`` and ``Im`` of ``b − b_ref`` for every row, in real arithmetic (a row's value
        does not depend on its block)."""
        real, imag = block.real[:, self.support], block.imag[:, self.support]
        wr, wi = self.weight.real, self.weight.imag
        x = np.sum(real * wr - imag * wi, axis=1) - reference.real
        y = np.sum(imag * wr + real * wi, axis=1) - reference.imag
        return x, y


def _pair_terms(x: FloatArray, y: FloatArray) -> FloatArray:
    """``x^i y^j`` for the orders of :data:`_ORDERS`, shape (n, 14)."""
    terms = np.empty((x.shape[0], len(_ORDERS)))
    powers_x = [np.ones_like(x), x, x * x, x * x * x, (x * x) * (x * x)]
    powers_y = [np.ones_like(y), y, y * y, y * y * y, (y * y) * (y * y)]
    for index, (i, j) in enumerate(_ORDERS):
        terms[:, index] = powers_x[i] * powers_y[j]
    return terms


class _ModeSums:
    """Power sums of one mode's quadratures ``(x, y) = b − b_ref``, mergeable."""

    __slots__ = ("reference", "sums")

    def __init__(self, reference: complex, sums: AlignedSum | None = None) -> None:
        self.reference = reference
        self.sums = sums if sums is not None else AlignedSum()

    @property
    def count(self) -> int:
        return self.sums.rows

    def add(self, first_row: int, block: ComplexArray, mode: _Mode) -> None:
        if block.shape[0] == 0:
            return
        _check_block(block, first_row)
        x, y = mode.project(block, self.reference)
        self.sums.add(first_row, _pair_terms(x, y))

    def merge(self, other: _ModeSums) -> _ModeSums:
        if self.reference == other.reference and (
                other.sums.start is None or self.sums.start is None
                or other.sums.start == self.sums.start + self.sums.rows):
            return _ModeSums(self.reference, self.sums.merge(other.sums))
        shift = other.reference - self.reference
        table = _shift_bivariate(_bivariate(other.total(), other.count),
                                 np.float64(shift.real), np.float64(shift.imag))
        theirs = np.stack([table[order] for order in _ORDERS])
        start = self.sums.start or 0
        nodes = np.array([(start, self.count), (start + self.count, other.count)], np.int64)
        return _ModeSums(self.reference,
                         AlignedSum.from_nodes(nodes, np.stack([self.total(), theirs])))

    def total(self) -> FloatArray:
        total = self.sums.total()
        return np.zeros(len(_ORDERS)) if total is None else total[0]


def _phases(phases: Any) -> FloatArray:
    if phases is None:
        return np.arange(DEFAULT_PHASES, dtype=np.float64) * (math.pi / DEFAULT_PHASES)
    values = check.as_array(phases, "phases", np.float64, allow_bool=False)
    if values.ndim == 0:
        values = values.reshape(1)
    if values.ndim != 1 or values.size == 0:
        raise VexlumeValueError(
            f"phases must be one or more angles in radians (1 dimension), got shape "
            f"{values.shape}")
    check.check_finite(values, "phases", lambda where: f"phases[{where[0]}]")
    return values


def _db(value: Any) -> Any:
    with np.errstate(divide="ignore", invalid="ignore"):
        return 10 * np.log10(value)


class Homodyne:
    """The quadrature noise of one mode against the local oscillator's phase.

    Returned by :func:`homodyne`, which gives the conventions.

    Attributes
    ----------
    phases : ndarray
        The local oscillator phases θ, radians.
    variance, variance_se : ndarray
        ``4·Var(X_θ)`` relative to vacuum at every phase, and its standard error.
    minimum, minimum_se, maximum, maximum_se : float
        The smallest and largest variance over all phases (the eigenvalues of the
        quadratures' 2×2 covariance, not a search over `phases`), with the standard error
        of the variance at their phases.
    squeezing_db, antisqueezing_db : float
        ``10·log₁₀`` of `minimum` and `maximum`: negative where the mode is squeezed.
    best_phase : float
        The phase of the minimum, in [0, π).
    photons : float
        The mean photon number in the mode, ``⟨|b|²⟩ − 1/2``.
    lo : ndarray of complex
        The local oscillator as given.
    realisations : int
    """

    def __init__(self, sums: _ModeSums, mode: _Mode, phases: FloatArray,
                 mean: complex | None, grid: _Grid) -> None:
        self._sums, self._mode, self._mean, self._grid = sums, mode, mean, grid
        self.lo = mode.lo
        self.phases = phases
        count = sums.count
        self.realisations = count
        estimated = mean is None
        totals = sums.total()
        raw = _bivariate(totals, count)
        if estimated:
            offset_x, offset_y = totals[0] / count, totals[1] / count
            central = _shift_bivariate(raw, -offset_x, -offset_y)
            mean_b = sums.reference + complex(offset_x, offset_y)
        else:
            assert mean is not None
            central = raw
            mean_b = mean
        spread = (central[(2, 0)] + central[(0, 2)]) / (count - 1 if estimated else count)
        self.photons = float(abs(mean_b) ** 2 + float(spread) - 0.5)
        curve = _quadrature_variance(central, count, estimated, np.cos(phases), np.sin(phases))
        self.variance, self.variance_se = curve.value, curve.error
        divisor = count - 1 if estimated else count
        covariance = 4 * np.array([[central[(2, 0)], central[(1, 1)]],
                                   [central[(1, 1)], central[(0, 2)]]]) / divisor
        values, vectors = np.linalg.eigh(covariance)
        extremes = []
        for column in range(2):
            angle = float(np.arctan2(vectors[1, column], vectors[0, column])) % math.pi
            at = _quadrature_variance(central, count, estimated, np.cos(angle), np.sin(angle))
            extremes.append((float(values[column]), float(at.error), angle))
        (self.minimum, self.minimum_se, self.best_phase), (self.maximum, self.maximum_se, _) = \
            extremes
        self.squeezing_db = float(_db(self.minimum))
        self.antisqueezing_db = float(_db(self.maximum))

    def merge(self, other: Homodyne) -> Homodyne:
        """Both ensembles' homodyne noise together (same grid, lo, phases and mean field);
        see :meth:`NoiseSpectrum.merge` for when the bits are those of one call."""
        if not isinstance(other, Homodyne):
            raise VexlumeTypeError(f"other must be a Homodyne, got {type(other).__name__}")
        if not (np.array_equal(self._grid.w, other._grid.w)
                and np.array_equal(self.lo, other.lo)
                and np.array_equal(self.phases, other.phases) and self._mean == other._mean):
            raise VexlumeValueError(
                "other was computed with a different grid, lo, phases or mean_field")
        return Homodyne(self._sums.merge(other._sums), self._mode, self.phases, self._mean,
                        self._grid)

    def __repr__(self) -> str:
        return (f"Homodyne({self.realisations} realisations: {self.squeezing_db:+.3f} dB "
                f"± {_db_error(self.minimum, self.minimum_se):.3f} at θ = "
                f"{self.best_phase:.4f} rad, antisqueezing {self.antisqueezing_db:+.3f} dB)")

    def plot(self, *, ax: Axes | None = None) -> Figure:
        """The variance against the phase in dB, with its error band and the vacuum line."""
        return _plot_homodyne(self, ax=ax)


def _db_error(value: float, error: float) -> float:
    return 10 / math.log(10) * error / value if value > 0 else math.nan


def _mode_reference(ensemble: _Ensemble, grid: _Grid, mode: _Mode,
                    mean: ComplexArray | None) -> complex:
    reference = _reference(ensemble, grid, mean)
    return complex(np.sum(np.conj(mode.f) * reference))


def homodyne(spectra: Any, w: Grid | npt.ArrayLike, lo: npt.ArrayLike, *,
             phases: npt.ArrayLike | None = None,
             mean_field: npt.ArrayLike | None = None, first_row: int = 0) -> Homodyne:
    """Balanced homodyne detection of an ensemble with the local oscillator `lo`.

    `lo` is a spectral shape in the units of `spectra` (the mean field itself is a valid
    one); it is photon-normalised like the field, ``f ∝ lo_k·sqrt(dw/(ħ|ω_k|))`` with
    ``‖f‖ = 1``, and picks the mode amplitude ``b = Σ_k conj(f_k)·a_k`` of every realisation.
    The quadrature at phase θ is ``X_θ = Re(e^{−iθ}(b − ⟨b⟩))``, θ = 0 in phase with `lo`;
    its variance is reported relative to vacuum, ``4·Var(X_θ)``: 1 for vacuum and coherent
    light at every phase, below 1 where the mode is squeezed. The vacuum kind does not enter
    (both kinds give every quadrature a quarter of a photon's variance).

    The quadratures' 2×2 covariance gives the variance at any phase; the smallest and the
    largest (``squeezing_db``, ``antisqueezing_db``, at ``best_phase``) are its
    eigenvalues, exact rather than searched over `phases`. Standard errors come from the
    sample's fourth moments. The smallest eigenvalue of a 2×2 sample covariance is biased
    low by a relative amount of order 1/N only.

    Parameters
    ----------
    spectra : array_like, shape (N, P)
        The ensemble, N ≥ 2, read as :func:`noise_spectrum` reads it.
    w : Grid or array_like, shape (P,)
        The uniform angular-frequency grid (any unit: only ``dw/|ω|`` enters).
    lo : array_like, shape (P,)
        The local oscillator's spectrum, not zero everywhere.
    phases : array_like, optional
        Phases θ in radians; default 180 phases over [0, π).
    mean_field : array_like, shape (P,), optional
        The field the ensemble scatters around; given, ``⟨b⟩`` is taken from it and the
        variances divide by N; None uses the sample mean (N − 1).
    first_row : int, default 0
        The global number of the first row, for parts merged with :meth:`Homodyne.merge`.

    Returns
    -------
    Homodyne

    Raises
    ------
    VexlumeValueError
        `lo` of the wrong length, zero or not finite, bad `phases`, and the errors of
        :func:`noise_spectrum`.

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 256, time_window=10e-12)
    >>> field = vexlume.pulse(grid, fwhm=300e-15, photons=1e8)
    >>> spectra = vexlume.coherent_ensemble(field, grid, 4000, seed=1, progress=False)
    >>> result = vexlume.homodyne(spectra, grid, field)
    >>> bool(np.all(np.abs(result.variance - 1) < 6 * result.variance_se))
    True
    """
    grid = _Grid.of(w)
    mode = _Mode.of(lo, grid)
    angles = _phases(phases)
    mean = _mean_field(mean_field, grid)
    row = _first_row(first_row)
    ensemble = _ensemble(spectra, grid, 2 if mean is None else 1)
    reference = _mode_reference(ensemble, grid, mode, mean)
    sums = _ModeSums(reference)
    for start, block in _blocks(ensemble, row, _block_rows(ensemble.points)):
        sums.add(start, block, mode)
    return Homodyne(sums, mode, angles, None if mean is None else reference, grid)


def _block_rows(points: int) -> int:
    return max(1, (8 << 20) // (16 * points))


# --- squeezing_modes ------------------------------------------------------------------------

@dataclass(frozen=True)
class _Band:
    """The bins of the band, their photon normalisation and the reference there."""

    index: npt.NDArray[np.intp]
    scale: FloatArray
    reference: ComplexArray

    @property
    def bins(self) -> int:
        return int(self.index.shape[0])


def _band_index(band: Any, grid: _Grid, light: FloatArray, floor: float
                ) -> npt.NDArray[np.intp]:
    if band is None:
        peak = float(light.max()) if light.size else 0.0
        index = np.flatnonzero((light >= LIGHT_FRACTION * peak) & (light > floor))
        if index.size == 0:
            raise VexlumeValueError(
                "the ensemble has no bins with light to take as the band: give band "
                "(ω_lo, ω_hi) explicitly")
        return index
    if isinstance(band, (str, bytes)) or not isinstance(band, Sequence | np.ndarray):
        raise VexlumeTypeError(
            f"band must be None or a pair (ω_lo, ω_hi) in the units of w, got "
            f"{type(band).__name__}")
    if len(band) != 2:
        raise VexlumeValueError(
            f"band must be a pair (ω_lo, ω_hi) in the units of w, got {len(band)} values")
    bounds = []
    for value in band:
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, (int, float, np.number)) \
                or isinstance(value, complex | np.complexfloating):
            raise VexlumeTypeError(
                f"band must hold two real numbers, got {type(value).__name__}")
        bounds.append(float(value))
    low, high = bounds
    if not (math.isfinite(low) and math.isfinite(high) and low < high):
        raise VexlumeValueError(
            f"band must be a finite pair (ω_lo, ω_hi) with ω_lo < ω_hi, got ({low!r}, {high!r})")
    index = np.flatnonzero((grid.w >= low) & (grid.w <= high))
    if index.size == 0:
        raise VexlumeValueError(
            f"band ({low!r}, {high!r}) holds no bin of w, which runs from "
            f"{float(grid.w[0])!r} to {float(grid.w[-1])!r}")
    return index


def _modes_count(modes: Any, bins: int) -> int:
    count = check.as_integer(modes, "modes")
    if not 1 <= count <= 2 * bins:
        raise VexlumeValueError(
            f"modes must be between 1 and {2 * bins} (two quadratures per bin of the band), "
            f"got {count}")
    return count


#: A leaf's sums: for the even rows (the part the modes are found on) and the odd rows
#: (the part their variances are measured on), the count, ``Σ q`` and ``Σ q qᵀ`` of the
#: quadrature vectors ``q = (Re d, Im d)`` over the band.
_Leaf = tuple[FloatArray, FloatArray, FloatArray, FloatArray, FloatArray, FloatArray]


def _add_leaves(left: _Leaf, right: _Leaf) -> _Leaf:
    return (left[0] + right[0], left[1] + right[1], left[2] + right[2],
            left[3] + right[3], left[4] + right[4], left[5] + right[5])


def _leaf(rows: ComplexArray, start: int, band: _Band) -> _Leaf:
    """The sums of one leaf: `rows` are global rows ``start …`` of one leaf of
    :data:`LEAF_ROWS` (or the ensemble's first or last, shorter)."""
    _check_block(rows, start)
    bins = band.bins
    quadratures = np.empty((rows.shape[0], 2 * bins))
    selected = rows[:, band.index]
    np.multiply(selected.real, band.scale, out=quadratures[:, :bins])
    quadratures[:, :bins] -= band.reference.real
    np.multiply(selected.imag, band.scale, out=quadratures[:, bins:])
    quadratures[:, bins:] -= band.reference.imag
    parts = []
    for parity in (0, 1):
        part = np.ascontiguousarray(quadratures[(parity - start) % 2::2])
        parts += [np.array([float(part.shape[0])]), part.sum(axis=0), part.T @ part]
    return (parts[0], parts[1], parts[2], parts[3], parts[4], parts[5])


def _push_leaves(tree: AlignedTree[_Leaf], block: ComplexArray, start: int, band: _Band
                 ) -> None:
    """Cut `block` (global rows ``start …``, starting on a leaf boundary or at the
    ensemble's first row) at the leaf boundaries and push every leaf."""
    offset = 0
    rows = block.shape[0]
    while offset < rows:
        row = start + offset
        size = min(LEAF_ROWS - row % LEAF_ROWS, rows - offset)
        tree.push(row, size, _leaf(block[offset:offset + size], row, band))
        offset += size


class SqueezingModes:
    """The most squeezed modes of an ensemble over a band.

    Returned by :func:`squeezing_modes`, which describes how they are found.

    Attributes
    ----------
    variance, variance_se : ndarray, shape (k,)
        ``4·Var(X)`` of each mode's squeezed quadrature relative to vacuum, measured on the
        realisations the modes were not found on, and its standard error.
    db, db_se : ndarray, shape (k,)
        The same in dB, ``10·log₁₀(variance)``, and its standard error.
    found : ndarray, shape (k,)
        The eigenvalues (relative to vacuum) on the part the modes were found on: biased
        low, for comparison only; the modes are in this order.
    modes : ndarray of complex, shape (k, P)
        The modes as local-oscillator spectra in the units of the spectra (zero outside the
        band), of unit norm once photon-normalised; θ = 0 is their squeezed quadrature, so
        ``homodyne(spectra, w, modes[j], phases=[0])`` measures ``variance[j]``.
    band : ndarray of int
        The grid bins of the band.
    realisations : int
        N; the modes are found on the even rows and measured on the odd rows.
    """

    def __init__(self, total: _Leaf, band: _Band, grid: _Grid, count: int,
                 estimated: bool) -> None:
        self.band = band.index
        self.w = grid.w
        self.realisations = int(total[0][0] + total[3][0])
        covariances = []
        for part in (0, 1):
            rows = float(total[3 * part][0])
            first, second = total[3 * part + 1], total[3 * part + 2]
            if estimated:
                covariance = (second - np.outer(first, first) / rows) / (rows - 1)
            else:
                covariance = second / rows
            covariances.append(4 * (covariance + covariance.T) / 2)
        finding, measuring = covariances
        values, vectors = np.linalg.eigh(finding)
        chosen = vectors[:, :count]
        self.found = values[:count]
        self.variance = np.einsum("ik,ij,jk->k", chosen, measuring, chosen)
        held_out = float(total[3][0])
        degrees = held_out - 1 if estimated else held_out
        self.variance_se = self.variance * math.sqrt(2 / degrees)
        self.db = _db(self.variance)
        self.db_se = np.full(count, 10 / math.log(10) * math.sqrt(2 / degrees))
        bins = band.bins
        shapes = chosen[:bins].T + 1j * chosen[bins:].T
        # the sign of a mode is free (X → −X keeps the variance): its largest component
        # is made positive
        largest = shapes[np.arange(count), np.argmax(np.abs(shapes), axis=1)]
        shapes *= np.where(largest.real < 0, -1, 1)[:, None]
        self.modes = np.zeros((count, grid.points), np.complex128)
        self.modes[:, band.index] = shapes / band.scale

    @property
    def wavelength(self) -> FloatArray:
        wavelength: FloatArray = 2 * math.pi * SPEED_OF_LIGHT / np.abs(self.w)
        return wavelength

    def __repr__(self) -> str:
        shown = ", ".join(f"{db:+.2f} ± {se:.2f} dB" for db, se in zip(self.db, self.db_se))
        return (f"SqueezingModes({self.realisations} realisations over {self.band.size} bins: "
                f"{shown})")

    def plot(self, *, ax: Sequence[Axes] | None = None) -> Figure:
        """The modes' spectra (photon-normalised power) against wavelength, labelled with
        their squeezing in dB."""
        return _plot_modes(self, ax=ax)


def _light_floor(estimated_rows: int | None) -> float:
    # the mean of m vacuum samples holds 1/(2m) photons on average: keep well above it
    return 0.0 if estimated_rows is None else 10.0 / estimated_rows


def _band(band: Any, grid: _Grid, reference: ComplexArray, estimated_rows: int | None
          ) -> _Band:
    light = np.abs(reference) ** 2
    index = _band_index(band, grid, light, _light_floor(estimated_rows))
    return _Band(index, grid.scale[index], np.ascontiguousarray(reference[index]))


def _check_size(band: _Band, realisations: int) -> None:
    finding = (realisations + 1) // 2
    if finding <= 2 * band.bins:
        raise VexlumeValueError(
            f"band holds {band.bins} bins, whose {2 * band.bins} quadratures need more than "
            f"{4 * band.bins} realisations (more than {2 * band.bins} in each half of the "
            f"ensemble), got {realisations}: narrow the band or add realisations")


def squeezing_modes(spectra: Any, w: Grid | npt.ArrayLike, *,
                    band: tuple[float, float] | None = None, modes: int = 4,
                    mean_field: npt.ArrayLike | None = None) -> SqueezingModes:
    """The most squeezed modes of an ensemble, with variances free of selection bias.

    Over the B bins of `band`, every realisation gives 2B quadratures, the real and
    imaginary parts of its photon-normalised fluctuation ``a_k − ⟨a_k⟩``. A mode ``f``
    (unit norm) with the phase folded in has the quadrature ``X = Re(Σ conj(f_k)(a_k −
    ⟨a_k⟩))``, a unit vector's projection of those 2B numbers, so the smallest eigenvalues
    of their 2B×2B covariance matrix are the most squeezed quadratures and the eigenvectors
    their modes (the "supermodes"). Variances are relative to vacuum, ``4·Var(X)``.

    The smallest eigenvalues of a sample covariance are biased low: a coherent ensemble of
    n realisations over D = 2B quadratures shows spurious squeezing of order ``sqrt(D/n)``
    (``(1 − sqrt(D/n))²`` for the smallest). The modes are therefore found on the
    even-numbered realisations and their variances measured on the odd-numbered ones, which
    played no part in choosing them: the reported variance is an unbiased estimate of the
    found mode's true variance, so coherent light shows no squeezing beyond its error bar.
    The modes are ordered by their eigenvalue on the finding half (``found``); re-sorting by
    the measured variance would select on noise again. The measured variance of an
    imperfectly found mode is above the best mode's: the finding half's error mixes other
    quadratures in, raising the variance by about ``(D/n)·⟨λ⟩`` for eigenvalues ``λ`` of
    the other quadratures. So the band may hold at most ``n/4 − 1`` bins (the finding half
    needs more rows than quadratures; an error is raised otherwise), and for figures within
    a few percent of the best modes keep ``2B`` below about ``n/100·v`` for a squeezed
    variance v (for instance 256 bins and 10⁵ realisations for ≈ −7 dB).

    The standard error takes the quadrature to be Gaussian, ``v·sqrt(2/(n_odd − 1))``, as it
    is for Gaussian vacuum and linear (or linearised) dynamics.

    Parameters
    ----------
    spectra : array_like, shape (N, P)
        The ensemble, read as :func:`noise_spectrum` reads it.
    w : Grid or array_like, shape (P,)
        The uniform angular-frequency grid.
    band : (ω_lo, ω_hi), optional
        The bins with ``ω_lo ≤ ω ≤ ω_hi`` (units of `w`). Default: the bins with light,
        those whose mean field holds at least :data:`LIGHT_FRACTION` of the brightest bin's
        photons (the mean estimated from the first :data:`REFERENCE_ROWS` realisations when
        `mean_field` is None).
    modes : int, default 4
        How many modes to return, most squeezed first (at most 2B).
    mean_field : array_like, shape (P,), optional
        The field the ensemble scatters around; given, fluctuations are taken about it;
        None estimates the mean of each half.

    Returns
    -------
    SqueezingModes

    Raises
    ------
    VexlumeValueError
        A band with no bins or too many for N, bad `modes`, and the errors of
        :func:`noise_spectrum`.

    Notes
    -----
    The cost is one pass over the rows and one real rank-k update of the 2B×2B matrix per
    leaf of :data:`LEAF_ROWS` rows (BLAS, through NumPy): about the flops of one complex
    Hermitian rank-N update of the B bins.
    """
    grid = _Grid.of(w)
    mean = _mean_field(mean_field, grid)
    count_ensemble = _ensemble(spectra, grid)
    reference = _reference(count_ensemble, grid, mean)
    chosen = _band(band, grid, reference,
                   None if mean is not None else min(REFERENCE_ROWS, count_ensemble.realisations))
    count = _modes_count(modes, chosen.bins)
    _check_size(chosen, count_ensemble.realisations)
    tree: AlignedTree[_Leaf] = AlignedTree(_add_leaves)
    rows = LEAF_ROWS * max(1, (8 << 20) // (16 * grid.points * LEAF_ROWS))
    for start, block in _blocks(count_ensemble, 0, rows):
        _push_leaves(tree, block, start, chosen)
    total = tree.total()
    assert total is not None
    return SqueezingModes(total, chosen, grid, count, mean is None)


# --- plots ----------------------------------------------------------------------------------

def _axes(ax: Any, count: int, height: float) -> tuple[Figure, list[Axes]]:
    from ._plots import _pyplot

    plt = _pyplot()
    if ax is None:
        figure, created = plt.subplots(count, 1, figsize=(7, height), sharex=True,
                                       squeeze=False)
        return figure, list(created[:, 0])
    axes = [ax] if count == 1 and not isinstance(ax, Sequence | np.ndarray) else list(ax)
    if len(axes) != count:
        raise VexlumeValueError(f"ax must hold {count} axes, got {len(axes)}")
    return axes[0].figure, axes


def _plot_noise_spectrum(result: NoiseSpectrum, *, ax: Sequence[Axes] | None,
                         wavelength_range: tuple[float, float] | None) -> Figure:
    figure, (top, bottom) = _axes(ax, 2, 7.0)
    nm = result.wavelength * 1e9
    lit = np.isfinite(result.fano)
    order = np.argsort(nm)
    shown = order[lit[order]]
    x = nm[shown]
    rin, rin_se = result.rin[shown], result.rin_se[shown]
    top.plot(x, rin, ".-", label="RIN (normally ordered)")
    top.fill_between(x, np.maximum(rin - rin_se, 0), rin + rin_se, alpha=0.3)
    top.plot(x, result.rin_limit[shown], "k--", label="shot-noise limit 1/√⟨n⟩")
    top.set_yscale("log")
    top.set_ylabel("RIN per bin")
    top.legend()
    for name, values, errors in (("Fano factor", result.fano, result.fano_se),
                                 ("amplitude noise", result.amplitude, result.amplitude_se),
                                 ("phase noise", result.phase, result.phase_se)):
        value, error = values[shown], errors[shown]
        decibels = _db(value)
        spread = 10 / math.log(10) * error / np.abs(value)
        bottom.plot(x, decibels, ".-", label=name)
        bottom.fill_between(x, decibels - spread, decibels + spread, alpha=0.25)
    bottom.axhline(0.0, color="k", linestyle="--", label="coherent light (vacuum)")
    bottom.set_ylabel("relative to coherent light (dB)")
    bottom.set_xlabel("wavelength (nm)")
    bottom.legend()
    if wavelength_range is not None:
        bottom.set_xlim(wavelength_range[0] * 1e9, wavelength_range[1] * 1e9)
    top.set_title(f"noise spectrum of {result.realisations} realisations "
                  f"({result.vacuum} vacuum)")
    return figure


def _plot_homodyne(result: Homodyne, *, ax: Axes | None) -> Figure:
    figure, (axes,) = _axes(ax, 1, 4.0)
    order = np.argsort(result.phases)
    phases = result.phases[order]
    value, error = result.variance[order], result.variance_se[order]
    decibels = _db(value)
    spread = 10 / math.log(10) * error / np.abs(value)
    axes.plot(phases, decibels, "-", label="homodyne variance")
    axes.fill_between(phases, decibels - spread, decibels + spread, alpha=0.3)
    axes.axhline(0.0, color="k", linestyle="--", label="vacuum")
    axes.axvline(result.best_phase, color="C1", linestyle=":",
                 label=f"{result.squeezing_db:+.2f} dB at θ = {result.best_phase:.3f}")
    axes.set_xlabel("local oscillator phase θ (rad)")
    axes.set_ylabel("4·Var(X_θ) (dB)")
    axes.legend()
    return figure


def _plot_modes(result: SqueezingModes, *, ax: Sequence[Axes] | None) -> Figure:
    figure, (axes,) = _axes(ax, 1, 4.0)
    nm = result.wavelength * 1e9
    band = result.band[np.argsort(nm[result.band])]
    dw = float(result.w[1] - result.w[0])
    normalised = np.abs(result.modes[:, band]) ** 2 * dw / (HBAR * np.abs(result.w[band]))
    for j in range(result.modes.shape[0]):
        axes.plot(nm[band], normalised[j], ".-",
                  label=f"mode {j}: {result.db[j]:+.2f} ± {result.db_se[j]:.2f} dB")
    axes.set_xlabel("wavelength (nm)")
    axes.set_ylabel("|f_k|² (photon-normalised)")
    axes.legend()
    return figure


# --- Dask: the same sums, one task per block of rows ------------------------------------------

def _dask_rows(spectra: Any, grid: _Grid, least: int = 2) -> Any:
    """`spectra` as a 2-D Dask array of known chunks, whole rows per block."""
    import dask.array as da

    array = spectra if isinstance(spectra, da.Array) else da.asarray(spectra)
    check.as_array(np.zeros(0, array.dtype), "spectra", np.complex128, allow_bool=False)
    if array.ndim != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions), got shape "
            f"{array.shape}")
    if any(math.isnan(extent) for extent in array.shape):
        raise VexlumeValueError(
            "spectra have unknown chunk sizes; call compute_chunk_sizes() on the array first")
    if array.shape[1] != grid.points:
        raise VexlumeValueError(
            f"spectra has {array.shape[1]} points per realisation but w has {grid.points}")
    if array.shape[0] < least:
        raise VexlumeValueError(
            f"spectra must hold at least {least} realisations, got {array.shape[0]}")
    if len(array.chunks[1]) != 1:
        array = array.rechunk({1: -1})
    return array


def _dask_reference(array: Any, grid: _Grid, mean: ComplexArray | None) -> ComplexArray:
    if mean is not None:
        return mean
    rows = min(REFERENCE_ROWS, int(array.shape[0]))
    return _reference_of(np.asarray(array[:rows].compute()), grid)


def _dask_parts(array: Any, reduce: Callable[[Any, int], Any],
                combine: Callable[[Any, Any], Any]) -> Any:
    """`reduce(block, global first row)` for every block, combined in row order by a
    pairwise tree of `combine`, computed."""
    import dask

    blocks = array.to_delayed().ravel()
    starts = np.cumsum((0,) + array.chunks[0][:-1])
    level = [dask.delayed(reduce, pure=True)(block, int(start))
             for block, start in zip(blocks, starts)]
    while len(level) > 1:
        level = [dask.delayed(combine, pure=True)(level[i], level[i + 1])
                 if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    return dask.compute(level[0])[0]


@dataclass(frozen=True)
class _BinTask:
    scale: FloatArray
    reference: ComplexArray

    def __call__(self, block: Any, start: int) -> _BinSums:
        sums = _BinSums(self.reference)
        sums.add(start, np.asarray(block, np.complex128), self.scale)
        return sums


def _merge_bins(left: _BinSums, right: _BinSums) -> _BinSums:
    return left.merge(right)


def dask_noise_spectrum(spectra: Any, w: Grid | npt.ArrayLike, *,
                        vacuum: Literal["phase", "gaussian"] = "phase",
                        mean_field: npt.ArrayLike | None = None) -> NoiseSpectrum:
    """:func:`vexlume.noise_spectrum` of a Dask array, one task per block of rows: the
    same bits as the in-memory call on the whole ensemble, whatever the chunking."""
    grid = _Grid.of(w)
    kind = check.check_vacuum(vacuum)
    mean = _mean_field(mean_field, grid)
    array = _dask_rows(spectra, grid)
    reference = _dask_reference(array, grid, mean)
    sums = _dask_parts(array, _BinTask(grid.scale, reference), _merge_bins)
    return NoiseSpectrum(sums, grid, kind, mean)


@dataclass(frozen=True)
class _ModeTask:
    mode: _Mode
    reference: complex

    def __call__(self, block: Any, start: int) -> _ModeSums:
        sums = _ModeSums(self.reference)
        values = np.asarray(block, np.complex128)
        rows = _block_rows(values.shape[1])
        for offset in range(0, values.shape[0], rows):
            sums.add(start + offset, values[offset:offset + rows], self.mode)
        return sums


def _merge_modes(left: _ModeSums, right: _ModeSums) -> _ModeSums:
    return left.merge(right)


def dask_homodyne(spectra: Any, w: Grid | npt.ArrayLike, lo: npt.ArrayLike, *,
                  phases: npt.ArrayLike | None = None,
                  mean_field: npt.ArrayLike | None = None) -> Homodyne:
    """:func:`vexlume.homodyne` of a Dask array, one task per block of rows: the same
    bits as the in-memory call, whatever the chunking."""
    grid = _Grid.of(w)
    mode = _Mode.of(lo, grid)
    angles = _phases(phases)
    mean = _mean_field(mean_field, grid)
    array = _dask_rows(spectra, grid)
    reference = complex(np.sum(np.conj(mode.f) * _dask_reference(array, grid, mean)))
    sums = _dask_parts(array, _ModeTask(mode, reference), _merge_modes)
    return Homodyne(sums, mode, angles, None if mean is None else reference, grid)


@dataclass(frozen=True)
class _LeafTask:
    band: _Band

    def __call__(self, block: Any, start: int) -> AlignedTree[_Leaf]:
        tree: AlignedTree[_Leaf] = AlignedTree(_add_leaves)
        _push_leaves(tree, np.asarray(block, np.complex128), start, self.band)
        return tree


def _merge_trees(left: AlignedTree[_Leaf], right: AlignedTree[_Leaf]) -> AlignedTree[_Leaf]:
    merged: AlignedTree[_Leaf] = AlignedTree(_add_leaves, left.nodes)
    merged.extend(right)
    return merged


def _leaf_chunks(chunks: tuple[int, ...]) -> tuple[int, ...]:
    """Row chunks of whole leaves (the last one what is left), near the given sizes."""
    total = sum(chunks)
    size = LEAF_ROWS * max(1, round(float(np.mean(chunks)) / LEAF_ROWS))
    cut = list(range(0, total, size)) + [total]
    return tuple(b - a for a, b in zip(cut[:-1], cut[1:]))


def dask_squeezing_modes(spectra: Any, w: Grid | npt.ArrayLike, *,
                         band: tuple[float, float] | None = None, modes: int = 4,
                         mean_field: npt.ArrayLike | None = None) -> SqueezingModes:
    """:func:`vexlume.squeezing_modes` of a Dask array: blocks of whole leaves of
    :data:`LEAF_ROWS` rows (the array is rechunked to them if need be), one task each; the
    same bits as the in-memory call, whatever the chunking."""
    grid = _Grid.of(w)
    mean = _mean_field(mean_field, grid)
    array = _dask_rows(spectra, grid)
    reference = _dask_reference(array, grid, mean)
    realisations = int(array.shape[0])
    chosen = _band(band, grid, reference,
                   None if mean is not None else min(REFERENCE_ROWS, realisations))
    count = _modes_count(modes, chosen.bins)
    _check_size(chosen, realisations)
    chunks = tuple(int(size) for size in array.chunks[0])
    if any(size % LEAF_ROWS for size in chunks[:-1]):
        array = array.rechunk({0: _leaf_chunks(chunks)})
    tree = _dask_parts(array, _LeafTask(chosen), _merge_trees)
    total = tree.total()
    assert total is not None
    return SqueezingModes(total, chosen, grid, count, mean is None)
