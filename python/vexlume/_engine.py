"""The only caller of :mod:`vexlume._native`: progress, and one translation of its errors.

The native module raises built-in exceptions for its own failures: ``RuntimeError`` (a
failure inside the computation), ``MemoryError``, ``TypeError``, ``OverflowError`` and
``ValueError(message, realisation, point)`` for a non-finite value met while reading
rows. Those, and only those, become the package's :class:`VexlumeError` family.
Exceptions raised by Python code that runs during a call (a signal handler, a progress
callback) reach the caller unchanged, whatever their type.
"""

from __future__ import annotations

import signal
import sys
import time
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _native
from ._axes import time_step, widened
from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError

__all__ = ["ProgressCallback", "Progress", "measure", "generate", "bin_power_sums", "node_sums",
           "fftw_wisdom_accepted"]

ProgressCallback = Callable[[int, int], Any]

#: Seconds between two progress reports (the last one always comes).
REPORT_INTERVAL = 0.1

#: The exception types the native module raises for failures of its own.
_NATIVE_TYPES = (RuntimeError, MemoryError, TypeError, ValueError, OverflowError)


def _in_notebook() -> bool:
    """True inside a Jupyter (IPython kernel) session."""
    if "IPython" not in sys.modules:
        return False
    try:
        from IPython import get_ipython
    except ImportError:  # pragma: no cover - IPython half-imported
        return False
    shell = get_ipython()
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


def _wants_bar(progress: bool | ProgressCallback | None) -> bool:
    if progress is None:
        stderr = sys.stderr
        try:
            terminal = stderr is not None and stderr.isatty()
        except (AttributeError, ValueError):  # replaced or closed stream
            terminal = False
        return terminal or _in_notebook()
    return bool(progress) and not callable(progress)


class Progress:
    """The progress of one public call over `total` realisations, fed by any number of
    native calls: forwards ``(done, total)`` to the caller's callback or a tqdm bar, at
    most every :data:`REPORT_INTERVAL` seconds and once at the end, and remembers an
    exception the callback raised so that it reaches the caller unchanged.

    A native call over the rows from ``offset`` on reports through :meth:`part`.
    """

    def __init__(self, progress: bool | ProgressCallback | None, total: int,
                 description: str) -> None:
        self.raised: BaseException | None = None
        self.total = total
        self.callback: ProgressCallback | None = None
        self.bar: Any = None
        self._last = -float("inf")
        if callable(progress) and not isinstance(progress, bool):
            self.callback = progress
        elif _wants_bar(progress):
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, unit="pulse", desc=description, leave=True)

    @property
    def active(self) -> bool:
        return self.callback is not None or self.bar is not None

    def report(self, done: int) -> None:
        now = time.monotonic()
        if done != self.total and now - self._last < REPORT_INTERVAL:
            return
        self._last = now
        try:
            if self.callback is not None:
                self.callback(done, self.total)
            elif self.bar is not None:
                self.bar.update(done - self.bar.n)
        except BaseException as error:
            self.raised = error
            raise

    def part(self, offset: int) -> Callable[[int, int], None] | None:
        """The callback for a native call over the rows from `offset` on."""
        if not self.active:
            return None

        def forward(done: int, _: int) -> None:
            self.report(offset + done)
        return forward

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()

    def __enter__(self) -> Progress:
        return self

    def __exit__(self, kind: type[BaseException] | None, error: BaseException | None,
                 traceback: TracebackType | None) -> None:
        self.close()


def _handler_codes() -> set[Any]:
    """The code objects of the Python signal handlers installed now."""
    codes = set()
    for number in signal.valid_signals():
        try:
            handler = signal.getsignal(number)
        except (ValueError, OSError):  # pragma: no cover - a signal Python cannot query
            continue
        if not callable(handler):
            continue
        function = getattr(handler, "__func__", handler)
        code = getattr(function, "__code__", None) or getattr(
            getattr(type(handler), "__call__", None), "__code__", None)
        if code is not None:
            codes.add(code)
    return codes


def _raised_by_native(error: BaseException) -> bool:
    """Whether the native module raised `error` for a failure of its own: one of its
    types, and not raised by a signal handler that ran while the call waited (its
    frames are in the traceback)."""
    if type(error) not in _NATIVE_TYPES:
        return False
    codes = _handler_codes()
    traceback = error.__traceback__
    while traceback is not None:
        if traceback.tb_frame.f_code in codes:
            return False
        traceback = traceback.tb_next
    return True


def _translated(error: BaseException,
                value_at: Callable[[int, int], Any] | None) -> BaseException:
    if isinstance(error, ValueError) and len(error.args) == 3 and value_at is not None:
        _, row, point = error.args
        return VexlumeValueError(
            f"spectra must be finite, but has {value_at(row, point)!r} at realisation "
            f"{row}, point {point}")
    if isinstance(error, MemoryError):
        return VexlumeRuntimeError(f"out of memory: {error}")
    if isinstance(error, ValueError):
        return VexlumeValueError(str(error))
    if isinstance(error, TypeError):
        return VexlumeTypeError(str(error))
    return VexlumeRuntimeError(str(error))


def _call(function: Callable[..., Any], arguments: tuple[Any, ...], progress: Progress | None,
          value_at: Callable[[int, int], Any] | None = None) -> Any:
    try:
        result = function(*arguments)
    except BaseException as error:
        if progress is not None and error is progress.raised:
            raise
        if not _raised_by_native(error):
            raise
        raise _translated(error, value_at) from None
    if progress is not None and progress.raised is not None:
        raise progress.raised
    return result


def kernel_gates(gates: Sequence[tuple[float, float] | None],
                 w: npt.NDArray[np.float64]) -> list[tuple[float, float] | None] | None:
    """The gates of every row as the kernel takes them: each widened by its rounding
    slack (an edge within rounding of a sample keeps it); None when no row has one."""
    if all(gate is None for gate in gates):
        return None
    dt = time_step(w)
    return [None if gate is None else widened(gate, dt) for gate in gates]


def measure(spectra: np.ndarray, w: npt.NDArray[np.float64], masks: npt.NDArray[Any],
            seed: int, first_row: int, gates: Sequence[tuple[float, float] | None],
            zero_point: bool, threads: int | None, progress: Progress | None, offset: int = 0
            ) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """Energies and centres of the rows of `spectra` (global rows from `first_row`),
    behind real or complex `masks`, each row's centre in its own gate (`gates`: one per
    row, the unfiltered one first, None for the whole window); `offset` is where they
    start among the realisations `progress` counts."""
    def value_at(row: int, point: int) -> Any:
        return spectra[row - first_row, point].item()

    callback = progress.part(offset) if progress is not None else None
    energy, centre = _call(
        _native.measure,
        (spectra, w, masks, seed, first_row, kernel_gates(gates, w), zero_point, threads,
         callback),
        progress, value_at)
    return energy, centre


def generate(mean_field: npt.NDArray[np.complex128], w: npt.NDArray[np.float64],
             out: npt.NDArray[np.complex128], seed: int | None, first_row: int, gaussian: bool,
             threads: int | None, progress: Progress | None, offset: int = 0) -> None:
    """Rows ``first_row ..`` of a coherent ensemble, written into `out`."""
    callback = progress.part(offset) if progress is not None else None
    _call(_native.coherent_ensemble,
          (mean_field, w, out, seed, first_row, gaussian, threads, callback), progress)


def bin_power_sums(spectra: npt.NDArray[np.complex128], scale: npt.NDArray[np.float64],
                   reference: npt.NDArray[np.complex128], threads: int | None = None
                   ) -> npt.NDArray[np.float64]:
    """The per-bin power sums of every whole 256-row node of `spectra`."""
    sums: npt.NDArray[np.float64] = _call(
        _native.bin_power_sums, (spectra, scale, reference, threads), None)
    return sums


def node_sums(rows: npt.NDArray[np.float64], node_rows: int, threads: int | None = None
              ) -> npt.NDArray[np.float64]:
    """The column sums of every whole node of `node_rows` rows (a power of two, at most
    256) of `rows`, by pairwise halving."""
    sums: npt.NDArray[np.float64] = _call(_native.node_sums, (rows, node_rows, threads), None)
    return sums


def fftw_wisdom_accepted() -> bool:
    """Whether this FFTW takes the plans shipped with the package."""
    return bool(_native.fftw_wisdom_accepted())
