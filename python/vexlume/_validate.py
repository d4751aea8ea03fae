"""Conversion and checks of everything a caller passes to :func:`vexlume.measure`.

Every check runs before any computation; each failure names the argument and says
what is wrong with it.
"""

from __future__ import annotations

import math
import numbers
import operator
from collections.abc import Callable, Sequence
from typing import Any

import numpy as np

from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError
from ._grid import GRID_TOLERANCE, check_not_wavelengths, time_axis

SEED_LIMIT = 2**64


def _as_numeric(value: Any, name: str, dtype: type, *, allow_bool: bool) -> np.ndarray:
    """`value` as an array (no copy when it is one) after the dtype checks."""
    try:
        array = np.asarray(value)
    except (ValueError, TypeError) as error:
        raise VexlumeValueError(f"{name} could not be converted to an array: {error}") from None
    kind = array.dtype.kind
    target = np.dtype(dtype)
    if kind == "b" and not allow_bool:
        raise VexlumeTypeError(f"{name} must be numeric, got a boolean array")
    if kind == "c" and target.kind != "c":
        raise VexlumeTypeError(
            f"{name} must be real, got dtype {array.dtype} (complex values are not accepted)")
    if kind not in "biufc":
        raise VexlumeTypeError(
            f"{name} must be a real or complex numeric array, got dtype {array.dtype}")
    if not np.can_cast(array.dtype, target, casting="safe"):
        raise VexlumeTypeError(
            f"{name} has dtype {array.dtype}, which does not convert to {target} without "
            f"losing precision; convert it explicitly")
    return array


def _converted(array: np.ndarray, name: str, dtype: type) -> np.ndarray:
    try:
        return np.ascontiguousarray(array, dtype=dtype)
    except MemoryError:
        raise VexlumeRuntimeError(
            f"not enough memory to convert {name} (shape {array.shape}) to "
            f"{np.dtype(dtype)}") from None


def as_array(value: Any, name: str, dtype: type, *, allow_bool: bool) -> np.ndarray:
    """`value` as a C-contiguous array of `dtype`, if NumPy's safe casting allows it."""
    return _converted(_as_numeric(value, name, dtype, allow_bool=allow_bool), name, dtype)


def as_grid(value: Any) -> np.ndarray:
    """The grid `w` as a checked, C-contiguous float64 array."""
    given = _as_numeric(value, "w", np.float64, allow_bool=False)
    w = _converted(given, "w", np.float64)
    check_grid(w, given.dtype)
    return w


#: Element types the native code reads in place (native byte order): complex128,
#: complex64, float64, float32 and the signed and unsigned integers.
ENSEMBLE_TYPES = "DFdfbhilqBHILQ"


def as_ensemble(value: Any, name: str) -> np.ndarray:
    """`value` as an array the native code reads where it lies: any layout (strided,
    reversed, broadcast, Fortran order, a memmap) of an element type it converts row by
    row. Only other types that cast safely to complex128 (float16, byte-swapped data)
    are converted here, as a whole."""
    array = _as_numeric(value, name, np.complex128, allow_bool=False)
    if array.dtype.char in ENSEMBLE_TYPES and array.dtype.isnative:
        return array
    return _converted(array, name, np.complex128)


def _first_bad(mask: np.ndarray) -> tuple[int, ...]:
    return tuple(int(i) for i in np.argwhere(mask)[0])


def check_finite(array: np.ndarray, name: str, describe: Callable[[tuple[int, ...]], str]) -> None:
    # A NaN or infinity anywhere makes the sum non-finite, and the sum reads the array
    # once without a temporary; only then is each value looked at (the sum of finite
    # but huge values may overflow, so that alone is no verdict).
    with np.errstate(all="ignore"):
        if np.isfinite(array.sum()):
            return
    finite = np.isfinite(array)
    if not finite.all():
        where = _first_bad(~finite)
        raise VexlumeValueError(
            f"{name} must be finite, but has {array[where].item()!r} at {describe(where)}")


def check_grid(w: np.ndarray, given_dtype: np.dtype[Any] | None = None) -> None:
    """Checks the float64 grid `w`; `given_dtype` is the dtype the caller passed, named
    when its rounding is why the grid is not uniform."""
    if w.ndim != 1:
        raise VexlumeValueError(f"w must be one-dimensional, got shape {w.shape}")
    if w.shape[0] < 2:
        raise VexlumeValueError(f"w must have at least 2 points, got {w.shape[0]}")
    check_finite(w, "w", lambda where: f"w[{where[0]}]")
    check_not_wavelengths(w)
    steps = np.diff(w)
    if not (steps > 0).all():
        k = int(np.argmax(steps <= 0))
        raise VexlumeValueError(
            f"w must be strictly increasing, but w[{k + 1}] = {float(w[k + 1])!r} follows "
            f"w[{k}] = {float(w[k])!r}")
    dw = float(steps[0])
    deviation = np.abs(steps - dw) / dw
    if deviation.max() > GRID_TOLERANCE:
        k = int(np.argmax(deviation))
        if given_dtype is not None and given_dtype.kind == "f" and given_dtype.itemsize < 8:
            raise VexlumeValueError(
                f"w has dtype {given_dtype}, whose rounding makes the grid non-uniform: the "
                f"step w[{k + 1}] - w[{k}] differs from w[1] - w[0] by a fraction "
                f"{deviation[k]:.3g} (at most {GRID_TOLERANCE:g} allowed); pass the grid "
                f"as float64 (for example np.linspace(..., dtype=np.float64))")
        raise VexlumeValueError(
            f"w must be uniform: the step w[{k + 1}] - w[{k}] = {float(steps[k])!r} differs from "
            f"w[1] - w[0] = {dw!r} by a fraction {deviation[k]:.3g} "
            f"(at most {GRID_TOLERANCE:g} allowed)")
    if w[0] <= 0 <= w[-1]:
        raise VexlumeValueError(
            f"w runs from {float(w[0])!r} to {float(w[-1])!r} and so includes or crosses zero; vexlume "
            f"needs absolute angular frequencies in rad/s (the carrier included, "
            f"2π times the frequency in Hz), not detunings from a carrier")


def as_rows(array: np.ndarray, name: str, row_name: str) -> np.ndarray:
    if array.ndim == 1:
        return array.reshape(1, -1)
    if array.ndim != 2:
        raise VexlumeValueError(
            f"{name} must have one {row_name} per row (2 dimensions) or be a single "
            f"{row_name} (1 dimension), got shape {array.shape}")
    return array


def check_points(array: np.ndarray, name: str, per: str, points: int) -> None:
    if array.shape[-1] != points:
        raise VexlumeValueError(
            f"{name} has {array.shape[-1]} points per {per} but w has {points}")


def check_masks(masks: np.ndarray) -> None:
    check_finite(masks, "masks", lambda where: f"masks[{where[0]}] point {where[1]}")
    outside = np.abs(masks) > 1
    if outside.any():
        j, k = _first_bad(outside)
        raise VexlumeValueError(
            f"masks are amplitude transmissions within [-1, 1], but masks[{j}] is "
            f"{float(masks[j, k])!r} at point {k}")


def as_integer(value: Any, name: str) -> int:
    if isinstance(value, (bool, np.bool_)):
        raise VexlumeTypeError(f"{name} must be an integer, got a bool")
    try:
        return operator.index(value)
    except TypeError:
        raise VexlumeTypeError(
            f"{name} must be an integer, got {type(value).__name__}") from None


def check_seed(seed: Any) -> int | None:
    if seed is None:
        return None
    value = as_integer(seed, "seed")
    if not 0 <= value < SEED_LIMIT:
        raise VexlumeValueError(f"seed must be None or an integer in [0, 2**64), got {value}")
    return value


def check_threads(threads: Any) -> int | None:
    if threads is None:
        return None
    value = as_integer(threads, "threads")
    if value < 1:
        raise VexlumeValueError(f"threads must be None or a positive integer, got {value}")
    # A cap above the pool's size means the whole pool; keep it in the native range.
    return min(value, 2**32)


def check_first_row(first_row: Any, realisations: int) -> int:
    value = as_integer(first_row, "first_row")
    if value < 0:
        raise VexlumeValueError(f"first_row must be a non-negative integer, got {value}")
    if value >= SEED_LIMIT or value + realisations > SEED_LIMIT:
        raise VexlumeValueError(
            f"first_row must be below 2**64 and first_row + number of realisations must not "
            f"exceed 2**64, got {value} + {realisations}")
    return value


def check_gate(gate: Any, w: np.ndarray) -> tuple[float, float] | None:
    if gate is None:
        return None
    if isinstance(gate, (str, bytes)) or not isinstance(gate, Sequence | np.ndarray):
        raise VexlumeTypeError(
            f"gate must be None or a pair (t_min, t_max) of times in seconds, "
            f"got {type(gate).__name__}")
    if len(gate) != 2:
        raise VexlumeValueError(
            f"gate must be a pair (t_min, t_max) of times in seconds, got {len(gate)} values")
    bounds = []
    for label, value in zip(("t_min", "t_max"), gate):
        if isinstance(value, (bool, np.bool_)) or not isinstance(value, numbers.Real):
            raise VexlumeTypeError(
                f"gate {label} must be a real number (seconds), got {type(value).__name__}")
        value = float(value)
        if not math.isfinite(value):
            raise VexlumeValueError(f"gate {label} must be finite, got {value}")
        bounds.append(value)
    t_min, t_max = bounds
    if not t_min < t_max:
        raise VexlumeValueError(f"gate must have t_min < t_max, got ({t_min!r}, {t_max!r})")
    times = time_axis(w)
    if not ((times >= t_min) & (times <= t_max)).any():
        raise VexlumeValueError(
            f"gate ({t_min!r}, {t_max!r}) s holds no sample of the time window, whose "
            f"samples run from {float(times.min())!r} s to {float(times.max())!r} s in steps "
            f"of {float(times[1] - times[0])!r} s")
    return t_min, t_max


def check_flag(value: Any, name: str) -> bool:
    if not isinstance(value, (bool, np.bool_)):
        raise VexlumeTypeError(f"{name} must be True or False, got {type(value).__name__}")
    return bool(value)


def check_progress(progress: Any) -> None:
    if progress is None or isinstance(progress, (bool, np.bool_)) or callable(progress):
        return
    raise VexlumeTypeError(
        f"progress must be None, True, False or a callable(done, total), "
        f"got {type(progress).__name__}")


def check_names(names: Any, masks: int) -> tuple[str, ...]:
    if names is None:
        return ("unfiltered",) + tuple(f"mask {j}" for j in range(masks))
    if isinstance(names, str) or not isinstance(names, Sequence | np.ndarray):
        raise VexlumeTypeError(
            f"names must be a sequence of strings, got {type(names).__name__}")
    given: tuple[str, ...] = tuple(names)
    for name in given:
        if not isinstance(name, str):
            raise VexlumeTypeError(
                f"names must be strings, got {type(name).__name__} ({name!r})")
    if len(given) == masks:
        return ("unfiltered",) + given
    if len(given) == masks + 1:
        return given
    raise VexlumeValueError(
        f"names must name the {masks} masks (or all {masks + 1} rows, unfiltered first), "
        f"got {len(names)} names")


def as_mean_field(value: Any, points: int) -> np.ndarray:
    """`value` as one finite complex128 spectrum of `points` points (a mean field)."""
    field = as_array(value, "mean_field", np.complex128, allow_bool=False)
    if field.ndim != 1:
        raise VexlumeValueError(
            f"mean_field must be one spectrum (1 dimension), got shape {field.shape}")
    check_points(field, "mean_field", "spectrum", points)
    check_finite(field, "mean_field", lambda where: f"point {where[0]}")
    return field
