"""Every public call's arguments, converted and checked in one place.

Each check runs before any computation; each failure names the argument and says what is
wrong with it, in one style. :func:`measure_request` turns the arguments of a measurement
(in memory, streamed from a store, or on Dask) into one frozen :class:`MeasureRequest`.
"""

from __future__ import annotations

import math
import numbers
import operator
import os
import sys
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from ._axes import GRID_TOLERANCE, gate_samples, sample_times, time_step
from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError, VexlumeWarning

SEED_LIMIT = 2**64

#: Absolute angular frequencies of light, in rad/s, that a grid must lie within: from the
#: far infrared (about 190 µm) to the extreme ultraviolet (about 19 nm).
OPTICAL_RANGE = (1e13, 1e17)

#: The vacuum kinds an ensemble may carry.
VACUUM_KINDS = ("phase", "gaussian")

#: The value of ``gate`` that asks for the automatic gate.
AUTO = "auto"

#: An explicit gate holding fewer samples than this draws a warning.
FEWEST_GATE_SAMPLES = 3

_PACKAGE = str(Path(__file__).resolve().parent)


def warn(message: str, category: type[Warning] = VexlumeWarning) -> None:
    """Issues a warning attributed to the caller's code: the first frame outside the
    package, however deep inside it the warning is raised."""
    level = 2  # the caller of this function
    frame = sys._getframe(1)
    while frame is not None and str(Path(frame.f_code.co_filename).resolve().parent) \
            .startswith(_PACKAGE):
        frame = frame.f_back  # type: ignore[assignment]
        level += 1
    warnings.warn(message, category, stacklevel=level)


def renamed(value: Any, old_value: Any, old: str, new: str, *, missing: Any = None) -> Any:
    """The value of an argument renamed from `old` to `new`: `old_value` (with a
    DeprecationWarning) when only the old name was given."""
    if old_value is missing:
        return value
    if value is not missing:
        raise VexlumeTypeError(f"give {new} only ({old} is its old name)")
    warn(f"{old}= is deprecated and will be removed in the next release; use {new}=",
         DeprecationWarning)
    return old_value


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


def _unit_hint(largest: float) -> str:
    if largest < 1e-3:
        return ("; that is a wavelength axis in metres. Do not interpolate a spectrum from "
                "a wavelength axis: resampling a field that carries vacuum noise correlates "
                "the noise of neighbouring points and changes the statistics vexlume "
                "measures; take the field onto a frequency grid from the time domain "
                "(vexlume.from_time_domain) or from the source's own frequency grid")
    if 10 <= largest <= 1e5:
        return "; these look like wavelengths in nanometres"
    if largest < OPTICAL_RANGE[0]:
        return ("; detunings from a carrier need the carrier added, and frequencies in Hz "
                "need a factor 2π")
    return ""


def check_optical(w: np.ndarray) -> None:
    """Refuses a grid whose values cannot be absolute angular frequencies of light."""
    low, high = OPTICAL_RANGE
    magnitude = np.abs(w)
    if magnitude.min() >= low and magnitude.max() <= high:
        return
    smallest, largest = float(magnitude.min()), float(magnitude.max())
    raise VexlumeValueError(
        f"w must be absolute angular frequencies of light in rad/s, between {low:g} and "
        f"{high:g} rad/s (2π times the frequency in Hz), but |w| runs from {smallest:.4g} "
        f"to {largest:.4g}{_unit_hint(largest)}; vexlume.Grid.from_wavelength builds a "
        f"grid from a wavelength")


def _wavelength_axis_hint(steps: npt.NDArray[np.float64]) -> str:
    """A hint when the steps vary smoothly in one direction: a grid converted from a
    uniform wavelength axis."""
    change = np.diff(steps)
    if change.shape[0] >= 2 and ((change > 0).all() or (change < 0).all()):
        return ("; its steps change smoothly, as those of a grid converted from a uniform "
                "wavelength axis do: resample the spectra onto a uniform frequency grid "
                "(vexlume.Grid.from_wavelength builds one)")
    return ""


def check_grid(w: np.ndarray, given_dtype: np.dtype[Any] | None = None) -> None:
    """Checks the float64 grid `w`; `given_dtype` is the dtype the caller passed, named
    when its rounding is why the grid is not uniform."""
    if w.ndim != 1:
        raise VexlumeValueError(f"w must be one-dimensional, got shape {w.shape}")
    if w.shape[0] < 2:
        raise VexlumeValueError(f"w must have at least 2 points, got {w.shape[0]}")
    check_finite(w, "w", lambda where: f"w[{where[0]}]")
    if w.min() <= 0 <= w.max():
        raise VexlumeValueError(
            f"w runs from {float(w[0])!r} to {float(w[-1])!r} and so includes or crosses zero; vexlume "
            f"needs absolute angular frequencies in rad/s (the carrier included, "
            f"2π times the frequency in Hz), not detunings from a carrier")
    check_optical(w)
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
            f"(at most {GRID_TOLERANCE:g} allowed){_wavelength_axis_hint(steps)}")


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


#: A complex mask's modulus may exceed 1 by this much (a phase ``exp(iψ)`` computed in
#: floating point); it admits no vacuum then.
COMPLEX_MASK_SLACK = 1e-12


def as_masks(value: Any) -> np.ndarray:
    """Masks as float64 (real, boolean or integer values) or complex128 (complex values:
    phase filters), C-contiguous."""
    array = _as_numeric(value, "masks", np.complex128, allow_bool=True)
    dtype = np.complex128 if array.dtype.kind == "c" else np.float64
    return _converted(_as_numeric(array, "masks", dtype, allow_bool=True), "masks", dtype)


def check_masks(masks: np.ndarray) -> None:
    check_finite(masks, "masks", lambda where: f"masks[{where[0]}] point {where[1]}")
    if np.iscomplexobj(masks):
        modulus = np.abs(masks)
        outside = modulus > 1 + COMPLEX_MASK_SLACK
        if outside.any():
            j, k = _first_bad(outside)
            raise VexlumeValueError(
                f"complex masks are amplitude transmissions with |m| ≤ 1, but masks[{j}] "
                f"is {complex(masks[j, k])!r} (|m| = {float(modulus[j, k])!r}) at point {k}")
        return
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
    times = sample_times(w)
    if not gate_samples(times, (t_min, t_max), time_step(w)).any():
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


def check_vacuum(vacuum: Any) -> str:
    """`vacuum` if it names a known kind of vacuum noise, else a clear error."""
    if not isinstance(vacuum, str):
        raise VexlumeTypeError(
            f"vacuum must be one of {', '.join(map(repr, VACUUM_KINDS))}, got "
            f"{type(vacuum).__name__}")
    if vacuum not in VACUUM_KINDS:
        raise VexlumeValueError(
            f"vacuum must be one of {', '.join(map(repr, VACUUM_KINDS))}, got {vacuum!r}")
    return vacuum


def is_auto(gate: Any) -> bool:
    """True for ``gate="auto"``; a clear error for any other string."""
    if not isinstance(gate, str):
        return False
    if gate != AUTO:
        raise VexlumeValueError(
            f"gate must be None, {AUTO!r} or a pair (t_min, t_max) of times in seconds, "
            f"got the string {gate!r}")
    return True


def warn_about_gate(gate: tuple[float, float], w: np.ndarray) -> None:
    """Warns when a gate given by the caller looks like a mistake of unit: fewer than
    :data:`FEWEST_GATE_SAMPLES` samples inside, or reaching more than one sample beyond
    the window."""
    times = sample_times(w)
    earliest, latest = float(times.min()), float(times.max())
    dt = time_step(w)
    inside = int(np.count_nonzero(gate_samples(times, gate, dt)))
    window = (f"the time window runs from {earliest:.4g} s to {latest:.4g} s in samples of "
              f"{dt:.4g} s")
    # one sample of slack, and a little more for the rounding of a bound computed
    # from the window (-T/2 or T/2) in another order of operations
    slack = dt * (1 + 1e-9)
    if gate[0] < earliest - slack or gate[1] > latest + slack:
        problem = f"reaches beyond the time window ({window})"
    elif inside < FEWEST_GATE_SAMPLES:
        problem = (f"holds only {inside} sample{'s' if inside != 1 else ''} ({window}), too "
                   f"few for a centre")
    else:
        return
    warn(f"gate ({gate[0]:.4g}, {gate[1]:.4g}) s {problem}; gate bounds are in seconds "
         f"(1 ps = 1e-12 s)")


def draw_seed(seed: int | None) -> int:
    """`seed`, or a fresh one from the operating system's entropy for an unseeded call,
    so that the result records a seed that repeats it."""
    return seed if seed is not None else int.from_bytes(os.urandom(8), "little")


def check_count(value: Any, name: str, points: int) -> int:
    """A number of realisations `name` to generate of `points` points each."""
    count = as_integer(value, name)
    if count < 0:
        raise VexlumeValueError(f"{name} must be a non-negative integer, got {count}")
    if count * max(points, 1) * 16 > sys.maxsize:
        raise VexlumeValueError(
            f"{name} = {count} realisations of {points} points are more than any machine "
            f"can address; generate them in pieces with first_row")
    return count


def ensemble_shape(spectra: Any) -> tuple[int, int]:
    """The (realisations, points) of an ensemble given as an array or a store."""
    try:
        shape = tuple(operator.index(extent) for extent in spectra.shape)
    except (TypeError, AttributeError) as error:
        raise VexlumeValueError(f"spectra has no usable shape: {error}") from None
    if len(shape) == 1:
        return 1, shape[0]
    if len(shape) != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions) or be a single "
            f"realisation (1 dimension), got shape {shape}")
    return shape[0], shape[1]


def check_ensemble_dtype(dtype: Any) -> np.dtype[Any]:
    """The dtype of an ensemble in a store, if NumPy casts it safely to complex128."""
    try:
        given: np.dtype[Any] = np.dtype(dtype)
    except TypeError as error:
        raise VexlumeTypeError(f"spectra has a dtype NumPy does not know: {error}") from None
    _as_numeric(np.zeros(0, given), "spectra", np.complex128, allow_bool=False)
    return given


@dataclass(frozen=True)
class MeasureRequest:
    """The checked arguments of one measurement, whatever path measures it.

    ``seed`` is always an integer (drawn for an unseeded call, so the result repeats);
    ``gate`` is the explicit gate or None; ``auto_gate`` says whether the gate is to be
    chosen from the mean field; ``mean_field`` is the given mean field or None (to be
    estimated from the ensemble).
    """

    realisations: int
    w: npt.NDArray[np.float64]
    masks: npt.NDArray[np.float64] | npt.NDArray[np.complex128]
    seed: int
    gate: tuple[float, float] | None
    auto_gate: bool
    zero_point: bool
    threads: int | None
    progress: Any
    first_row: int
    mean_field: npt.NDArray[np.complex128] | None
    names: tuple[str, ...]
    vacuum: str

    @property
    def points(self) -> int:
        return int(self.w.shape[0])

    @property
    def gate_mode(self) -> str:
        return "auto" if self.auto_gate else ("none" if self.gate is None else "given")


def measure_request(realisations: int, w: Any, masks: Any, *, seed: Any, gate: Any,
                    zero_point: Any, threads: Any, progress: Any, first_row: Any,
                    mean_field: Any, names: Any, vacuum: Any,
                    spectra_points: int | None = None) -> MeasureRequest:
    """Checks the arguments of a measurement of `realisations` rows of `spectra_points`
    points (None: as many as the grid) and returns them as a :class:`MeasureRequest`."""
    w_array = as_grid(w)
    points = int(w_array.shape[0])
    if spectra_points is not None and spectra_points != points:
        raise VexlumeValueError(
            f"spectra has {spectra_points} points per realisation but w has {points}")
    if masks is None:
        masks_array = np.zeros((0, points))
    else:
        masks_array = as_rows(as_masks(masks), "masks", "mask")
        check_points(masks_array, "masks", "mask", points)
    check_masks(masks_array)
    field = as_mean_field(mean_field, points) if mean_field is not None else None
    auto = is_auto(gate)
    bounds = None if auto else check_gate(gate, w_array)
    if bounds is not None:
        warn_about_gate(bounds, w_array)
    kind = check_vacuum(vacuum)
    zero_point = check_flag(zero_point, "zero_point")
    threads = check_threads(threads)
    chosen_seed = draw_seed(check_seed(seed))
    first_row = check_first_row(first_row, realisations)
    check_progress(progress)
    row_names = check_names(names, masks_array.shape[0])
    return MeasureRequest(
        realisations=realisations, w=w_array, masks=masks_array, seed=chosen_seed,
        gate=bounds, auto_gate=auto, zero_point=zero_point, threads=threads,
        progress=progress, first_row=first_row, mean_field=field, names=row_names,
        vacuum=kind)
