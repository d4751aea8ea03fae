"""vexlume on a Dask cluster: one ensemble measured (or generated) by many workers.

:func:`measure` takes a Dask array of spectra, one realisation per row, and measures every
block of rows on the worker that holds it; :func:`coherent_ensemble` generates an ensemble
on the workers, so that it can be stored or measured without ever existing on the client.
Seeded results are the bits one :func:`vexlume.measure` call on the whole ensemble gives,
whatever the chunking: every block is measured with the global index of its first row.

Needs the optional dependencies (``pip install "vexlume[dask]"``): ``dask[distributed]``,
and zarr to write results with :meth:`DaskMeasurement.to_zarr`. Without a distributed
``Client`` the work runs on Dask's default (local) scheduler.
"""

from __future__ import annotations

import hashlib
import importlib
import math
import os
import platform
import secrets
import warnings
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import TYPE_CHECKING, Any, Literal

import numpy as np
import numpy.typing as npt

try:
    import dask
    import dask.array as da
except ImportError as error:  # pragma: no cover - depends on the environment
    raise ImportError(
        'vexlume.dask needs Dask: pip install "vexlume[dask]" '
        '(installs dask[distributed] and zarr)') from error

from . import _validate as check
from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError, VexlumeWarning
from ._gate import auto_gate, is_auto, warn_about_gate
from ._grid import grid_values
from ._measurement import Measurement, Summary, _Setup, _warn_without_vacuum, summarise
from ._physics import check_vacuum
from ._quadratures import dask_homodyne as homodyne
from ._quadratures import dask_noise_spectrum as noise_spectrum
from ._quadratures import dask_squeezing_modes as squeezing_modes
from ._statistics import EnsembleStatistics

if TYPE_CHECKING:
    from dask.delayed import Delayed

__all__ = ["measure", "coherent_ensemble", "DaskMeasurement", "open_zarr", "check_workers",
           "noise_spectrum", "homodyne", "squeezing_modes"]

FloatArray = npt.NDArray[np.float64]

#: Blocks of rows made from an array in client memory hold about this many bytes.
_CLIENT_BLOCK_BYTES = 64 << 20

#: A graph carrying more than this many bytes of arrays from client memory draws a warning.
_CLIENT_MEMORY_WARNING_BYTES = 16 << 20


# --- the cluster: workers' versions and their share of cores ---------------------------

def _client() -> Any | None:
    """The distributed Client in use, or None (Dask's local scheduler)."""
    try:
        from distributed import default_client
    except ImportError:  # pragma: no cover - dask without distributed
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _build() -> dict[str, Any]:
    """What makes seeded bits the same: the package version, the compiled module's
    contents and the machine type."""
    from . import __version__

    path = getattr(importlib.import_module("._native", __package__), "__file__", None)
    digest = ""
    if path:
        with open(path, "rb") as module:
            digest = hashlib.sha256(module.read()).hexdigest()[:16]
    return {"version": __version__, "native": digest, "machine": platform.machine()}


def _worker_setup(threads_on_host: dict[str, int], dask_worker: Any = None
                  ) -> dict[str, Any]:
    """Runs on every worker: its build, and the threads one of its tasks may use (its
    host's processors divided among all Dask threads there). Sizes the worker's vexlume
    pool to its share of cores (that times its Dask threads) unless its environment sets
    ``VEXLUME_NUM_THREADS`` already."""
    from distributed.comm import get_address_host

    cpus = len(os.sched_getaffinity(0))
    host_threads = threads_on_host.get(get_address_host(dask_worker.address), 1)
    per_task = max(1, cpus // max(host_threads, 1))
    if "VEXLUME_NUM_THREADS" not in os.environ:
        os.environ["VEXLUME_NUM_THREADS"] = str(per_task * dask_worker.state.nthreads)
    return {**_build(), "per_task": per_task, "pool": os.environ["VEXLUME_NUM_THREADS"]}


def _takes_n_workers(client: Any) -> bool:
    """Newer clients report at most a few workers unless asked for all."""
    import inspect

    return "n_workers" in inspect.signature(client.scheduler_info).parameters


_checked: dict[tuple[int, frozenset[str]], dict[str, int]] = {}


def check_workers(client: Any | None = None) -> dict[str, int]:
    """Check that every worker runs this vexlume build, and size their pools.

    Called by :func:`measure` and :func:`coherent_ensemble` before they build any task
    (once per set of workers). A task may use its host's processors divided among all
    Dask threads on that host, and is capped to that many vexlume threads; a worker's
    vexlume pool is sized to that times its Dask threads, through
    ``VEXLUME_NUM_THREADS`` in the worker's process, unless the worker's environment sets
    it already (it takes effect where the pool has not started yet).

    Returns the threads per task of every worker address ({} without a distributed
    client). Raises :class:`VexlumeRuntimeError` when a worker runs another vexlume
    version; warns (:class:`VexlumeWarning`) when only the compiled module or the machine
    type differs, since seeded bits are promised only within one build on one machine
    type.
    """
    client = client if client is not None else _client()
    if client is None:
        return {}
    workers = client.scheduler_info(n_workers=-1)["workers"] if _takes_n_workers(client) \
        else client.scheduler_info()["workers"]
    key = (id(client), frozenset(workers))
    if key in _checked:
        return _checked[key]
    threads_on_host: dict[str, int] = {}
    for info in workers.values():
        threads_on_host[info["host"]] = threads_on_host.get(info["host"], 0) + info["nthreads"]
    mine = _build()
    try:
        reports = client.run(_worker_setup, threads_on_host)
    except ImportError as error:
        raise VexlumeRuntimeError(
            f"the workers cannot import vexlume {mine['version']} ({error}): install it "
            f"on every worker") from error
    other_versions = {address: report["version"] for address, report in reports.items()
                      if report["version"] != mine["version"]}
    if other_versions:
        listed = ", ".join(f"{address} has {version}"
                           for address, version in sorted(other_versions.items()))
        raise VexlumeRuntimeError(
            f"the workers must run the client's vexlume {mine['version']}: {listed}; "
            f"install the same version everywhere")
    differing = sorted(address for address, report in reports.items()
                       if (report["native"], report["machine"])
                       != (mine["native"], mine["machine"]))
    if differing:
        warnings.warn(VexlumeWarning(
            f"workers {', '.join(differing)} run vexlume {mine['version']} from another "
            f"build or on another machine type than the client: seeded results are the "
            f"same bit for bit only within one build on one machine type"), stacklevel=3)
    shares = {address: int(report["per_task"]) for address, report in reports.items()}
    _checked[key] = shares
    return shares


def _task_threads(shares: dict[str, int], requested: int | None) -> int | None:
    """The thread cap of one task: the worker's share, or the caller's cap if smaller."""
    if not shares:
        return requested
    try:
        from distributed import get_worker

        share = shares.get(get_worker().address)
    except (ImportError, ValueError):
        share = None
    if share is None:
        return requested
    return share if requested is None else min(share, requested)


# --- spectra as a Dask array of whole rows ----------------------------------------------

def _client_memory_bytes(array: Any) -> int:
    """Bytes of NumPy arrays held in the graph of `array` itself (data from client memory
    that every computation ships to the workers)."""
    total = 0
    for value in dict(array.__dask_graph__()).values():
        value = getattr(value, "value", value)    # Dask's data nodes wrap the data
        if isinstance(value, np.ndarray):     # a memmap too: it pickles as its data
            total += value.nbytes
    return total


def _warn_client_memory(nbytes: int) -> None:
    warnings.warn(VexlumeWarning(
        f"spectra live in client memory ({nbytes / 2**20:.0f} MiB that every computation "
        f"sends through the scheduler to the workers): store them where the workers read "
        f"them (dask.array.from_zarr, or vexlume.dask.coherent_ensemble(...).to_zarr), "
        f"or keep the ensemble small"), stacklevel=3)


def _as_rows(spectra: Any, points: int) -> Any:
    """`spectra` as a 2-D Dask array whose blocks hold whole rows."""
    if isinstance(spectra, da.Array):
        array = spectra
        nbytes = _client_memory_bytes(array)
        if nbytes > _CLIENT_MEMORY_WARNING_BYTES:
            _warn_client_memory(nbytes)
    else:
        if getattr(spectra, "shape", None) is None or getattr(spectra, "dtype", None) is None:
            spectra = np.asarray(spectra)
        if isinstance(spectra, np.ndarray) and spectra.nbytes > _CLIENT_MEMORY_WARNING_BYTES:
            _warn_client_memory(spectra.nbytes)
        if type(spectra).__module__.startswith("h5py") and _client() is not None:
            raise VexlumeTypeError(
                "spectra is an h5py dataset, which cannot be sent to Dask's worker "
                "processes: copy it into a zarr store (zarr.create_array(...)[...] = "
                "dataset[start:stop], chunk by chunk) and pass dask.array.from_zarr(store)")
        shape = tuple(spectra.shape)
        if len(shape) == 2:
            store_chunks = getattr(spectra, "chunks", None)
            if isinstance(store_chunks, tuple) and store_chunks and \
                    isinstance(store_chunks[0], int):
                rows = store_chunks[0]
            else:
                rows = max(1, _CLIENT_BLOCK_BYTES // (16 * max(shape[1], 1)))
            array = da.from_array(spectra, chunks=(rows, -1))
        else:
            array = da.from_array(spectra)
    check.as_array(np.zeros((0,) * array.ndim, dtype=array.dtype), "spectra",
                   np.complex128, allow_bool=False)
    if array.ndim == 1:
        array = array[None, :]
    if array.ndim != 2:
        raise VexlumeValueError(
            f"spectra must be 2-dimensional (realisations × points) or one realisation, "
            f"got shape {array.shape}")
    if math.isnan(array.shape[0]) or math.isnan(array.shape[1]):
        raise VexlumeValueError(
            "spectra have unknown chunk sizes; call compute_chunk_sizes() on the array first")
    if array.shape[1] != points:
        raise VexlumeValueError(
            f"spectra has {array.shape[1]} points per realisation but w has {points}")
    if len(array.chunks[1]) != 1:
        array = array.rechunk({1: -1})
    return array


def _starts(chunks: tuple[int, ...], first_row: int) -> list[int]:
    return [first_row + int(start) for start in np.cumsum((0,) + chunks[:-1])]


# --- measuring blocks -------------------------------------------------------------------

@dataclass(frozen=True)
class _BlockSetup:
    """Everything a block's measurement needs besides its rows and where they are."""

    w: FloatArray
    masks: FloatArray
    seed: int
    gate: tuple[float, float] | None
    zero_point: bool
    threads: int | None
    shares: dict[str, int]


def _measure_block(block: np.ndarray, setup: _BlockSetup, first_row: int) -> FloatArray:
    """Energies and centres of one block as an (n, 2, M + 1) array."""
    from . import _measure

    with warnings.catch_warnings():
        # The gate was checked (and warned about) on the client.
        warnings.simplefilter("ignore", VexlumeWarning)
        # Errors name rows counted from first_row: their place in the whole ensemble.
        measured = _measure.measure(
            block, setup.w, setup.masks, seed=setup.seed, gate=setup.gate,
            zero_point=setup.zero_point, first_row=first_row, progress=False,
            threads=_task_threads(setup.shares, setup.threads),
            mean_field=np.zeros(setup.w.shape[0], np.complex128))
    return np.stack([measured.energy.T, measured.centre.T], axis=1)


def _measure_located(block: np.ndarray, *, setup: _BlockSetup, first_row: int,
                     block_info: dict[Any, Any] | None = None) -> FloatArray:
    """:func:`_measure_block` for the block at its place in the array."""
    start = 0 if block_info is None else int(block_info[0]["array-location"][0][0])
    return _measure_block(block, setup, first_row + start)


def _tree(parts: list[Any], combine: Callable[[Any, Any], Any]) -> Any:
    """Combine delayed `parts` pairwise, level by level: a tree of depth log₂(len)."""
    level = list(parts)
    while len(level) > 1:
        level = [dask.delayed(combine, pure=True)(level[i], level[i + 1])
                 if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    return level[0]


@dataclass(frozen=True)
class _Range:
    """Per row: the number of finite values and their smallest and largest."""

    finite: npt.NDArray[np.int64]
    low: FloatArray
    high: FloatArray

    @classmethod
    def of(cls, values: FloatArray) -> _Range:
        finite = np.isfinite(values)
        with np.errstate(invalid="ignore"):
            low = np.min(np.where(finite, values, np.inf), axis=1, initial=np.inf)
            high = np.max(np.where(finite, values, -np.inf), axis=1, initial=-np.inf)
        return cls(finite.sum(axis=1).astype(np.int64), low, high)

    def merge(self, other: _Range) -> _Range:
        return _Range(self.finite + other.finite, np.minimum(self.low, other.low),
                      np.maximum(self.high, other.high))


def _block_statistics(block: np.ndarray) -> tuple[EnsembleStatistics, _Range]:
    energy = np.ascontiguousarray(block[:, 0, :].T)
    centre = np.ascontiguousarray(block[:, 1, :].T)
    return EnsembleStatistics.of(energy, centre), _Range.of(centre)


def _merge_statistics(a: tuple[EnsembleStatistics, _Range],
                      b: tuple[EnsembleStatistics, _Range]) -> tuple[EnsembleStatistics, _Range]:
    return EnsembleStatistics.merge([a[0], b[0]]), a[1].merge(b[1])


# --- quartiles of the centres, selected on the workers ----------------------------------

#: Bins of one refinement round, and the number of values below which a target's
#: interval is gathered and sorted.
_SELECT_BINS = 1024
_SELECT_GATHER = 4096
_SELECT_ROUNDS = 12


@dataclass(frozen=True)
class _Intervals:
    """Per (row, target): the interval [low, high) (closed at `high` where `closed`)
    that holds the target order statistic."""

    low: FloatArray
    high: FloatArray
    closed: npt.NDArray[np.bool_]

    def inside(self, values: FloatArray) -> npt.NDArray[np.bool_]:
        """(rows, targets, n): which values of every row lie in every interval."""
        x = values[:, None, :]
        low, high = self.low[..., None], self.high[..., None]
        inside: npt.NDArray[np.bool_] = (x >= low) & (
            (x < high) | (self.closed[..., None] & (x == high)))
        return inside


def _block_histogram(block: np.ndarray, intervals: _Intervals
                     ) -> tuple[Any, Any, FloatArray, FloatArray]:
    """Per (row, target): the finite values below the interval, a histogram of those in
    it, and their smallest and largest."""
    centre = block[:, 1, :].T
    with np.errstate(invalid="ignore"):
        below = np.sum(np.isfinite(centre)[:, None, :]
                       & (centre[:, None, :] < intervals.low[..., None]), axis=2)
        inside = intervals.inside(centre)
    rows, targets = intervals.low.shape
    counts = np.zeros((rows, targets, _SELECT_BINS), np.int64)
    smallest = np.full((rows, targets), np.inf)
    largest = np.full((rows, targets), -np.inf)
    for r in range(rows):
        for t in range(targets):
            values = centre[r][inside[r, t]]
            if values.size == 0:
                continue
            edges = np.linspace(intervals.low[r, t], intervals.high[r, t], _SELECT_BINS + 1)
            index = np.clip(np.searchsorted(edges, values, side="right") - 1, 0,
                            _SELECT_BINS - 1)
            counts[r, t] = np.bincount(index, minlength=_SELECT_BINS)
            smallest[r, t], largest[r, t] = values.min(), values.max()
    return below, counts, smallest, largest


def _add_histograms(a: tuple[Any, Any, FloatArray, FloatArray],
                    b: tuple[Any, Any, FloatArray, FloatArray]
                    ) -> tuple[Any, Any, FloatArray, FloatArray]:
    return a[0] + b[0], a[1] + b[1], np.minimum(a[2], b[2]), np.maximum(a[3], b[3])


def _block_values(block: np.ndarray, intervals: _Intervals, wanted: npt.NDArray[np.bool_]
                  ) -> list[list[FloatArray]]:
    """Per (row, target) still wanted: the values inside the interval."""
    centre = block[:, 1, :].T
    with np.errstate(invalid="ignore"):
        inside = intervals.inside(centre)
    rows, targets = wanted.shape
    return [[centre[r][inside[r, t]] if wanted[r, t] else np.empty(0) for t in range(targets)]
            for r in range(rows)]


def _join_values(a: list[list[FloatArray]], b: list[list[FloatArray]]) -> list[list[FloatArray]]:
    return [[np.concatenate([x, y]) for x, y in zip(row_a, row_b)] for row_a, row_b in zip(a, b)]


def _quartiles(blocks: list[Delayed], ranges: _Range) -> FloatArray:
    """The 25th and 75th percentiles of every row's finite centres, as
    ``numpy.nanpercentile`` gives them, from order statistics selected on the workers:
    each round, every block histograms its values inside each target's interval, the
    client narrows the interval to the bin holding the target's rank, and once an
    interval holds few values they are gathered and sorted. Only counts and those few
    values reach the client. NaN for rows with fewer than 2 finite centres."""
    rows = ranges.finite.shape[0]
    quartiles = np.full((2, rows), math.nan)
    lit = ranges.finite >= 2
    if not lit.any():
        return quartiles
    # Linear interpolation between order statistics k and k + 1 at h = q (n − 1).
    finite = np.maximum(ranges.finite, 1)
    positions = np.stack([0.25 * (finite - 1), 0.75 * (finite - 1)], axis=1)   # (rows, 2)
    lower_rank = np.floor(positions).astype(np.int64)
    ranks = np.concatenate([lower_rank, np.minimum(lower_rank + 1, finite[:, None] - 1)],
                           axis=1)                                            # (rows, 4)
    targets = ranks.shape[1]
    low = np.repeat(np.where(lit, ranges.low, 0.0)[:, None], targets, axis=1)
    high = np.repeat(np.where(lit, ranges.high, 0.0)[:, None], targets, axis=1)
    closed = np.ones((rows, targets), bool)
    below = np.zeros((rows, targets), np.int64)
    found = np.where(lit[:, None], low, math.nan)
    pending = lit[:, None] & (low < high)
    for round_ in range(_SELECT_ROUNDS):
        if not pending.any():
            break
        intervals = _Intervals(low.copy(), high.copy(), closed.copy())
        histogram = _tree([dask.delayed(_block_histogram, pure=True)(block, intervals)
                           for block in blocks], _add_histograms)
        below_now, counts, smallest, largest = dask.compute(histogram)[0]
        below = np.where(pending, below_now, below)
        alike = pending & (smallest == largest)      # every value left is the same
        found[alike] = smallest[alike]
        pending &= ~alike
        gather = pending & ((counts.sum(axis=2) <= _SELECT_GATHER)
                            | (round_ == _SELECT_ROUNDS - 1))
        if gather.any():
            gathered = _tree([dask.delayed(_block_values, pure=True)(block, intervals, gather)
                              for block in blocks], _join_values)
            values = dask.compute(gathered)[0]
            for r, t in zip(*np.nonzero(gather)):
                found[r, t] = np.sort(values[r][t])[ranks[r, t] - below[r, t]]
            pending &= ~gather
        for r, t in zip(*np.nonzero(pending)):
            cumulative = below[r, t] + np.cumsum(counts[r, t])
            b = int(np.searchsorted(cumulative, ranks[r, t], side="right"))
            edges = np.linspace(low[r, t], high[r, t], _SELECT_BINS + 1)
            below[r, t] = cumulative[b - 1] if b > 0 else below[r, t]
            low[r, t], high[r, t] = edges[b], edges[b + 1]
            closed[r, t] = bool(closed[r, t]) and b == _SELECT_BINS - 1
    fraction = positions - lower_rank
    lower, upper = found[:, :2], found[:, 2:]
    difference = upper - lower
    # NumPy's linear interpolation, rounded as it rounds it.
    value = np.where(fraction >= 0.5, upper - difference * (1 - fraction),
                     lower + difference * fraction)
    quartiles[:, lit] = value[lit].T
    return quartiles


# --- the lazy result --------------------------------------------------------------------

class DaskMeasurement:
    """The lazy result of :func:`vexlume.dask.measure`.

    Attributes
    ----------
    energy, centre : dask.array.Array of float64, shape (M + 1, N)
        As :class:`vexlume.Measurement` has them, one block of columns per block of rows
        of the spectra; nothing is computed until asked.
    w, masks, mean_field, mean_field_rows, gate, gate_mode, zero_point, vacuum, names,
    seed, first_row
        As in :class:`vexlume.Measurement`. `seed` is the one the call used, drawn on
        the client when none was given; `mean_field` was computed on the cluster when it
        was not given (`mean_field_rows` realisations).
    """

    def __init__(self, blocks: Any, *, w: FloatArray, masks: FloatArray,
                 mean_field: npt.NDArray[np.complex128], mean_field_rows: int,
                 gate: tuple[float, float] | None, gate_mode: str, zero_point: bool,
                 vacuum: str, names: tuple[str, ...], seed: int, first_row: int) -> None:
        self._blocks = blocks
        self.w = w
        self.masks = masks
        self.mean_field = mean_field
        self.mean_field_rows = mean_field_rows
        self.gate = gate
        self.gate_mode = gate_mode
        self.zero_point = zero_point
        self.vacuum = vacuum
        self.names = names
        self.seed = seed
        self.first_row = first_row

    @property
    def energy(self) -> Any:
        return self._blocks[:, 0, :].T

    @property
    def centre(self) -> Any:
        return self._blocks[:, 1, :].T

    @property
    def realisations(self) -> int:
        return int(self._blocks.shape[0])

    def __repr__(self) -> str:
        gate = "none" if self.gate is None else (
            f"({self.gate[0]:.4g}, {self.gate[1]:.4g}) s, {self.gate_mode}")
        return (f"<vexlume.dask.DaskMeasurement: {self.realisations} realisations in "
                f"{len(self._blocks.chunks[0])} blocks, {len(self.names) - 1} filters, "
                f"{self.w.shape[0]} points, gate {gate}, seed {self.seed}, lazy>")

    def _with_blocks(self, blocks: Any) -> DaskMeasurement:
        return DaskMeasurement(
            blocks, w=self.w, masks=self.masks, mean_field=self.mean_field,
            mean_field_rows=self.mean_field_rows, gate=self.gate, gate_mode=self.gate_mode,
            zero_point=self.zero_point, vacuum=self.vacuum, names=self.names,
            seed=self.seed, first_row=self.first_row)

    def persist(self) -> DaskMeasurement:
        """The same result with its energies and centres computed and kept on the workers
        (in this process without a distributed client), so that :meth:`summary`,
        :meth:`compute` and :meth:`to_zarr` do not measure again."""
        return self._with_blocks(self._blocks.persist())

    def _measurement(self, energy: FloatArray, centre: FloatArray) -> Measurement:
        return Measurement(
            energy=energy, centre=centre, w=self.w, masks=self.masks,
            mean_field=self.mean_field, gate=self.gate, zero_point=self.zero_point,
            names=self.names, seed=self.seed, first_row=self.first_row, vacuum=self.vacuum,
            gate_mode=self.gate_mode, mean_field_rows=self.mean_field_rows)

    def compute(self, **kwargs: Any) -> Measurement:
        """Measure and gather the energies and centres on the client: a
        :class:`vexlume.Measurement`. Keyword arguments go to ``dask.compute``."""
        blocks = np.asarray(dask.compute(self._blocks, **kwargs)[0])
        return self._measurement(np.ascontiguousarray(blocks[:, 0, :].T),
                                 np.ascontiguousarray(blocks[:, 1, :].T))

    def _statistics(self) -> EnsembleStatistics:
        """The sample statistics behind :meth:`summary`, reduced over a tree of blocks on
        the workers; measures once (keeping the energies and centres on the workers until
        the quartiles of the centres are found)."""
        blocks = self._blocks.persist()
        delayed_blocks = list(blocks.to_delayed().ravel())
        parts = [dask.delayed(_block_statistics, pure=True)(block) for block in delayed_blocks]
        merged: tuple[EnsembleStatistics, _Range] = dask.compute(
            _tree(parts, _merge_statistics))[0]
        statistics, ranges = merged
        if statistics.count == 0 or len(delayed_blocks) == 1:
            return statistics      # one block: its quartiles are the whole ensemble's
        # A merge of several blocks has no quartiles: they are selected on the workers.
        return replace(statistics, centre_quartiles=_quartiles(delayed_blocks, ranges))

    def summary(self) -> Summary:
        """:meth:`vexlume.Measurement.summary` of the whole ensemble, computed on the
        workers: every block's counts, means and central sums are merged over a tree of
        blocks, and the quartiles of the centres (for ``jitter_robust``) are selected
        exactly by histograms refined over the blocks; no per-realisation array reaches
        the client. Equal to the summary of :meth:`compute` up to rounding (relative
        1e-12 or so)."""
        statistics = self._statistics()
        summary = summarise(statistics, _Setup.of(self._measurement(
            np.zeros((len(self.names), 0)), np.zeros((len(self.names), 0)))))
        w = self.w
        _warn_without_vacuum(statistics, summary, 2 * math.pi / (w.shape[0] * (w[1] - w[0])))
        return summary

    def to_zarr(self, path: Any, *, overwrite: bool = False, compute: bool = True) -> Any:
        """Write the result as a zarr group, measured by the workers block by block:
        arrays ``energy`` and ``centre`` (M + 1, N) chunked as the spectra's rows, ``w``,
        ``masks``, ``mean_field``, and everything else in the group's attributes
        (``vexlume`` entry), with the package version. :func:`open_zarr` reads it back as
        a :class:`vexlume.Measurement`. `path` is anything ``zarr.open_group`` takes.
        With ``compute=False`` returns the delayed write instead."""
        import zarr

        from . import __version__

        try:
            group = zarr.open_group(path, mode="w" if overwrite else "w-")
        except FileExistsError as error:
            raise VexlumeValueError(
                f"{path!s} already holds data: pass overwrite=True to replace it") from error
        for name, value in (("w", self.w), ("masks", self.masks),
                            ("mean_field", self.mean_field)):
            group.create_array(name, data=value)
        group.attrs["vexlume"] = {
            "format": 1, "version": __version__, "names": list(self.names),
            "gate": None if self.gate is None else list(self.gate),
            "gate_mode": self.gate_mode, "zero_point": self.zero_point,
            "vacuum": self.vacuum, "seed": str(self.seed), "first_row": self.first_row,
            "mean_field_rows": self.mean_field_rows, "realisations": self.realisations}
        rows = len(self.names)
        chunk = max(max(self._blocks.chunks[0], default=0), 1)
        sources, targets = [], []
        for name, index in (("energy", 0), ("centre", 1)):
            targets.append(group.create_array(name, shape=(rows, self.realisations),
                                              chunks=(rows, chunk), dtype="f8"))
            # In the store's chunks, so that no zarr chunk is written by two tasks.
            sources.append(self._blocks[:, index, :].T.rechunk({1: chunk}))
        return da.store(sources, targets, lock=False, compute=compute)


def open_zarr(path: Any) -> Measurement:
    """A :class:`vexlume.Measurement` from a group written by :meth:`DaskMeasurement.to_zarr`."""
    import zarr

    group = zarr.open_group(path, mode="r")
    meta = dict(group.attrs["vexlume"])
    gate = meta["gate"]
    return Measurement(
        energy=np.asarray(group["energy"][...]), centre=np.asarray(group["centre"][...]),
        w=np.asarray(group["w"][...]), masks=np.asarray(group["masks"][...]),
        mean_field=np.asarray(group["mean_field"][...]),
        gate=None if gate is None else (float(gate[0]), float(gate[1])),
        zero_point=bool(meta["zero_point"]), names=tuple(meta["names"]),
        seed=int(meta["seed"]), first_row=int(meta["first_row"]), vacuum=meta["vacuum"],
        gate_mode=meta["gate_mode"], mean_field_rows=int(meta["mean_field_rows"]))


# --- the public calls -------------------------------------------------------------------

def _seed(seed: Any) -> int:
    checked = check.check_seed(seed)
    return secrets.randbits(64) if checked is None else checked


def measure(
    spectra: Any,
    w: npt.ArrayLike,
    masks: npt.ArrayLike | None = None,
    *,
    seed: int | None = None,
    gate: tuple[float, float] | Literal["auto"] | None = "auto",
    zero_point: bool = True,
    vacuum: Literal["phase", "gaussian"] = "phase",
    first_row: int = 0,
    mean_field: npt.ArrayLike | None = None,
    names: Sequence[str] | None = None,
    threads: int | None = None,
) -> DaskMeasurement:
    """:func:`vexlume.measure` of an ensemble held as a Dask array, block by block.

    Every block of rows is measured by one task with the global index of its first row,
    so a seeded result equals, bit for bit, one :func:`vexlume.measure` call on the whole
    ensemble with the same arguments, however the rows are chunked. Nothing is measured
    until the result is computed, summarised or stored.

    Parameters
    ----------
    spectra : dask.array.Array, shape (N, P)
        One realisation per row, as :func:`vexlume.measure` takes it. Blocks that split a
        row are rechunked to whole rows. Read it where the workers can (for example
        ``dask.array.from_zarr``, or :func:`coherent_ensemble`): an ensemble in client
        memory (a NumPy array, or a Dask array made from one) is sent through the
        scheduler with every computation and draws a :class:`vexlume.VexlumeWarning`
        above 16 MiB. Other arrays with ``shape``, ``dtype`` and row slicing (zarr) are
        wrapped block by block in their own row chunks.
    seed : int, optional
        As in :func:`vexlume.measure`. None draws one seed on the client (never one per
        block, so a retried task gives the same numbers) and records it as
        ``DaskMeasurement.seed``.
    mean_field : array_like, shape (P,), optional
        None computes it once, on the cluster, as the mean of all rows from merged column
        sums; the summary then removes the bias of that estimate as
        :func:`vexlume.measure` does. The automatic gate comes from it, once for all
        blocks.
    threads : int, optional
        A cap on the threads of every task. Each task uses at most its worker's share of
        the host's processors (the processors divided by the Dask threads on that host).
    w, masks, gate, zero_point, vacuum, first_row, names
        As in :func:`vexlume.measure`; checked on the client before any task is built.

    Returns
    -------
    DaskMeasurement
        ``energy`` and ``centre`` as Dask arrays; ``summary()`` reduced on the workers,
        ``compute()`` for a :class:`vexlume.Measurement`, ``to_zarr(path)``.

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        A bad argument, on the client. A non-finite value in the spectra raises
        :class:`VexlumeValueError` naming its global realisation when the result is
        computed; errors inside tasks reach the client with their own types.
    VexlumeRuntimeError
        A worker runs another vexlume version than the client.

    Notes
    -----
    Before it builds the tasks, with a distributed client, every worker's vexlume
    version is checked against the client's and its pool is sized to its share of cores
    (see :func:`check_workers`). Seeded bits are promised within one build on one
    machine type.
    """
    w_array = check.as_grid(grid_values(w))
    points = w_array.shape[0]
    if masks is None:
        masks_array = np.zeros((0, points))
    else:
        masks_array = check.as_rows(check.as_array(masks, "masks", np.float64,
                                                   allow_bool=True), "masks", "mask")
        check.check_points(masks_array, "masks", "mask", points)
    check.check_masks(masks_array)
    rows = _as_rows(spectra, points)
    realisations = int(rows.shape[0])
    if mean_field is not None:
        mean_field_array = check.as_mean_field(mean_field, points)
    auto = is_auto(gate)
    gate_bounds = None if auto else check.check_gate(gate, w_array)
    if gate_bounds is not None:
        warn_about_gate(gate_bounds, w_array)
    vacuum_kind = check_vacuum(vacuum)
    zero_point = check.check_flag(zero_point, "zero_point")
    threads = check.check_threads(threads)
    seed_value = _seed(seed)
    first_row = check.check_first_row(first_row, realisations)
    row_names = check.check_names(names, masks_array.shape[0])
    shares = check_workers()

    mean_field_rows = 0
    if mean_field is None:
        mean_field_rows = realisations
        if realisations:
            column_sums = rows.astype(np.complex128).sum(axis=0).compute()
            mean_field_array = np.asarray(column_sums) / realisations
            if not np.isfinite(mean_field_array).all():
                # Some value is not finite: the blocks' measurement names it.
                mean_field_array = np.zeros(points, np.complex128)
        else:
            mean_field_array = np.zeros(points, np.complex128)
    if auto:
        gate_bounds = auto_gate(w_array, masks_array, mean_field_array, mean_field_rows)

    setup = _BlockSetup(w_array, masks_array, seed_value, gate_bounds, zero_point, threads,
                        shares)
    outputs = masks_array.shape[0] + 1
    # One task per block reads it and measures it (blockwise, so Dask fuses the read
    # into the measurement): a worker holds one block at a time per thread.
    blocks = rows.map_blocks(
        _measure_located, setup=setup, first_row=first_row, new_axis=[2],
        chunks=(rows.chunks[0], (2,), (outputs,)), dtype=np.float64,
        meta=np.empty((0, 0, 0)), token="vexlume-measure")
    return DaskMeasurement(
        blocks, w=w_array, masks=masks_array, mean_field=mean_field_array,
        mean_field_rows=mean_field_rows, gate=gate_bounds,
        gate_mode="auto" if auto else ("none" if gate_bounds is None else "given"),
        zero_point=zero_point, vacuum=vacuum_kind, names=row_names, seed=seed_value,
        first_row=first_row)


def _generate_block(mean_field: npt.NDArray[np.complex128], w: FloatArray, rows: int,
                    seed: int, first_row: int, vacuum: str, shares: dict[str, int]
                    ) -> npt.NDArray[np.complex128]:
    import vexlume

    generate: Callable[..., npt.NDArray[np.complex128]] = getattr(vexlume,
                                                                  "coherent_ensemble")
    return generate(mean_field, w, rows, seed=seed, first_row=first_row, vacuum=vacuum,
                    threads=_task_threads(shares, None), progress=False)


def _row_chunks(chunks: Any, n: int) -> tuple[int, ...]:
    if isinstance(chunks, (bool, np.bool_)):
        raise VexlumeTypeError(f"chunks must be an int or a sequence of ints, got {chunks!r}")
    if isinstance(chunks, (int, np.integer)):
        size = int(chunks)
        if size < 1:
            raise VexlumeValueError(f"chunks must be a positive number of rows, got {size}")
        return tuple([size] * (n // size) + ([n % size] if n % size else [])) or (0,)
    if isinstance(chunks, Sequence) and not isinstance(chunks, str):
        sizes = tuple(check.as_integer(size, "chunks") for size in chunks)
        if any(size < 0 for size in sizes) or sum(sizes) != n:
            raise VexlumeValueError(
                f"chunks must be non-negative numbers of rows adding up to n = {n}, got "
                f"{sizes} (sum {sum(sizes)})")
        return sizes or (0,)
    raise VexlumeTypeError(
        f"chunks must be an int or a sequence of ints, got {type(chunks).__name__}")


def coherent_ensemble(mean_field: npt.ArrayLike, w: npt.ArrayLike, n: int, *,
                      chunks: int | Sequence[int], seed: int | None,
                      vacuum: Literal["phase", "gaussian"] = "phase") -> Any:
    """:func:`vexlume.coherent_ensemble` as a Dask array generated on the workers.

    Block by block, each task generates its rows with the global index of its first row,
    so the array equals ``vexlume.coherent_ensemble(mean_field, w, n, seed=seed,
    vacuum=vacuum)`` bit for bit, whatever the chunking, and never exists on the client:
    store it (``.to_zarr(...)``) or pass it to :func:`measure`.

    Parameters
    ----------
    mean_field : array_like, shape (P,)
        The noiseless field.
    w : array_like, shape (P,)
        The grid, as :func:`vexlume.measure` takes it.
    n : int
        Number of realisations.
    chunks : int or sequence of int
        Rows per block: one size for all (the last block takes the rest), or every
        block's size (adding up to n).
    seed : int or None
        The ensemble's seed; None draws one on the client (never one per block). The
        streams are separate from those :func:`measure` draws with the same seed.
    vacuum : {"phase", "gaussian"}
        The vacuum of every mode, as :func:`vexlume.coherent_ensemble` takes it.

    Returns
    -------
    dask.array.Array of complex128, shape (n, P), chunked (chunks, P).
    """
    import vexlume

    if not hasattr(vexlume, "coherent_ensemble"):
        raise VexlumeRuntimeError(
            "vexlume.dask.coherent_ensemble needs vexlume.coherent_ensemble, which this "
            f"vexlume {vexlume.__version__} lacks")
    w_array = check.as_grid(grid_values(w))
    points = w_array.shape[0]
    field = check.as_mean_field(mean_field, points)
    count = check.as_integer(n, "n")
    if count < 0:
        raise VexlumeValueError(f"n must be a non-negative number of realisations, got {count}")
    sizes = _row_chunks(chunks, count)
    vacuum_kind = check_vacuum(vacuum)
    seed_value = _seed(seed)
    check.check_first_row(0, count)
    shares = check_workers()
    shared_field = dask.delayed(field, pure=True)
    shared_w = dask.delayed(w_array, pure=True)
    pieces = [da.from_delayed(
        dask.delayed(_generate_block, pure=True)(shared_field, shared_w, size, seed_value,
                                                 start, vacuum_kind, shares),
        shape=(size, points), dtype=np.complex128)
        for size, start in zip(sizes, _starts(sizes, 0))]
    return da.concatenate(pieces, axis=0)
