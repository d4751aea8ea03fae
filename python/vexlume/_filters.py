"""Spectral filters on a grid: band-passes, attenuators and dispersion.

A filter is an amplitude transmission ``m(ω)`` sampled on the grid, one row of the
`masks` of :func:`vexlume.measure`. It multiplies the field and lets in vacuum noise with
amplitude ``√(1 − |m|²)``. Real filters (band-passes, attenuators) only lose light; a
complex one ``m = |m|·e^{iψ(ω)}`` also changes the spectral phase, and a pure phase
(``|m| = 1``, :func:`dispersion`) admits no vacuum at all: it only moves and reshapes the
pulse. Filters multiply: ``band_pass(...) * dispersion(...)`` is a lossy, dispersive
filter, and ``numpy.stack`` of several makes the `masks` of one measurement.
"""

from __future__ import annotations

import math
from typing import Literal

import numpy as np
import numpy.typing as npt

from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import SPEED_OF_LIGHT, Grid, as_grid
from ._pulse import _real

__all__ = ["band_pass", "attenuator", "dispersion", "BAND_PASS_SHAPES"]

#: The shapes :func:`band_pass` knows.
BAND_PASS_SHAPES = ("flat", "gaussian")


def _positive(value: float, name: str, unit: str) -> float:
    number = _real(value, name)
    if not number > 0:
        raise VexlumeValueError(f"{name} must be positive, got {number!r} {unit}")
    return number


def band_pass(grid: Grid | npt.ArrayLike, centre: float, width: float,
              shape: Literal["flat", "gaussian"] = "flat") -> npt.NDArray[np.float64]:
    """A band-pass filter by centre wavelength and width.

    Parameters
    ----------
    grid : Grid or array_like, shape (P,)
        The angular-frequency grid.
    centre : float
        Centre vacuum wavelength, metres.
    width : float
        Width in wavelength, metres: for ``"flat"`` the full width of the pass band
        (``|λ − centre| ≤ width/2`` passes, the rest is blocked); for ``"gaussian"`` the
        full width at half maximum of the power transmission ``|m|²``.
    shape : {"flat", "gaussian"}, default "flat"

    Returns
    -------
    ndarray of float64, shape (P,)
        The amplitude transmission ``m`` at every grid point, in [0, 1]: ``1`` or ``0``
        (flat-top), ``exp(−2 ln2·(λ − centre)²/width²)`` (Gaussian, so that
        ``|m|² = exp(−4 ln2·(λ − centre)²/width²)``).

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 2048, time_window=20e-12)
    >>> masks = np.stack([vexlume.band_pass(grid, 1550e-9, 2e-9),
    ...                   vexlume.band_pass(grid, 1555e-9, 5e-9, "gaussian")])
    """
    grid = as_grid(grid)
    centre = _positive(centre, "centre", "m")
    width = _positive(width, "width", "m")
    if not isinstance(shape, str):
        raise VexlumeTypeError(
            f"shape must be a string, one of {BAND_PASS_SHAPES}, got {type(shape).__name__}")
    if shape not in BAND_PASS_SHAPES:
        raise VexlumeValueError(f"shape must be one of {BAND_PASS_SHAPES}, got {shape!r}")
    if centre > 1e-3:
        raise VexlumeValueError(
            f"centre must be a vacuum wavelength in metres, got {centre!r} (1550 nm is "
            f"1550e-9)")
    detuning = 2 * math.pi * SPEED_OF_LIGHT / np.abs(grid.w) - centre
    if shape == "flat":
        return np.where(np.abs(detuning) <= width / 2, 1.0, 0.0)
    mask: npt.NDArray[np.float64] = np.exp(-2 * math.log(2) * (detuning / width) ** 2)
    return mask


def attenuator(grid: Grid | npt.ArrayLike, transmission: float) -> npt.NDArray[np.float64]:
    """A neutral attenuator (a beam splitter's transmitted port): the power
    `transmission` ``T`` in [0, 1] at every frequency, ``m = √T``.

    Its vacuum, ``√(1 − T)`` of the vacuum amplitude, brings coherent light to RIN at
    the shot-noise limit of the photons that pass.
    """
    grid = as_grid(grid)
    value = _real(transmission, "transmission")
    if not 0 <= value <= 1:
        raise VexlumeValueError(
            f"transmission is the power transmission, in [0, 1], got {value!r}")
    return np.full(grid.points, math.sqrt(value))


def dispersion(grid: Grid | npt.ArrayLike, gdd: float = 0.0, tod: float = 0.0,
               carrier: float | None = None) -> npt.NDArray[np.complex128]:
    """A pure phase filter of group-delay dispersion and third-order dispersion.

    ``m(ω) = exp(−i·gdd·Ω²/2 − i·tod·Ω³/6)`` with ``Ω = ω − carrier``: the group delay
    of frequency ω becomes ``gdd·Ω + tod·Ω²/2``, in the convention of
    :func:`vexlume.pulse` (its `chirp` is a `gdd` here): a **positive** `gdd` (normal
    dispersion, as after glass) puts the **red ahead**. ``|m| = 1``: the filter admits no
    vacuum; energies are those without it, the centre moves by the group delay.

    A phase ``φ(ω)`` from a code that writes fields as ``E(t) = ∫ F(ω) e^{−iωt} dω`` (the
    opposite Fourier sign to this package's ``e^{+iωt}``, see
    :func:`vexlume.from_time_domain`) enters here as its complex conjugate:
    ``exp(−i·φ(ω))`` where that code multiplies by ``exp(+i·φ(ω))``; GDD and TOD keep
    their physical meaning and values.

    Parameters
    ----------
    grid : Grid or array_like, shape (P,)
    gdd : float, default 0
        Group-delay dispersion in s² (``1e-26`` is 10,000 fs²).
    tod : float, default 0
        Third-order dispersion in s³ (``1e-39`` is 1,000 fs³).
    carrier : float, optional
        The angular frequency (rad/s) around which Ω is taken, the grid's carrier
        ``w[P // 2]`` by default: the group delay there is zero.

    Returns
    -------
    ndarray of complex128, shape (P,)

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 2048, time_window=20e-12)
    >>> glass = vexlume.dispersion(grid, gdd=2e-26)      # 20,000 fs²
    >>> lossy_glass = vexlume.attenuator(grid, 0.5) * glass
    """
    grid = as_grid(grid)
    gdd = _real(gdd, "gdd")
    tod = _real(tod, "tod")
    reference = grid.carrier if carrier is None else _real(carrier, "carrier")
    detuning = grid.w - reference
    phase = gdd * detuning**2 / 2 + tod * detuning**3 / 6
    mask: npt.NDArray[np.complex128] = np.exp(-1j * phase)
    return mask
