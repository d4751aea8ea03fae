"""measure() over ensembles that are read in row chunks: zarr arrays, h5py datasets,
anything with ``.shape``, ``.dtype`` and row slicing that gives NumPy arrays."""

from __future__ import annotations

import contextlib
import os
import time
import warnings
from collections.abc import Generator
from concurrent.futures import ThreadPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

from . import _validate as check
from ._errors import VexlumeValueError, VexlumeWarning
from ._gate import auto_gates, is_auto, spanning_gate
from ._measurement import Measurement

__all__ = ["is_row_source", "ColumnSums", "column_sums", "chunk_rows", "measure_rows"]

#: Bytes of one chunk read at a time, when the store has no chunking of its own.
CHUNK_BYTES = 8 << 20

#: Rows summed at a time for the mean field.
SUM_ROWS = 256

#: Seconds between two progress reports (the last one always comes).
REPORT_INTERVAL = 0.1


def is_row_source(spectra: Any) -> bool:
    """Whether `spectra` is read in row chunks rather than taken as one array: an object
    that is not a NumPy array (a ``numpy.memmap`` is one, read in place) but has
    ``shape``, ``dtype`` that NumPy knows and ``__getitem__`` (a zarr array, an h5py
    dataset, ...)."""
    if isinstance(spectra, (np.ndarray, list, tuple)):
        return False
    if not all(hasattr(spectra, name) for name in ("shape", "dtype", "__getitem__")):
        return False
    try:  # a dtype NumPy does not know (a tensor library's, say): convert it whole
        np.dtype(spectra.dtype)
    except TypeError:
        return False
    return True


class ColumnSums:
    """Column sums of an ensemble fed in blocks of any size, in complex128.

    Rows are copied into a buffer of :data:`SUM_ROWS` rows, and each full buffer is summed
    and added to the total, so the bits depend only on the rows in order: not on their
    dtype or layout, nor on how they were split into blocks.
    """

    def __init__(self, points: int) -> None:
        self.total = np.zeros(points, np.complex128)
        self.buffer = np.empty((SUM_ROWS, points), np.complex128)
        self.filled = 0

    def add(self, rows: np.ndarray) -> None:
        start = 0
        with np.errstate(all="ignore"):  # a non-finite value is reported by its own check
            while start < rows.shape[0]:
                take = min(SUM_ROWS - self.filled, rows.shape[0] - start)
                self.buffer[self.filled:self.filled + take] = rows[start:start + take]
                self.filled += take
                start += take
                if self.filled == SUM_ROWS:
                    self._flush()

    def _flush(self) -> None:
        with np.errstate(all="ignore"):
            self.total += self.buffer[:self.filled].sum(axis=0)
        self.filled = 0

    def result(self) -> npt.NDArray[np.complex128]:
        if self.filled:
            self._flush()
        return self.total


def column_sums(rows: np.ndarray) -> npt.NDArray[np.complex128]:
    """Column sums of an (N, P) array as :class:`ColumnSums` forms them."""
    sums = ColumnSums(rows.shape[1])
    sums.add(rows)
    return sums.result()


def chunk_rows(spectra: Any, points: int, itemsize: int) -> int:
    """Rows read at a time: a whole number of the store's own chunks of rows (one at
    least) near :data:`CHUNK_BYTES`, or that many bytes' worth without store chunks."""
    target = max(1, CHUNK_BYTES // max(1, points * itemsize))
    chunks = getattr(spectra, "chunks", None)
    if isinstance(chunks, tuple) and chunks and isinstance(chunks[0], (int, np.integer)) \
            and int(chunks[0]) > 0:
        store = int(chunks[0])
        return store * max(1, target // store)
    return target


def _blocks(spectra: Any, realisations: int,
            rows: int) -> Generator[tuple[int, np.ndarray], None, None]:
    """(first row, block) for consecutive blocks, the next one read on a thread of its own
    while the caller works on the current one."""
    starts = list(range(0, realisations, rows))
    if not starts:
        return

    def read(start: int) -> np.ndarray:
        return np.asarray(spectra[start:min(start + rows, realisations)])

    with ThreadPoolExecutor(max_workers=1, thread_name_prefix="vexlume-reader") as reader:
        pending = reader.submit(read, starts[0])
        try:
            for index, start in enumerate(starts):
                block = pending.result()
                if index + 1 < len(starts):
                    pending = reader.submit(read, starts[index + 1])
                yield start, block
        finally:
            pending.cancel()


def _checked(block: np.ndarray, start: int, first_row: int, shape: tuple[int, int],
             rows: int, finite: bool = False) -> np.ndarray:
    """`block` if it has the rows asked for; with `finite`, also checked for NaN and
    infinity (the measurement itself finds them in the blocks it reads)."""
    expected = (min(rows, shape[0] - start), shape[1])
    if block.shape != expected:
        raise VexlumeValueError(
            f"spectra gave a block of shape {block.shape} for rows from {start}, not "
            f"{expected}: its row slices must agree with its shape {shape}")
    if finite:
        check.check_finite(block, "spectra",
                           lambda where: f"realisation {first_row + start + where[0]}, "
                                         f"point {where[1]}")
    return block


class _GlobalProgress:
    """Turns every chunk's (done, total) into (rows done in the call, all rows), at most
    every :data:`REPORT_INTERVAL` seconds and once at the end."""

    def __init__(self, reporter: Any, total: int) -> None:
        self.reporter = reporter
        self.total = total
        self.offset = 0
        self.last = -np.inf

    def __call__(self, done: int, _: int) -> None:
        now = time.monotonic()
        rows = self.offset + done
        if rows == self.total or now - self.last >= REPORT_INTERVAL:
            self.last = now
            self.reporter(rows, self.total)


def measure_rows(spectra: Any, w: Any, masks: Any, *, seed: Any, gate: Any,
                 zero_point: Any, threads: Any, progress: Any, first_row: Any,
                 mean_field: Any, names: Any, vacuum: Any) -> Measurement:
    """:func:`vexlume.measure` of an ensemble read in row chunks; see its docstring."""
    from ._measure import _Reporter, measure

    try:
        shape = tuple(int(extent) for extent in spectra.shape)
        dtype = np.dtype(spectra.dtype)
    except TypeError as error:
        raise VexlumeValueError(f"spectra has no usable shape and dtype: {error}") from None
    if len(shape) == 1:
        return measure(np.asarray(spectra[:]), w, masks, seed=seed, gate=gate,
                       zero_point=zero_point, threads=threads, progress=progress,
                       first_row=first_row, mean_field=mean_field, names=names,
                       vacuum=vacuum)
    if len(shape) != 2:
        raise VexlumeValueError(
            f"spectra must have one realisation per row (2 dimensions) or be a single "
            f"realisation (1 dimension), got shape {shape}")
    realisations, points = shape
    auto = is_auto(gate)
    # Every argument is checked as the in-memory call checks it, on no rows at all.
    probe = measure(np.zeros((0, points), dtype), w, masks, seed=seed,
                    gate=None if auto else gate, zero_point=zero_point, threads=threads,
                    progress=False, first_row=0, mean_field=mean_field, names=names,
                    vacuum=vacuum)
    check.check_progress(progress)
    first_row = check.check_first_row(first_row, realisations)
    # One seed for every chunk, recorded, so that the call can be repeated.
    chosen_seed = probe.seed if probe.seed is not None else int.from_bytes(os.urandom(8),
                                                                           "little")
    rows = chunk_rows(spectra, points, max(dtype.itemsize, 1))

    estimate = mean_field is None
    sums = ColumnSums(points)
    field = probe.mean_field
    if estimate and auto:
        # the automatic gate needs the mean field before the first realisation is measured
        with contextlib.closing(_blocks(spectra, realisations, rows)) as blocks:
            for start, block in blocks:
                sums.add(_checked(block, start, first_row, shape, rows, finite=True))
        total = sums.result()
        field = total / realisations if realisations else total.copy()
    gate_bounds = (spanning_gate(auto_gates(probe.w, probe.masks, field,
                                              realisations if estimate else 0))
                   if auto else probe.gate)

    energy = np.empty((len(probe.names), realisations))
    centre = np.empty((len(probe.names), realisations))
    reporter = _Reporter(progress, realisations)
    forward = _GlobalProgress(reporter, realisations) if reporter.active else None
    try:
        with contextlib.closing(_blocks(spectra, realisations, rows)) as blocks, \
                warnings.catch_warnings():
            # a gate that deserves a warning had it from the check above
            warnings.simplefilter("ignore", VexlumeWarning)
            for start, block in blocks:
                block = _checked(block, start, first_row, shape, rows)
                if estimate and not auto:
                    sums.add(block)
                if forward is not None:
                    forward.offset = start
                part = measure(block, probe.w, probe.masks, seed=chosen_seed,
                               gate=gate_bounds, zero_point=probe.zero_point,
                               threads=threads, progress=forward or False,
                               first_row=first_row + start, mean_field=field,
                               names=probe.names, vacuum=vacuum)
                energy[:, start:start + block.shape[0]] = part.energy
                centre[:, start:start + block.shape[0]] = part.centre
    finally:
        reporter.close()
    total = sums.result()
    if estimate and not auto:
        field = total / realisations if realisations else total.copy()
    return Measurement(
        energy=energy, centre=centre, w=probe.w, masks=probe.masks, mean_field=field,
        gate=gate_bounds, zero_point=probe.zero_point, names=probe.names, seed=chosen_seed,
        first_row=first_row, vacuum=probe.vacuum,
        gate_mode="auto" if auto else probe.gate_mode,
        mean_field_rows=realisations if estimate else 0,
        mean_field_sums=total if estimate and realisations else None)
