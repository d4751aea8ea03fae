"""The frequency grid and the time axis that goes with it."""

from __future__ import annotations

import math
import numbers
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _request as check
from ._axes import (GRID_TOLERANCE, HBAR, grid_step, sample_times, time_step,
                    vacuum_amplitude_squared)
from ._errors import VexlumeTypeError, VexlumeValueError
from ._format import si

_si = si   # the one SI formatter, under the name this package used

__all__ = ["HBAR", "SPEED_OF_LIGHT", "GRID_TOLERANCE", "Grid", "as_grid", "grid_values",
           "grid_step", "time_step", "time_axis", "vacuum_amplitude_squared"]

#: Speed of light in vacuum in m/s (exact in the SI).
SPEED_OF_LIGHT = 299_792_458.0


def time_axis(w: npt.ArrayLike | Grid) -> npt.NDArray[np.float64]:
    """Times of the samples of a pulse's temporal trace on the grid ``w``, in seconds.

    Sample ``t`` of the inverse DFT ``X_t = Σ_k F_k exp(+2πi k t / P)`` sits at time
    ``t·dt`` for ``t < ceil(P/2)`` and at ``(t − P)·dt`` otherwise, with
    ``dt = 2π / (P·dw)``, evaluated as ``1 / (P·(dw·0.5/π))`` (see :func:`time_step`;
    every path of the package uses these very bits): the window is ``[−T/2, T/2)`` with
    ``T = 2π/dw``, and a spectrum with a flat phase is a pulse at ``t = 0``. A spectral
    phase ``φ(ω) = −ω·τ`` delays the pulse to ``t = +τ``. The array is in the order of
    the DFT samples (it starts at 0, not at the earliest time).

    Parameters
    ----------
    w : array_like, shape (P,), or Grid
        Uniform angular-frequency grid in rad/s, checked as :func:`vexlume.measure`
        checks it.

    Returns
    -------
    ndarray of float64, shape (P,)
        The time of every sample, in seconds.

    Examples
    --------
    >>> w = 1.2e15 + np.arange(4) * 1e12
    >>> time_axis(w) / (2 * np.pi / (4 * 1e12))
    array([ 0.,  1., -2., -1.])
    """
    return sample_times(w.w if isinstance(w, Grid) else check.as_grid(w))


def grid_values(w: npt.ArrayLike | Grid) -> npt.ArrayLike:
    """The angular frequencies of `w`: a :class:`Grid`'s ``w``, anything else unchanged.

    Functions that take a grid call this where ``w`` enters, so a :class:`Grid` goes
    wherever an array of angular frequencies does.
    """
    return w.w if isinstance(w, Grid) else w


def as_grid(w: npt.ArrayLike | Grid) -> Grid:
    """`w` as a :class:`Grid`: a Grid unchanged, an array validated (see :class:`Grid`)."""
    return w if isinstance(w, Grid) else Grid(w)


def _positive(value: Any, name: str) -> float:
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
        raise VexlumeTypeError(f"{name} must be a real number, got {type(value).__name__}")
    number = float(value)
    if not (math.isfinite(number) and number > 0):
        raise VexlumeValueError(f"{name} must be positive and finite, got {number!r}")
    return number


def _carrier(carrier: float | None, centre: float | None) -> Any:
    value = check.renamed(carrier, centre, "centre", "carrier")
    if value is None:
        raise VexlumeTypeError("carrier is required (the carrier's wavelength or frequency)")
    return value


def _points(value: Any) -> int:
    if value is None:
        raise VexlumeTypeError("points is required (the number of grid points)")
    if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Integral):
        raise VexlumeTypeError(f"points must be an integer, got {type(value).__name__}")
    points = int(value)
    if points < 2:
        raise VexlumeValueError(f"points must be at least 2, got {points}")
    return points


class Grid:
    """A uniform angular-frequency grid, and the time axis that goes with it.

    A Grid is immutable. Build one from what you know about the light:

    * :meth:`Grid.from_wavelength` -- carrier wavelength in metres, number of points and
      time window (or time step);
    * :meth:`Grid.from_frequency` -- the same with the carrier frequency in Hz;
    * ``Grid(w)`` -- from an existing array of angular frequencies in rad/s, checked as
      :func:`vexlume.measure` checks its ``w`` (finite, strictly increasing, uniform,
      all on one side of zero, at least 2 points). The array is copied.

    The carrier is the grid point at index ``points // 2``. Every function of the
    package that takes an angular-frequency array ``w`` also takes a Grid, and
    ``numpy.asarray(grid)`` is ``grid.w``.

    Parameters
    ----------
    w : array_like, shape (P,)
        Absolute angular frequencies in rad/s (2π times the frequency in Hz).

    Attributes
    ----------
    w : ndarray of float64, shape (P,)
        The angular frequencies, rad/s (read-only).
    points : int
        P, the number of grid points.
    dw : float
        The grid step ``w[1] − w[0]``, rad/s.
    t : ndarray of float64, shape (P,)
        The times of the samples of a trace on this grid in seconds, in the order of
        :func:`vexlume.time_axis`: ``0, dt, 2dt, …`` then ``−T/2 …, −dt`` (read-only). Use
        ``numpy.fft.fftshift`` on it and on a trace to put them in time order.
    dt : float
        The time step ``2π / (P·dw)``, seconds.
    time_window : float
        The width ``T = 2π / dw`` of the time window ``[−T/2, T/2)``, seconds.
    carrier_index : int
        ``points // 2``.
    carrier : float
        ``w[points // 2]``, rad/s.
    carrier_frequency, carrier_wavelength : float
        The carrier in Hz and its vacuum wavelength in metres.
    frequency : ndarray of float64, shape (P,)
        ``w / 2π``, Hz.
    wavelength : ndarray of float64, shape (P,)
        Vacuum wavelengths ``2πc / |w|``, metres (falling along the grid when ``w`` rises).

    Examples
    --------
    >>> grid = Grid.from_wavelength(1550e-9, points=4096, time_window=100e-12)
    >>> grid.carrier_index, round(grid.dt * 1e15, 3)        # index, fs
    (2048, 24.414)
    >>> grid  # doctest: +NORMALIZE_WHITESPACE
    Grid(4096 points, carrier 1550 nm (193.4 THz, w = 1.215e+15 rad/s),
         span 1401.7–1733.6 nm (40.95 THz, dw = 6.283e+10 rad/s),
         time window 100 ps (dt = 24.41 fs))
    """

    __slots__ = ("_w", "_t")
    _w: npt.NDArray[np.float64]
    _t: npt.NDArray[np.float64]

    def __init__(self, w: npt.ArrayLike | Grid) -> None:
        if isinstance(w, Grid):
            values = w.w
        else:
            values = check.as_grid(w)
            # A copy of our own: later changes to the caller's array must not move the grid.
            values = np.array(values, dtype=np.float64, copy=True)
            values.flags.writeable = False
        times = sample_times(values)
        times.flags.writeable = False
        object.__setattr__(self, "_w", values)
        object.__setattr__(self, "_t", times)

    @classmethod
    def from_wavelength(cls, carrier: float | None = None, points: int | None = None, *,
                        time_window: float | None = None, time_step: float | None = None,
                        centre: float | None = None) -> Grid:
        """A grid around a carrier given by its vacuum wavelength.

        Parameters
        ----------
        carrier : float
            Vacuum wavelength of the carrier in metres (``1550e-9`` for 1550 nm). It sits
            at index ``points // 2``. (Its old name ``centre=`` still works, with a
            DeprecationWarning, until the next release.)
        points : int
            Number of grid points, at least 2.
        time_window : float, optional
            Width ``T`` of the time window in seconds; the grid step is ``dw = 2π/T``.
        time_step : float, optional
            Time step ``dt`` in seconds instead; then ``dw = 2π/(points·dt)``. Give
            exactly one of `time_window` and `time_step`.

        Returns
        -------
        Grid

        Raises
        ------
        VexlumeTypeError
            A value of the wrong type, or not exactly one of `time_window`, `time_step`.
        VexlumeValueError
            A non-positive value, or a grid that would reach zero frequency (the span
            ``2π/dt`` is more than twice the carrier) or whose step is too fine for
            float64 next to the carrier.
        """
        wavelength = _positive(_carrier(carrier, centre), "carrier")
        return cls._around(2 * math.pi * SPEED_OF_LIGHT / wavelength, points, time_window,
                           time_step)

    @classmethod
    def from_frequency(cls, carrier: float | None = None, points: int | None = None, *,
                       time_window: float | None = None, time_step: float | None = None,
                       centre: float | None = None) -> Grid:
        """A grid around a carrier given by its frequency in Hz (converted to rad/s).

        Parameters
        ----------
        carrier : float
            Carrier frequency in Hz (``193.4e12`` near 1550 nm); the grid's ``w`` is
            ``2π`` times the frequencies. It sits at index ``points // 2``. (Old name:
            ``centre=``, deprecated.)
        points, time_window, time_step
            As for :meth:`from_wavelength`.

        Returns
        -------
        Grid
        """
        frequency = _positive(_carrier(carrier, centre), "carrier")
        return cls._around(2 * math.pi * frequency, points, time_window, time_step)

    @classmethod
    def _around(cls, carrier: float, points: Any, time_window: Any, time_step: Any) -> Grid:
        points = _points(points)
        if (time_window is None) == (time_step is None):
            raise VexlumeTypeError("give exactly one of time_window and time_step (seconds)")
        if time_window is not None:
            dw = 2 * math.pi / _positive(time_window, "time_window")
        else:
            dw = 2 * math.pi / (points * _positive(time_step, "time_step"))
        try:
            offsets = np.arange(points, dtype=np.float64) - points // 2
            w = carrier + offsets * dw
        except MemoryError:
            raise VexlumeValueError(
                f"points = {points} is more than this machine's memory holds for a grid "
                f"({points * 8 / 2**30:.3g} GiB per array)") from None
        if not np.isfinite(w).all():
            raise VexlumeValueError(
                f"a grid of {points} points with a step of {dw!r} rad/s around {carrier!r} "
                f"rad/s does not fit in float64")
        if w[0] <= 0:
            dt = 2 * math.pi / (points * dw)
            raise VexlumeValueError(
                f"a time step of {_si(dt, 's')} is too short for a carrier of {carrier:.4g} "
                f"rad/s: the grid's span 2π/dt = {points * dw:.4g} rad/s reaches below zero "
                f"frequency (lowest point {float(w[0]):.4g} rad/s); the time step must exceed "
                f"π/carrier = {_si(math.pi / carrier, 's')} (fewer points or a longer time "
                f"window)")
        if dw < 1e-9 * float(w[-1]):
            raise VexlumeValueError(
                f"the grid step {dw:.4g} rad/s (time window {_si(2 * math.pi / dw, 's')}) is "
                f"too fine to resolve next to frequencies of {float(w[-1]):.4g} rad/s in "
                f"float64; use a shorter time window")
        return cls(w)

    # --- the grid's quantities ---

    @property
    def w(self) -> npt.NDArray[np.float64]:
        return self._w

    @property
    def points(self) -> int:
        return int(self._w.shape[0])

    @property
    def dw(self) -> float:
        return float(self._w[1] - self._w[0])

    @property
    def t(self) -> npt.NDArray[np.float64]:
        return self._t

    @property
    def dt(self) -> float:
        return time_step(self.w)

    @property
    def time_window(self) -> float:
        return 2 * math.pi / self.dw

    @property
    def carrier_index(self) -> int:
        return self.points // 2

    @property
    def carrier(self) -> float:
        return float(self._w[self.carrier_index])

    @property
    def carrier_frequency(self) -> float:
        return self.carrier / (2 * math.pi)

    @property
    def carrier_wavelength(self) -> float:
        return 2 * math.pi * SPEED_OF_LIGHT / abs(self.carrier)

    @property
    def frequency(self) -> npt.NDArray[np.float64]:
        return self._w / (2 * math.pi)

    @property
    def wavelength(self) -> npt.NDArray[np.float64]:
        return 2 * math.pi * SPEED_OF_LIGHT / np.abs(self._w)

    # --- an immutable value ---

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"Grid is immutable: cannot set {name!r}")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"Grid is immutable: cannot delete {name!r}")

    def __reduce__(self) -> tuple[type[Grid], tuple[npt.NDArray[np.float64]]]:
        return (Grid, (self._w,))

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Grid):
            return NotImplemented
        return bool(np.array_equal(self._w, other._w))

    def __hash__(self) -> int:
        return hash(self._w.tobytes())

    def __len__(self) -> int:
        return self.points

    def __array__(self, dtype: Any = None, copy: bool | None = None) -> npt.NDArray[Any]:
        if copy is False and dtype is not None and np.dtype(dtype) != self._w.dtype:
            raise ValueError("a Grid's w is float64: converting it needs a copy")
        values = self._w if dtype is None else self._w.astype(dtype, copy=False)
        return np.array(values, copy=True) if copy else values

    def __repr__(self) -> str:
        w = self._w
        lowest, highest = np.abs(float(w[0])), np.abs(float(w[-1]))
        long_end = 2 * math.pi * SPEED_OF_LIGHT / min(lowest, highest)
        short_end = 2 * math.pi * SPEED_OF_LIGHT / max(lowest, highest)
        width = abs(float(w[-1] - w[0])) / (2 * math.pi)
        return (f"Grid({self.points} points, carrier {self.carrier_wavelength * 1e9:.5g} nm "
                f"({_si(self.carrier_frequency, 'Hz')}, w = {self.carrier:.4g} rad/s), "
                f"span {short_end * 1e9:.5g}–{long_end * 1e9:.5g} nm ({_si(width, 'Hz')}, "
                f"dw = {self.dw:.4g} rad/s), time window {_si(self.time_window, 's')} "
                f"(dt = {_si(self.dt, 's')}))")

