"""Where realisations come from, and the one way their columns are summed.

A *row source* is an ensemble of spectra, one realisation per row, read in blocks of rows
with their global row numbers: a NumPy array or memmap (read where it lies), or a store
with ``shape``, ``dtype`` and row slicing (a zarr array, an h5py dataset), read block by
block with the next block fetched on a reader thread. A Dask block is a NumPy array that
knows its first global row.

Every column sum of an ensemble (the estimated mean field, the coherence sums) is an
:class:`AlignedSum`: the pairwise sum over a binary tree whose nodes are fixed by global row
numbers (node ``(start, size)`` covers rows ``start .. start + size - 1`` with ``size`` a
power of two dividing ``start``). A part of an ensemble keeps the complete nodes it holds;
adjacent parts merge by joining sibling nodes, so any chunking (blocks, separate calls,
Dask tasks) rebuilds the whole ensemble's nodes and its sum bit for bit. The whole sum adds
the remaining nodes from the first row on. The cost is the one pass of additions a plain
column sum makes, plus the nodes kept: at most about ``2·log₂ N`` rows of sums.
"""

from __future__ import annotations

from collections.abc import Callable, Iterator, Sequence
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, replace
from typing import Any, Generic, TypeVar

import numpy as np
import numpy.typing as npt

from . import _engine
from ._errors import VexlumeValueError
from ._statistics import EnsembleStatistics, quartiles

__all__ = ["is_store", "RowSource", "row_source", "row_blocks", "AlignedSum", "AlignedTree",
           "ensemble_statistics", "statistics_tree", "merge_statistics", "BLOCK_BYTES",
           "STATISTICS_LEAF_ROWS"]

#: Bytes of one block read at a time, when a store has no chunking of its own.
BLOCK_BYTES = 8 << 20

#: Rows of the largest node summed in one go by halving; larger nodes join siblings.
_HALVING_ROWS = 256

#: Rows of the leaves over which the summary's sample statistics are merged.
STATISTICS_LEAF_ROWS = 1 << 16

Value = TypeVar("Value")


# --- the tree ----------------------------------------------------------------------------

@dataclass(frozen=True)
class _Node(Generic[Value]):
    start: int
    size: int
    value: Value


class AlignedTree(Generic[Value]):
    """Nodes of a binary tree over global rows, merged pairwise by ``combine``.

    Nodes arrive in row order; two nodes that are siblings (the same size, the left one
    starting at a multiple of twice that size, the right one right after it) are
    replaced by their parent ``combine(left, right)`` at once, so the tree always holds
    the largest complete nodes of the rows it has. :meth:`total` combines those from the
    first row on. A node whose size is not a power of two (a sum read from an older file)
    has no sibling and is only ever combined by :meth:`total`.
    """

    __slots__ = ("nodes", "combine")

    def __init__(self, combine: Callable[[Value, Value], Value],
                 nodes: Sequence[_Node[Value]] = ()) -> None:
        self.combine = combine
        self.nodes: list[_Node[Value]] = []
        for node in nodes:
            self.push(node.start, node.size, node.value)

    @property
    def start(self) -> int | None:
        return self.nodes[0].start if self.nodes else None

    @property
    def end(self) -> int | None:
        return self.nodes[-1].start + self.nodes[-1].size if self.nodes else None

    @property
    def rows(self) -> int:
        return sum(node.size for node in self.nodes)

    def push(self, start: int, size: int, value: Value) -> None:
        end = self.end
        if end is not None and start != end:
            raise VexlumeValueError(
                f"rows from {start} do not follow the rows summed so far, which end at row "
                f"{end - 1}")
        node = _Node(start, size, value)
        while self.nodes and _siblings(self.nodes[-1], node):
            left = self.nodes.pop()
            node = _Node(left.start, 2 * left.size, self.combine(left.value, node.value))
        self.nodes.append(node)

    def extend(self, other: AlignedTree[Value]) -> None:
        """Add the nodes of `other`, whose rows follow these (nothing is copied)."""
        for node in other.nodes:
            self.push(node.start, node.size, node.value)

    def total(self) -> Value | None:
        if not self.nodes:
            return None
        result = self.nodes[0].value
        for node in self.nodes[1:]:
            result = self.combine(result, node.value)
        return result


def _siblings(left: _Node[Any], right: _Node[Any]) -> bool:
    size = left.size
    return (size == right.size and size & (size - 1) == 0
            and left.start % (2 * size) == 0 and right.start == left.start + size)


def _node_sizes(start: int, count: int) -> Iterator[int]:
    """The sizes of the largest aligned nodes, at most :data:`_HALVING_ROWS` rows, that
    cover ``count`` rows from global row ``start``, in order."""
    position, end = start, start + count
    while position < end:
        size = _HALVING_ROWS
        while size > 1 and (position % size or position + size > end):
            size //= 2
        yield size
        position += size


def _add_arrays(left: tuple[np.ndarray, ...], right: tuple[np.ndarray, ...]
                ) -> tuple[np.ndarray, ...]:
    return tuple(a + b for a, b in zip(left, right))


def _node_sums(rows: np.ndarray, size: int, threads: int | None = None) -> np.ndarray:
    """The halved sums of the nodes of `size` rows (a power of two, at most
    :data:`_HALVING_ROWS`) that make up `rows`, one per entry: the bits of
    ``part[0::2] + part[1::2]`` repeated until one row is left, a complex column being two
    double columns. At most `threads` threads add (None: every worker)."""
    nodes = rows.shape[0] // size
    if rows.dtype not in (np.float64, np.complex128):
        parts = rows.reshape((nodes, size) + rows.shape[1:])
        while parts.shape[1] > 1:
            parts = parts[:, 0::2] + parts[:, 1::2]
        return parts[:, 0].copy()
    flat = rows.reshape(rows.shape[0], int(np.prod(rows.shape[1:], dtype=np.int64)))
    if flat.strides[-1] != flat.itemsize:
        flat = np.ascontiguousarray(flat)
    sums = _engine.node_sums(flat.view(np.float64), size, threads)
    return sums.view(rows.dtype).reshape((nodes,) + rows.shape[1:])


class AlignedSum:
    """Column sums of per-row arrays over the aligned tree: see the module's text.

    Each row contributes a tuple of arrays (one term per kind of sum, for instance the
    row itself, or the row and its squared modulus); rows arrive in blocks, each
    following the last, numbered by global row. Parts of one ensemble merge with
    :meth:`merge` into the bits of the whole, whatever the blocks were.
    """

    __slots__ = ("tree", "threads")

    def __init__(self, tree: AlignedTree[tuple[np.ndarray, ...]] | None = None,
                 threads: int | None = None) -> None:
        """`threads`: at most this many threads add the rows of a node (None: every
        worker of the pool; 1: the calling thread alone)."""
        self.tree = tree if tree is not None else AlignedTree(_add_arrays)
        self.threads = threads

    @property
    def rows(self) -> int:
        return self.tree.rows

    @property
    def start(self) -> int | None:
        return self.tree.start

    def add(self, first_row: int, *terms: np.ndarray) -> None:
        """Add rows ``first_row ..`` whose terms are the arrays `terms`, each of shape
        (n, ...) with one entry per row (already in the dtype of the sums)."""
        count = int(terms[0].shape[0])
        offset = 0
        with np.errstate(all="ignore"):   # a non-finite value is the caller's to report
            while offset < count:
                position = first_row + offset
                full = (count - offset) // _HALVING_ROWS
                if position % _HALVING_ROWS == 0 and full > 0:
                    # whole nodes: halved in the native module, on every core
                    take = full * _HALVING_ROWS
                    sums = [_node_sums(term[offset:offset + take], _HALVING_ROWS, self.threads)
                            for term in terms]
                    for k in range(full):
                        self.tree.push(position + k * _HALVING_ROWS, _HALVING_ROWS,
                                       tuple(part[k] for part in sums))
                    offset += take
                    continue
                size = next(_node_sizes(position, count - offset))
                self.tree.push(position, size, tuple(
                    _node_sums(term[offset:offset + size], size, self.threads)[0]
                    for term in terms))
                offset += size

    def merge(self, other: AlignedSum) -> AlignedSum:
        """The sums of these rows and of `other`'s, which follow them; neither changes."""
        merged = AlignedSum(AlignedTree(_add_arrays, self.tree.nodes), self.threads)
        merged.tree.extend(other.tree)
        return merged

    def total(self) -> tuple[np.ndarray, ...] | None:
        with np.errstate(all="ignore"):
            return self.tree.total()

    # --- the stored form ---

    def nodes(self) -> tuple[npt.NDArray[np.int64], list[np.ndarray]]:
        """``(rows, values)``: an (K, 2) array of every node's first row and size, and per
        term a (K, ...) array of the nodes' sums."""
        rows = np.array([(node.start, node.size) for node in self.tree.nodes],
                        np.int64).reshape(-1, 2)
        terms = len(self.tree.nodes[0].value) if self.tree.nodes else 0
        values = [np.stack([node.value[t] for node in self.tree.nodes]) for t in range(terms)]
        return rows, values

    @classmethod
    def from_nodes(cls, rows: npt.ArrayLike, *values: np.ndarray) -> AlignedSum:
        starts_sizes = np.asarray(rows, np.int64).reshape(-1, 2)
        tree: AlignedTree[tuple[np.ndarray, ...]] = AlignedTree(_add_arrays)
        for k, (start, size) in enumerate(starts_sizes):
            tree.push(int(start), int(size), tuple(np.array(v[k]) for v in values))
        return cls(tree)

    def __reduce__(self) -> tuple[Any, ...]:
        rows, values = self.nodes()
        return (AlignedSum.from_nodes, (rows, *values))


# --- row sources ---------------------------------------------------------------------------

def is_store(spectra: Any) -> bool:
    """Whether `spectra` is read in blocks of rows rather than taken as one array: an
    object that is not a NumPy array (a ``numpy.memmap`` is one, read in place) but has
    ``shape``, a ``dtype`` NumPy knows and ``__getitem__`` (a zarr array, an h5py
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


@dataclass(frozen=True)
class RowSource:
    """An ensemble read in blocks of rows: `data` is an (N, P) NumPy array (any layout,
    read in place) or a store; `first_row` is the global number of its row 0."""

    data: Any
    shape: tuple[int, int]
    dtype: np.dtype[Any]
    first_row: int = 0

    @property
    def in_memory(self) -> bool:
        return isinstance(self.data, np.ndarray)

    def block_rows(self, itemsize: int | None = None) -> int:
        """Rows read at a time: a whole number of the store's own chunks of rows (one at
        least) near :data:`BLOCK_BYTES`, or that many bytes' worth without store chunks."""
        points = self.shape[1]
        target = max(1, BLOCK_BYTES // max(1, points * (itemsize or max(self.dtype.itemsize, 1))))
        chunks = getattr(self.data, "chunks", None)
        if isinstance(chunks, tuple) and chunks and isinstance(chunks[0], (int, np.integer)) \
                and int(chunks[0]) > 0:
            store = int(chunks[0])
            return store * max(1, target // store)
        return target

    def read(self, start: int, stop: int) -> np.ndarray:
        """Rows ``start .. stop − 1`` (counted in the source) as a NumPy array, checked
        to be the shape asked for."""
        block = np.asarray(self.data[start:stop])
        expected = (stop - start, self.shape[1])
        if block.shape != expected:
            raise VexlumeValueError(
                f"spectra gave a block of shape {block.shape} for rows from {start}, not "
                f"{expected}: its row slices must agree with its shape {self.shape}")
        return block

    def blocks(self, rows: int | None = None) -> Iterator[tuple[int, np.ndarray]]:
        """``(start, block)`` for consecutive blocks of `rows` rows (default
        :meth:`block_rows`), `start` counted in the source. A store's next block is read on
        a reader thread while the caller works on the current one."""
        rows = rows or self.block_rows()
        realisations = self.shape[0]
        starts = list(range(0, realisations, rows))
        if not starts:
            return
        if self.in_memory:
            for start in starts:
                yield start, self.data[start:start + rows]
            return
        with ThreadPoolExecutor(max_workers=1, thread_name_prefix="vexlume-reader") as reader:
            pending = reader.submit(self.read, starts[0], min(rows, realisations))
            try:
                for index, start in enumerate(starts):
                    block = pending.result()
                    if index + 1 < len(starts):
                        following = starts[index + 1]
                        pending = reader.submit(self.read, following,
                                                min(following + rows, realisations))
                    yield start, block
            finally:
                pending.cancel()


def row_source(data: Any, shape: tuple[int, int], first_row: int = 0) -> RowSource:
    """A :class:`RowSource` over `data`, an array or a store of the (checked) `shape`."""
    return RowSource(data, (int(shape[0]), int(shape[1])), np.dtype(data.dtype), first_row)


def row_blocks(spectra: Any, points: int | None = None, *, first_row: int = 0,
               rows: int | None = None) -> Iterator[tuple[int, npt.NDArray[np.complex128]]]:
    """``(global first row, complex128 block)`` over an ensemble in memory or in a store,
    each block a new array (or a view of complex128 data), `rows` rows at a time
    (default: about :data:`BLOCK_BYTES` of complex128)."""
    shape = tuple(int(extent) for extent in spectra.shape)
    if len(shape) != 2 or (points is not None and shape[1] != points):
        raise VexlumeValueError(
            f"spectra must have shape (realisations, {points if points is not None else 'P'})"
            f", got {shape}")
    source = row_source(spectra, (shape[0], shape[1]), first_row)
    for start, block in source.blocks(rows or source.block_rows(16)):
        yield first_row + start, np.asarray(block, np.complex128)


def column_sum(source: RowSource, terms: Callable[[npt.NDArray[np.complex128]],
                                                  tuple[np.ndarray, ...]] | None = None,
               rows: int | None = None) -> AlignedSum:
    """The :class:`AlignedSum` of a whole source: by default the rows themselves as
    complex128; `terms` maps a complex128 block to the per-row terms to sum."""
    sums = AlignedSum()
    for start, block in source.blocks(rows or source.block_rows(16)):
        values = np.asarray(block, np.complex128)
        sums.add(source.first_row + start, *(terms(values) if terms else (values,)))
    return sums


# --- the summary's statistics --------------------------------------------------------------

def merge_statistics(left: EnsembleStatistics, right: EnsembleStatistics
                     ) -> EnsembleStatistics:
    return EnsembleStatistics.merge([left, right])


def statistics_tree(leaves: Sequence[Value], merge: Callable[[Value, Value], Value]) -> Value:
    """Leaf statistics of consecutive :data:`STATISTICS_LEAF_ROWS`-row leaves (the last
    one may be shorter), merged over the aligned tree by `merge` (:func:`merge_statistics`,
    or one that builds a task of it in a Dask graph)."""
    tree: AlignedTree[Value] = AlignedTree(merge)
    for index, leaf in enumerate(leaves):
        tree.push(index, 1, leaf)
    total = tree.total()
    assert total is not None
    return total


def ensemble_statistics(energy: npt.NDArray[np.float64], centre: npt.NDArray[np.float64]
                        ) -> EnsembleStatistics:
    """The sample statistics of a measurement, the same bits however its rows were
    measured or joined: per leaf of :data:`STATISTICS_LEAF_ROWS` realisations, merged
    over the aligned tree (one leaf: the statistics of all rows at once); the quartiles
    of the centres from all of them."""
    count = energy.shape[1]
    if count <= STATISTICS_LEAF_ROWS:
        return EnsembleStatistics.of(energy, centre)
    leaves = [EnsembleStatistics.of(energy[:, start:start + STATISTICS_LEAF_ROWS],
                                    centre[:, start:start + STATISTICS_LEAF_ROWS])
              for start in range(0, count, STATISTICS_LEAF_ROWS)]
    merged = statistics_tree(leaves, merge_statistics)
    return replace(merged, centre_quartiles=quartiles(centre))
