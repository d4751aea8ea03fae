"""The task graphs: blocks measured and generated where they lie, and the package's own
mergeable sums and statistics reduced over them by trees of delayed merges.

Every reduction merges what the in-memory path computes, in the order the in-memory path
fixes: a block's :class:`~vexlume._sources.AlignedSum` of its rows at their global
numbers (the mean field, the coherence sums), joined pairwise with the next block's; the
summary's :class:`~vexlume._statistics.EnsembleStatistics` per leaf of
``STATISTICS_LEAF_ROWS`` realisations, merged over the same aligned tree of leaves. So
any chunking gives the bits of one in-memory call.
"""

from __future__ import annotations

import hashlib
from collections.abc import Callable, Sequence
from dataclasses import dataclass, replace
from typing import Any, Literal, TypeVar, cast

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from .. import _engine, _sources
from .._coherence import CoherenceSums
from .._errors import VexlumeValueError
from .._generator import coherent_ensemble as _coherent_ensemble
from .._request import as_ensemble
from .._sources import AlignedSum, merge_statistics
from .._statistics import (EnsembleStatistics, FiniteRange, QuartileIntervals,
                           add_quartile_histograms, join_values, quartile_histogram,
                           select_quartiles, values_inside)
from ._arrays import chunk_starts
from ._cluster import task_threads

__all__ = ["BlockSetup", "measured_blocks", "column_sum", "coherence_sums",
           "ensemble_statistics", "generated"]

FloatArray = npt.NDArray[np.float64]
Part = TypeVar("Part")
Vacuum = Literal["phase", "gaussian"]


def merge_tree(parts: Sequence[Any], merge: Callable[[Part, Part], Part]) -> Any:
    """Delayed `parts` merged pairwise, each with the next, level by level: a tree of
    depth log₂(len) that keeps their order."""
    level = list(parts)
    while len(level) > 1:
        level = [dask.delayed(merge, pure=True)(level[i], level[i + 1])
                 if i + 1 < len(level) else level[i] for i in range(0, len(level), 2)]
    return level[0]


def _located(rows: Any, first_row: int) -> list[tuple[Any, int]]:
    """Every block of rows of the Dask array `rows` as a delayed array, with its global
    first row."""
    return list(zip(rows.to_delayed().ravel(), chunk_starts(rows.chunks[0], first_row)))


# --- measuring blocks -------------------------------------------------------------------

@dataclass(frozen=True)
class BlockSetup:
    """Everything a block's measurement needs besides its rows and where they are."""

    w: FloatArray
    masks: npt.NDArray[Any]
    seed: int
    gates: tuple[tuple[float, float] | None, ...]
    zero_point: bool
    vacuum: str
    threads: int | None
    shares: dict[str, int]


def _measure_block(block: np.ndarray, read: npt.NDArray[np.uint64] | None = None, *,
                   setup: BlockSetup, first_row: int,
                   block_info: dict[Any, Any] | None = None) -> FloatArray:
    """Energies and centres of one block as an (n, 2, M + 1) array; `first_row` is the
    global number of the array's row 0, the block's place in it comes with `block_info`.
    `read` holds, in every row, the fingerprint of the block's rows as the mean field's
    pass read them: the block must read the same."""
    start = first_row + (0 if block_info is None
                         else int(block_info[0]["array-location"][0][0]))
    if read is not None and read.shape[0] and \
            fingerprint(_block_sum(block, start)) != int(read[0, 0]):
        raise VexlumeValueError(
            f"spectra changed while they were read: realisations {start} to "
            f"{start + block.shape[0] - 1} are not the rows whose mean field was computed; "
            f"measure a store nobody writes to, or pass mean_field")
    # Errors name rows counted from `start`: their place in the whole ensemble.
    energy, centre = _engine.measure(
        as_ensemble(block, "spectra"), setup.w, setup.masks, setup.seed, start,
        setup.gates,
        setup.zero_point, task_threads(setup.shares, setup.threads), None)
    return np.stack([energy.T, centre.T], axis=1)


def measured_blocks(rows: Any, setup: BlockSetup, first_row: int,
                    fingerprints: Sequence[int] | None = None) -> Any:
    """An (N, 2, M + 1) Dask array of every row's energies and centres: one task per
    block of `rows` reads it and measures it (blockwise, so Dask fuses the read into the
    measurement, and a worker holds one block at a time per thread). With the blocks'
    `fingerprints` from an earlier pass, every task refuses a block that reads
    otherwise."""
    outputs = setup.masks.shape[0] + 1
    arrays = [rows]
    if fingerprints is not None:
        # every block's fingerprint in each of its rows: blocks that line up with the
        # spectra's, made where they are used
        arrays.append(da.concatenate([
            da.full((size, 1), value, dtype=np.uint64, chunks=(max(size, 1), 1))
            for size, value in zip(rows.chunks[0], fingerprints)]))
    return da.map_blocks(
        _measure_block, *arrays, setup=setup, first_row=first_row, new_axis=[2],
        chunks=(rows.chunks[0], (2,), (outputs,)), dtype=np.float64,
        meta=np.empty((0, 0, 0)), token="vexlume-measure")


# --- column sums ------------------------------------------------------------------------

def _block_sum(block: np.ndarray, first_row: int) -> AlignedSum:
    # on the task's own thread: Dask runs the blocks side by side
    sums = AlignedSum(threads=1)
    sums.add(first_row, np.asarray(block, np.complex128))
    return sums


def fingerprint(sums: AlignedSum) -> int:
    """A 64-bit digest of rows through their aligned column sum, which every value of
    every row enters."""
    total = sums.total()
    data = b"" if total is None else total[0].tobytes()
    return int.from_bytes(hashlib.blake2b(data, digest_size=8).digest(), "little")


def column_sum(rows: Any, first_row: int) -> tuple[AlignedSum, list[int]]:
    """The :class:`AlignedSum` of the rows of `rows` at their global numbers, summed per
    block on the workers and merged there (the client receives its few nodes), and
    every block's :func:`fingerprint`."""
    parts = [dask.delayed(_block_sum, pure=True)(block, start)
             for block, start in _located(rows, first_row)]
    merged, fingerprints = dask.compute(
        merge_tree(parts, AlignedSum.merge),
        [dask.delayed(fingerprint, pure=True)(part) for part in parts])
    return merged, list(fingerprints)


def _block_coherence(block: np.ndarray, first_row: int) -> CoherenceSums:
    return CoherenceSums.of(block, first_row=first_row)


def coherence_sums(rows: Any) -> CoherenceSums:
    """The :class:`CoherenceSums` of the rows of `rows`, per block on the workers."""
    parts = [dask.delayed(_block_coherence, pure=True)(block, start)
             for block, start in _located(rows, 0)]
    merged: CoherenceSums = dask.compute(merge_tree(parts, CoherenceSums.merge))[0]
    return merged


# --- the summary's statistics -----------------------------------------------------------

def _leaf(block: np.ndarray) -> tuple[FloatArray, FloatArray]:
    """Energies and centres of a leaf of measured rows, (M + 1, n) each, laid out as a
    measurement's are (so that its sums round as theirs do)."""
    return (np.ascontiguousarray(block[:, 0, :].T), np.ascontiguousarray(block[:, 1, :].T))


def _leaf_statistics(leaf: tuple[FloatArray, FloatArray]) -> EnsembleStatistics:
    return EnsembleStatistics.of(*leaf)


def _leaf_range(leaf: tuple[FloatArray, FloatArray]) -> FiniteRange:
    return FiniteRange.of(leaf[1])


def _leaf_histogram(leaf: tuple[FloatArray, FloatArray], intervals: QuartileIntervals
                    ) -> Any:
    return quartile_histogram(leaf[1], intervals)


def _leaf_values(leaf: tuple[FloatArray, FloatArray], intervals: QuartileIntervals,
                 wanted: npt.NDArray[np.bool_]) -> list[list[FloatArray]]:
    return values_inside(leaf[1], intervals, wanted)


def _merge_statistics(left: Any, right: Any) -> Any:
    return dask.delayed(merge_statistics, pure=True)(left, right)


def ensemble_statistics(blocks: Any) -> EnsembleStatistics:
    """:func:`vexlume._sources.ensemble_statistics` of the measured `blocks`, on the
    workers: per leaf of ``STATISTICS_LEAF_ROWS`` realisations, merged over the same
    aligned tree; the quartiles of the centres selected exactly over the leaves, which
    stay on the workers until they are found (only counts and a few values reach the
    client)."""
    count, outputs = int(blocks.shape[0]), int(blocks.shape[2])
    if count == 0:
        empty = np.zeros((outputs, 0))
        return EnsembleStatistics.of(empty, empty)
    leaf_rows = _sources.STATISTICS_LEAF_ROWS
    leaves = [dask.delayed(_leaf, pure=True)(block)
              for block in blocks.rechunk({0: leaf_rows}).to_delayed().ravel()]
    if len(leaves) == 1:
        single: EnsembleStatistics = dask.compute(
            dask.delayed(_leaf_statistics, pure=True)(leaves[0]))[0]
        return single
    leaves = list(dask.persist(*leaves))
    tree = _sources.statistics_tree(
        [dask.delayed(_leaf_statistics, pure=True)(leaf) for leaf in leaves],
        _merge_statistics)
    ranges = merge_tree([dask.delayed(_leaf_range, pure=True)(leaf) for leaf in leaves],
                        FiniteRange.merge)
    merged, finite = dask.compute(tree, ranges)

    def histogram(intervals: QuartileIntervals) -> Any:
        return dask.compute(merge_tree(
            [dask.delayed(_leaf_histogram, pure=True)(leaf, intervals) for leaf in leaves],
            add_quartile_histograms))[0]

    def gather(intervals: QuartileIntervals, wanted: npt.NDArray[np.bool_]) -> Any:
        return dask.compute(merge_tree(
            [dask.delayed(_leaf_values, pure=True)(leaf, intervals, wanted)
             for leaf in leaves], join_values))[0]

    statistics: EnsembleStatistics = replace(
        merged, centre_quartiles=select_quartiles(finite, histogram, gather))
    return statistics


# --- generating blocks ------------------------------------------------------------------

def _generate_block(mean_field: npt.NDArray[np.complex128], w: FloatArray, rows: int,
                    seed: int, first_row: int, vacuum: str, shares: dict[str, int]
                    ) -> npt.NDArray[np.complex128]:
    return _coherent_ensemble(mean_field, w, rows, seed=seed, first_row=first_row,
                             vacuum=cast(Vacuum, vacuum), threads=task_threads(shares, None),
                             progress=False)


def generated(mean_field: npt.NDArray[np.complex128], w: FloatArray, sizes: Sequence[int],
              seed: int, vacuum: str, shares: dict[str, int]) -> Any:
    """The coherent ensemble as a Dask array of blocks of `sizes` rows, each generated by
    one task at its global first row."""
    shared_field = dask.delayed(mean_field, pure=True)
    shared_w = dask.delayed(w, pure=True)
    pieces = [da.from_delayed(
        dask.delayed(_generate_block, pure=True)(shared_field, shared_w, size, seed, start,
                                                 vacuum, shares),
        shape=(size, w.shape[0]), dtype=np.complex128)
        for size, start in zip(sizes, chunk_starts(sizes))]
    return da.concatenate(pieces, axis=0)
