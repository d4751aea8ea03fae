"""Fields in the time domain, as propagation codes hand them over, to spectra and back.

vexlume's spectra ``A_k`` sit on an absolute angular-frequency grid ``w_k`` and carry
``Σ_k |A_k|² dw`` joules; the field they describe is written with ``e^{+iωt}``. A
propagation code usually hands over a complex envelope ``E(t)`` in √W (``|E|²`` is the
power) on a uniform time axis, riding on a carrier ``ω₀``. The two are one Fourier
transform apart:

    A(ω₀ + Ω) = (1/√(2π)) ∫ E(t) e^{−iΩt} dt,      E(t) = (1/√(2π)) ∫ A(ω₀ + Ω) e^{+iΩt} dΩ,

taken here as DFTs on the grid of ``P`` points, ``dw = 2π/(P·dt)``, with the carrier at
index ``P // 2`` of the grid and ``t = 0`` at index ``P // 2`` of the time axis. The
transforms are unitary up to the step sizes, so ``Σ |A|² dw = Σ |E|² dt``.

A code that writes its field with ``e^{−iωt}`` (the physicists' ``e^{i(kz − ωt)}``, as in
Agrawal's *Nonlinear Fiber Optics*) has, for the same light, the complex conjugate
envelope: ``sign="-"`` conjugates it on the way in and out.
"""

from __future__ import annotations

import math
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _request as check
from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import Grid, _positive, as_grid

__all__ = ["from_time_domain", "to_time_domain", "SIGNS"]

#: The Fourier conventions a source may use: ``"+"`` writes the field with ``e^{+iωt}``
#: (as vexlume does), ``"-"`` with ``e^{−iωt}``.
SIGNS = ("+", "-")


def _sign(value: Any) -> str:
    if not isinstance(value, str):
        raise VexlumeTypeError(
            f"sign must be the string '+' or '-', got {type(value).__name__}")
    if value not in SIGNS:
        raise VexlumeValueError(
            f"sign must be '+' (the source writes its field with exp(+iωt), as vexlume "
            f"does) or '-' (with exp(-iωt)), got {value!r}")
    return value


def _rows(value: Any, name: str, per: str) -> npt.NDArray[np.complex128]:
    array = check.as_array(value, name, np.complex128, allow_bool=False)
    if array.ndim not in (1, 2):
        raise VexlumeValueError(
            f"{name} must be one {per} (shape (P,)) or one per row (shape (N, P)), got "
            f"shape {array.shape}")
    check.check_finite(array, name, lambda where: (
        f"point {where[0]}" if len(where) == 1 else f"row {where[0]}, point {where[1]}"))
    return array


def from_time_domain(
    fields: npt.ArrayLike,
    dt: float,
    *,
    carrier: float,
    sign: str = "+",
) -> tuple[npt.NDArray[np.complex128], Grid]:
    """Spectra and their grid from complex envelopes in the time domain.

    The envelope ``E(t)`` in √W (``|E(t)|²`` is the power in watts) of a field
    ``E(t)·e^{+iω₀t}`` becomes the spectrum ``A(ω₀ + Ω) = (1/√(2π)) ∫ E(t) e^{−iΩt} dt``
    on a grid of the same number of points ``P`` around ``ω₀``, sampled as vexlume reads
    it: ``Σ_k |A_k|² dw`` is the energy ``Σ_j |E_j|² dt`` in joules, and a pulse at time
    ``τ`` is where :func:`vexlume.measure` and :func:`vexlume.intensity` put it,
    ``t = τ``. :func:`to_time_domain` is the inverse.

    Parameters
    ----------
    fields : array_like, shape (P,) or (N, P)
        One complex envelope, or one per row (an ensemble), in √W, on a uniform time axis
        of step `dt` that is in time order with ``t = 0`` at index ``P // 2``: sample
        ``j`` at ``(j − P // 2)·dt`` (``numpy.fft.fftshift`` of :func:`vexlume.time_axis`).
        A real array is a real envelope.
    dt : float
        The time step in seconds.
    carrier : float
        The angular frequency ``ω₀`` the envelope rides on, rad/s (``2π·c/λ₀``; not a
        frequency in Hz). It becomes the grid point at index ``P // 2``.
    sign : {"+", "-"}, default "+"
        The source's Fourier convention. ``"+"``: it writes its field as
        ``E(t)·e^{+iω₀t}``, as vexlume does (engineering texts with ``j``, many
        signal-processing codes). ``"-"``: as ``E(t)·e^{−iω₀t}``, the physicists'
        ``e^{i(kz − ωt)}`` (Agrawal's nonlinear Schrödinger equation and the codes built
        on it). The same light has conjugate envelopes in the two conventions; with the
        right `sign` both give the same spectra, and the group-delay dispersion keeps its
        sign (normal dispersion puts the red ahead in both). See the docs page
        "Fields from propagation codes".

    Returns
    -------
    spectra : ndarray of complex128, the shape of `fields`
        The spectral fields in √(J·s), as :func:`vexlume.measure` reads them.
    grid : Grid
        The angular-frequency grid: ``P`` points around `carrier` with
        ``dw = 2π/(P·dt)``. Its ``dt`` equals `dt` to the rounding of the grid's
        frequencies (about ``1e-16·ω₀/dw`` relative); the spectra are scaled with the
        grid's own ``dw``, so :func:`to_time_domain` gives the fields back to rounding.

    Raises
    ------
    VexlumeTypeError
        A value of the wrong type (a boolean or non-numeric array, a `sign` that is not
        a string).
    VexlumeValueError
        `fields` of another shape or with a non-finite value, a non-positive `dt` or
        `carrier`, a `sign` other than ``"+"`` and ``"-"``, or a grid that reaches zero
        frequency (``π/dt`` above the carrier).

    Examples
    --------
    A 100 fs sech² pulse of 2 pJ (peak power ``E/(2τ)``) at 1550 nm, 1 ps late:

    >>> dt, points = 5e-15, 4096
    >>> t = (np.arange(points) - points // 2) * dt
    >>> tau = 100e-15 / 1.7627
    >>> field = np.sqrt(2e-12 / (2 * tau)) / np.cosh((t - 1e-12) / tau)
    >>> carrier = 2 * np.pi * vexlume.SPEED_OF_LIGHT / 1550e-9
    >>> spectra, grid = vexlume.from_time_domain(field, dt, carrier=carrier)
    >>> round(vexlume.energy(spectra, grid) * 1e12, 9)                   # pJ
    2.0
    >>> centre = vexlume.measure(spectra, grid, seed=1).centre[0, 0]
    >>> round(float(centre) * 1e12, 6)                                   # ps
    1.0
    """
    array = _rows(fields, "fields", "field")
    points = array.shape[-1]
    step = _positive(dt, "dt")
    angular = _positive(carrier, "carrier")
    convention = _sign(sign)
    if points < 2:
        raise VexlumeValueError(f"fields must have at least 2 points per field, got {points}")
    grid = Grid._around(angular, points, None, step)
    if convention == "-":
        array = np.conj(array)
    shifted = np.fft.ifftshift(array, axes=-1)
    spectra: npt.NDArray[np.complex128] = np.fft.fftshift(np.fft.fft(shifted, axis=-1),
                                                          axes=-1)
    spectra *= math.sqrt(2 * math.pi) / (points * grid.dw)
    return spectra, grid


def to_time_domain(
    spectra: npt.ArrayLike,
    grid: Grid | npt.ArrayLike,
    *,
    sign: str = "+",
) -> tuple[npt.NDArray[np.complex128], npt.NDArray[np.float64]]:
    """Complex envelopes in the time domain from spectra: the inverse of :func:`from_time_domain`.

    The spectrum ``A`` becomes the envelope ``E(t) = (1/√(2π)) ∫ A(ω₀ + Ω) e^{+iΩt} dΩ``
    in √W around the grid's carrier ``ω₀ = w[P // 2]``, in time order with ``t = 0`` at
    index ``P // 2``: ``Σ_j |E_j|² dt = Σ_k |A_k|² dw``, ``|E_j|²`` is
    :func:`vexlume.intensity` in time order, and a pulse sits where
    :func:`vexlume.measure` finds it.

    Parameters
    ----------
    spectra : array_like, shape (P,) or (N, P)
        One spectral field or one per row, normalised so that ``Σ_k |A_k|² dw`` is the
        energy in joules.
    grid : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s.
    sign : {"+", "-"}, default "+"
        The Fourier convention of the envelope returned: ``"+"`` for a field written
        ``E(t)·e^{+iω₀t}`` (vexlume's), ``"-"`` for ``E(t)·e^{−iω₀t}`` (the complex
        conjugate envelope). See :func:`from_time_domain`.

    Returns
    -------
    fields : ndarray of complex128, the shape of `spectra`
        The envelopes in √W.
    times : ndarray of float64, shape (P,)
        The time of every sample in seconds, ``(j − P // 2)·dt`` with the grid's ``dt``:
        ``numpy.fft.fftshift(grid.t)``.

    Raises
    ------
    VexlumeTypeError, VexlumeValueError
        A bad grid (as :func:`vexlume.measure` checks it), `spectra` of another shape
        or number of points or with a non-finite value, or a bad `sign`.
    """
    grid = as_grid(grid)
    array = _rows(spectra, "spectra", "spectrum")
    check.check_points(array, "spectra", "spectrum", grid.points)
    convention = _sign(sign)
    points = grid.points
    fields: npt.NDArray[np.complex128] = np.fft.fftshift(
        np.fft.ifft(np.fft.ifftshift(array, axes=-1), axis=-1), axes=-1)
    fields *= points * grid.dw / math.sqrt(2 * math.pi)
    if convention == "-":
        fields = np.conj(fields)
    times: npt.NDArray[np.float64] = np.fft.fftshift(grid.t)
    return fields, times
