"""Pulses on a grid, and the standard figures of a field: energy, photons, intensity, FWHM."""

from __future__ import annotations

import math
import numbers
from collections.abc import Callable
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _request as check
from ._errors import VexlumeTypeError, VexlumeValueError
from ._grid import HBAR, Grid, _si, as_grid

__all__ = ["pulse", "energy", "photons", "intensity", "fwhm", "SHAPES"]

#: The pulse shapes :func:`pulse` knows.
SHAPES = ("sech2", "gaussian")

# Both ends of the time window and of the spectrum must stay below this fraction of the
# peak, or the pulse wraps around the window or is cut off by the grid.
_EDGE_LIMIT = 1e-4


def _real(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise VexlumeTypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not math.isfinite(number):
        raise VexlumeValueError(f"{name} must be finite, got {number!r}")
    return number


def _sech(x: npt.NDArray[np.float64]) -> npt.NDArray[np.float64]:
    """sech(x) without overflow in the far tails."""
    decay = np.exp(-np.abs(x))
    result: npt.NDArray[np.float64] = 2 * decay / (1 + decay * decay)
    return result


def pulse(
    w: Grid | npt.ArrayLike | None = None,
    shape: str = "sech2",
    *,
    fwhm: float,
    energy: float | None = None,
    photons: float | None = None,
    delay: float = 0.0,
    chirp: float = 0.0,
    grid: Grid | npt.ArrayLike | None = None,
) -> npt.NDArray[np.complex128]:
    """The spectral field of a pulse centred on the grid's carrier.

    The transform-limited pulse has the intensity FWHM `fwhm`; `chirp` then adds
    group-delay dispersion and `delay` moves it in time. In the package's convention (see
    :func:`vexlume.time_axis`: the trace is ``X_t = Σ_k F_k exp(+2πi k t / P)``) the field is

        F(ω) = A·|a(Ω)|·exp(−iω·delay − i·chirp·Ω²/2),   Ω = ω − ω₀,

    so the group delay of frequency ω is ``delay + chirp·Ω``: a **positive** `chirp`
    (normal dispersion, as after glass) puts the **red** (lower frequencies) **ahead**, a
    negative one the blue. A positive `delay` moves the pulse to ``t = +delay``.

    * ``"sech2"``: field ``sech(t/τ)`` in time, intensity ``sech²(t/τ)``,
      ``τ = fwhm / (2·acosh√2) ≈ fwhm / 1.7627``; spectrum ``sech(πτΩ/2)``.
    * ``"gaussian"``: field ``exp(−t²/(2T₀²))``, intensity ``exp(−t²/T₀²)``,
      ``T₀ = fwhm / (2√ln2)``; spectrum ``exp(−Ω²T₀²/2)``. A chirp broadens it to
      ``fwhm·√(1 + (chirp/T₀²)²)``.

    The amplitude ``A`` is set on the grid itself, so ``vexlume.energy(field, grid)`` and
    the unfiltered energy of :func:`vexlume.measure` are exactly `energy` (or
    ``vexlume.photons(field, grid)`` is exactly `photons`).

    Parameters
    ----------
    w : Grid or array_like, shape (P,)
        The angular-frequency grid; the pulse is centred on its carrier
        ``ω₀ = w[P // 2]``.
    shape : {"sech2", "gaussian"}, default "sech2"
    fwhm : float
        Intensity full width at half maximum of the transform-limited pulse, seconds.
    energy : float, optional
        Pulse energy in joules ``Σ_k |F_k|² dw``.
    photons : float, optional
        Photon number ``Σ_k |F_k|² dw / (ħ|w_k|)`` instead; give exactly one of
        `energy` and `photons`.
    delay : float, default 0
        Time of the pulse's centre in seconds, within the window ``[−T/2, T/2)``.
    chirp : float, default 0
        Group-delay dispersion ``d(group delay)/dω`` in s² (``1e-26`` is 10,000 fs²).

    Returns
    -------
    ndarray of complex128, shape (P,)
        The spectral field, in √(J·s) per grid point as :func:`vexlume.measure` reads it.

    Raises
    ------
    VexlumeTypeError
        An argument of the wrong type, or not exactly one of `energy` and `photons`.
    VexlumeValueError
        A bad value (non-positive `fwhm`, negative `energy`, unknown `shape`, `delay`
        outside the window), or a pulse that does not fit the grid: an intensity at the
        edges of the time window, or a spectrum at the ends of the grid, above 1e-4 of
        its peak (the pulse would wrap around the window, or its spectrum be cut off).

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 2048, time_window=20e-12)
    >>> field = vexlume.pulse(grid, "sech2", fwhm=100e-15, energy=2e-12)
    >>> round(vexlume.energy(field, grid) * 1e12, 12)          # pJ
    2.0
    >>> round(vexlume.fwhm(field, grid) * 1e15, 6)             # fs
    100.0
    """
    grid = _grid_of(w, grid)
    if not isinstance(shape, str):
        raise VexlumeTypeError(
            f"shape must be a string, one of {SHAPES}, got {type(shape).__name__}")
    if shape not in SHAPES:
        raise VexlumeValueError(f"shape must be one of {SHAPES}, got {shape!r}")
    width = _real(fwhm, "fwhm")
    if width <= 0:
        raise VexlumeValueError(f"fwhm must be positive, got {width!r} s")
    if (energy is None) == (photons is None):
        raise VexlumeTypeError("give exactly one of energy (joules) and photons")
    amount_name = "energy" if energy is not None else "photons"
    amount = _real(energy if energy is not None else photons, amount_name)
    if amount < 0:
        raise VexlumeValueError(f"{amount_name} must not be negative, got {amount!r}")
    delay = _real(delay, "delay")
    chirp = _real(chirp, "chirp")
    half_window = grid.time_window / 2
    if not -half_window <= delay < half_window:
        raise VexlumeValueError(
            f"delay {_si(delay, 's')} lies outside the time window [−{_si(half_window, 's')}, "
            f"{_si(half_window, 's')})")

    w = grid.w
    detuning = w - grid.carrier
    if shape == "gaussian":
        t0 = width / (2 * math.sqrt(math.log(2)))
        amplitude = np.exp(-0.5 * (detuning * t0) ** 2)
    else:
        tau = width / (2 * math.acosh(math.sqrt(2)))
        amplitude = _sech(0.5 * math.pi * tau * detuning)

    power = amplitude * amplitude
    peak = float(power.max())
    spectral_edge = max(float(power[0]), float(power[-1])) / peak if peak > 0 else 1.0
    if spectral_edge > _EDGE_LIMIT:
        raise VexlumeValueError(
            f"the pulse's spectrum does not fit the grid: at the grid's ends its power is "
            f"{spectral_edge:.2g} of its peak (at most {_EDGE_LIMIT:g}); a {_si(width, 's')} "
            f"{shape} pulse needs a shorter time step than {_si(grid.dt, 's')}")

    phase = -w * delay - 0.5 * chirp * detuning * detuning
    field = amplitude * np.exp(1j * phase)
    dw = grid.dw
    if energy is not None:
        scale = math.sqrt(amount / float(np.sum(power) * dw))
    else:
        scale = math.sqrt(amount / float(np.sum(power * dw / (HBAR * np.abs(w)))))

    trace = _trace_power(field)
    ends = grid.points // 2 + grid.points % 2     # the samples at t ≈ +T/2 and at −T/2
    edge = max(float(trace[ends - 1]), float(trace[ends % grid.points]))
    temporal_edge = edge / float(trace.max())
    if temporal_edge > _EDGE_LIMIT:
        raise VexlumeValueError(
            f"the pulse does not fit the time window: at the window's edges "
            f"(±{_si(half_window, 's')}) its intensity is {temporal_edge:.2g} of its peak "
            f"(at most {_EDGE_LIMIT:g}), so it would wrap around; use a longer time window, "
            f"a shorter or less chirped pulse, or a delay nearer 0")
    result: npt.NDArray[np.complex128] = field * scale
    return result


def _trace_power(fields: npt.NDArray[np.complex128]) -> npt.NDArray[np.float64]:
    """``|X_t|²`` of the unnormalised inverse DFT ``X_t = Σ_k F_k exp(+2πi k t / P)``."""
    points = fields.shape[-1]
    trace = np.fft.ifft(fields, axis=-1) * points
    power: npt.NDArray[np.float64] = trace.real ** 2 + trace.imag ** 2
    return power


def _fields(field: npt.ArrayLike, grid: Grid) -> npt.NDArray[np.complex128]:
    array = check.as_array(field, "field", np.complex128, allow_bool=False)
    if array.ndim == 0:
        raise VexlumeValueError(
            "field must be a spectrum (shape (P,)) or spectra (shape (..., P)), got a scalar")
    check.check_points(array, "field", "spectrum", grid.points)
    check.check_finite(array, "field",
                       lambda where: f"index {where if len(where) > 1 else where[0]}")
    return array


def _grid_of(w: Grid | npt.ArrayLike | None, grid: Grid | npt.ArrayLike | None) -> Grid:
    value = check.renamed(w, grid, "grid", "w")
    if value is None:
        raise VexlumeTypeError("w is required: the angular-frequency grid (a Grid or an array)")
    return as_grid(value)


def _result(values: npt.NDArray[np.float64]) -> Any:
    return float(values) if values.ndim == 0 else values


def energy(field: npt.ArrayLike, w: Grid | npt.ArrayLike | None = None, *,
           grid: Grid | npt.ArrayLike | None = None) -> Any:
    """Energy ``Σ_k |F_k|² dw`` of a spectral field, in joules.

    Parameters
    ----------
    field : array_like, shape (P,) or (..., P)
        One spectral field, or several along the leading axes.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s. (Its old name ``grid=`` still works, with
        a DeprecationWarning, until the next release.)

    Returns
    -------
    float, or ndarray of float64 of the leading shape
    """
    grid = _grid_of(w, grid)
    fields = _fields(field, grid)
    return _result(np.sum(fields.real ** 2 + fields.imag ** 2, axis=-1) * grid.dw)


def photons(field: npt.ArrayLike, w: Grid | npt.ArrayLike | None = None, *,
            grid: Grid | npt.ArrayLike | None = None) -> Any:
    """Photon number ``Σ_k |F_k|² dw / (ħ|w_k|)`` of a spectral field.

    Parameters
    ----------
    field : array_like, shape (P,) or (..., P)
        One spectral field, or several along the leading axes.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s. (Its old name ``grid=`` still works, with
        a DeprecationWarning, until the next release.)

    Returns
    -------
    float, or ndarray of float64 of the leading shape
    """
    grid = _grid_of(w, grid)
    fields = _fields(field, grid)
    per_photon = HBAR * np.abs(grid.w)
    return _result(np.sum((fields.real ** 2 + fields.imag ** 2) / per_photon, axis=-1) * grid.dw)


def intensity(field: npt.ArrayLike, w: Grid | npt.ArrayLike | None = None, *,
              grid: Grid | npt.ArrayLike | None = None) -> npt.NDArray[np.float64]:
    """Instantaneous power of a field on the grid's time axis ``grid.t``, in watts.

    The trace is the package's ``X_t = Σ_k F_k exp(+2πi k t / P)`` and the power
    ``|X_t|²·dw²/(2π)``, so that ``Σ_t I_t·dt`` is the energy. The samples are in the
    order of ``grid.t`` (:func:`vexlume.time_axis`): t = 0 first, negative times in the
    second half. To plot in time order::

        plt.plot(np.fft.fftshift(grid.t), np.fft.fftshift(intensity(field, grid), axes=-1))

    Parameters
    ----------
    field : array_like, shape (P,) or (..., P)
        One spectral field, or several along the leading axes.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s. (Its old name ``grid=`` still works, with
        a DeprecationWarning, until the next release.)

    Returns
    -------
    ndarray of float64, the shape of `field`
    """
    grid = _grid_of(w, grid)
    fields = _fields(field, grid)
    power: npt.NDArray[np.float64] = _trace_power(fields) * (grid.dw ** 2 / (2 * math.pi))
    return power


class _Trace:
    """The intensity of one spectral field at any time between its samples.

    The trace is the trigonometric polynomial ``X(s) = Σ_k F_k exp(+2πi (k − c) s / P)``
    of the sample position s; shifting the frequencies by c leaves ``|X|`` unchanged and,
    with c at the carrier, keeps the phases small. At whole s it is the DFT's sample.
    """

    def __init__(self, spectrum: npt.NDArray[np.complex128]) -> None:
        points = spectrum.shape[0]
        self.spectrum = spectrum
        self.frequencies = (2 * math.pi / points) * (np.arange(points) - points // 2)

    def power(self, position: float) -> float:
        value = complex(np.dot(self.spectrum, np.exp(1j * self.frequencies * position)))
        return value.real ** 2 + value.imag ** 2

    def slope(self, position: float) -> float:
        """``d|X|²/ds = 2 Re(X* X')``."""
        terms = self.spectrum * np.exp(1j * self.frequencies * position)
        value = complex(terms.sum())
        derivative = complex(np.dot(terms, 1j * self.frequencies))
        return 2 * (value.real * derivative.real + value.imag * derivative.imag)


def _root(function: Callable[[float], float], a: float, b: float, tolerance: float) -> float:
    """A zero of `function` between `a` (where it is >= 0) and `b` (where it is < 0):
    regula falsi with the Illinois rule, to ``|function| <= tolerance`` or 1e-12 of a
    sample."""
    fa, fb = function(a), function(b)
    c = a
    kept = 0
    for _ in range(100):
        c = (a * fb - b * fa) / (fb - fa)
        fc = function(c)
        if abs(fc) <= tolerance or abs(b - a) <= 1e-12:
            break
        if fc < 0:
            b, fb = c, fc
            if kept == -1:
                fa /= 2
            kept = -1
        else:
            a, fa = c, fc
            if kept == 1:
                fb /= 2
            kept = 1
    return c


def _width(spectrum: npt.NDArray[np.complex128], power: npt.NDArray[np.float64]) -> float:
    """The FWHM of one trace in samples."""
    peak_index = int(np.argmax(power))
    if not power[peak_index] > 0:
        raise VexlumeValueError("the field is zero: it has no FWHM")
    trace = _Trace(spectrum)
    # The true peak lies within a sample of the highest one; its height sets the level.
    scale = float(power[peak_index])
    peak_at = float(peak_index)
    for a, b in ((peak_index - 1, peak_index), (peak_index, peak_index + 1)):
        if trace.slope(a) >= 0 > trace.slope(b):
            peak_at = _root(trace.slope, a, b, 1e-14 * scale)
            break
    half = max(trace.power(peak_at), scale) / 2
    # The window is periodic: walk out from the peak on both sides, around the ends.
    reach = 0.0
    for direction, side in ((1, np.roll(power, -peak_index)),
                            (-1, np.roll(power[::-1], peak_index + 1))):
        below = np.flatnonzero(side < half)
        if below.size == 0:
            raise VexlumeValueError(
                "the intensity never falls to half its peak within the time window: the "
                "field has no FWHM on this grid")
        step = int(below[0])
        inside = float(peak_index + direction * (step - 1))
        outside = float(peak_index + direction * step)
        if trace.power(inside) >= half > trace.power(outside):
            crossing = _root(lambda s: trace.power(s) - half, inside, outside, 1e-13 * half)
        else:   # rounding disagrees with the sampled intensities: interpolate linearly
            level_in, level_out = float(side[step - 1]), float(side[step])
            crossing = inside + direction * (level_in - half) / (level_in - level_out)
        reach += direction * (crossing - peak_at)
    return reach


def fwhm(field: npt.ArrayLike, w: Grid | npt.ArrayLike | None = None, *,
         grid: Grid | npt.ArrayLike | None = None) -> Any:
    """Full width at half maximum of a field's intensity in time, in seconds.

    Measured on :func:`intensity`: from the highest sample outwards on both sides (the
    window wraps around) to where the intensity first falls below half its peak. The
    peak and both crossings are placed to about 1e-12 of a sample on the trace between
    the samples, which the field's spectrum defines exactly (the band-limited
    interpolation of the samples), so the result does not depend on where the samples
    happen to fall.

    Parameters
    ----------
    field : array_like, shape (P,) or (..., P)
        One spectral field, or several along the leading axes.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s. (Its old name ``grid=`` still works, with
        a DeprecationWarning, until the next release.)

    Returns
    -------
    float, or ndarray of float64 of the leading shape

    Raises
    ------
    VexlumeValueError
        A zero field, or an intensity that stays above half its peak over the window.
    """
    grid = _grid_of(w, grid)
    fields = _fields(field, grid)
    power = _trace_power(fields)
    rows = power.reshape(-1, grid.points)
    spectra = fields.reshape(-1, grid.points)
    widths = np.array([_width(spectrum, row) * grid.dt for spectrum, row in zip(spectra, rows)])
    return _result(widths.reshape(power.shape[:-1]))
