"""The lazy result of :func:`vexlume.dask.measure`, its summary and its zarr form."""

from __future__ import annotations

import warnings
from typing import Any

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from .._format import gate_text
from .._grid import time_step
from .._measurement import Measurement
from .._physics import _Setup, _warn_without_vacuum, summarise
from .._sources import AlignedSum
from .._statistics import EnsembleStatistics
from .._storage import ZARR_CHUNK_REALISATIONS, load, write_zarr
from .._summary import Summary
from ._graph import ensemble_statistics

__all__ = ["DaskMeasurement", "open_zarr"]

FloatArray = npt.NDArray[np.float64]


class DaskMeasurement:
    """The lazy result of :func:`vexlume.dask.measure`.

    Attributes
    ----------
    energy, centre : dask.array.Array of float64, shape (M + 1, N)
        As :class:`vexlume.Measurement` has them, one block of columns per block of rows
        of the spectra; nothing is computed until asked.
    w, masks, mean_field, mean_field_rows, mean_field_nodes, gate, gates, gate_mode,
    zero_point, vacuum, names, seed, first_row
        As in :class:`vexlume.Measurement`. `seed` is the one the call used, drawn on
        the client when none was given; `mean_field` was computed on the cluster when it
        was not given (`mean_field_rows` realisations, whose column sums over the tree of
        global rows are `mean_field_nodes`).
    """

    def __init__(self, blocks: Any, *, w: FloatArray, masks: npt.NDArray[Any],
                 mean_field: npt.NDArray[np.complex128], mean_field_rows: int,
                 gate: tuple[float, float] | None, gate_mode: str, zero_point: bool,
                 vacuum: str, names: tuple[str, ...], seed: int, first_row: int,
                 mean_field_nodes: AlignedSum | None = None,
                 gates: tuple[tuple[float, float] | None, ...] | None = None) -> None:
        self._blocks = blocks
        self.mean_field_nodes = mean_field_nodes
        self.w = w
        self.masks = masks
        self.mean_field = mean_field
        self.mean_field_rows = mean_field_rows
        self.gate = gate
        self.gates = tuple(gates) if gates is not None else (gate,) * len(names)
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

    @property
    def mean_field_sums(self) -> npt.NDArray[np.complex128] | None:
        """The column sums behind an estimated mean field (None when it was given)."""
        total = self.mean_field_nodes.total() if self.mean_field_nodes is not None else None
        return None if total is None else total[0]

    def __repr__(self) -> str:
        return (f"<vexlume.dask.DaskMeasurement: {self.realisations} realisations in "
                f"{len(self._blocks.chunks[0])} blocks, {len(self.names) - 1} filters, "
                f"{self.w.shape[0]} points, gate {gate_text(self.gate, self.gate_mode)}, "
                f"seed {self.seed}, lazy>")

    def _with_blocks(self, blocks: Any) -> DaskMeasurement:
        return DaskMeasurement(
            blocks, w=self.w, masks=self.masks, mean_field=self.mean_field,
            mean_field_rows=self.mean_field_rows, gate=self.gate, gate_mode=self.gate_mode,
            zero_point=self.zero_point, vacuum=self.vacuum, names=self.names,
            seed=self.seed, first_row=self.first_row, mean_field_nodes=self.mean_field_nodes,
            gates=self.gates)

    def persist(self) -> DaskMeasurement:
        """The same result with its energies and centres computed and kept on the workers
        (in this process without a distributed client), so that :meth:`summary`,
        :meth:`compute` and :meth:`to_zarr` do not measure again."""
        return self._with_blocks(self._blocks.persist())

    def compute(self, **kwargs: Any) -> Measurement:
        """Measure and gather the energies and centres on the client: a
        :class:`vexlume.Measurement`. Keyword arguments go to ``dask.compute``."""
        blocks = np.asarray(dask.compute(self._blocks, **kwargs)[0])
        return Measurement(
            energy=np.ascontiguousarray(blocks[:, 0, :].T),
            centre=np.ascontiguousarray(blocks[:, 1, :].T), w=self.w, masks=self.masks,
            mean_field=self.mean_field, gate=self.gate, zero_point=self.zero_point,
            names=self.names, seed=self.seed, first_row=self.first_row, vacuum=self.vacuum,
            gate_mode=self.gate_mode, mean_field_rows=self.mean_field_rows,
            mean_field_nodes=self.mean_field_nodes, gates=self.gates)

    def _statistics(self) -> EnsembleStatistics:
        """The sample statistics behind :meth:`summary`, reduced on the workers."""
        return ensemble_statistics(self._blocks)

    def summary(self) -> Summary:
        """:meth:`vexlume.Measurement.summary` of the whole ensemble, computed on the
        workers, bit for bit the summary of :meth:`compute`: the sample statistics of
        every leaf of realisations are merged over the tree the in-memory summary
        merges them over, and the quartiles of the centres (for ``jitter_robust``) are
        selected exactly by histograms refined over the leaves; no per-realisation array
        reaches the client. Measures once (keeping the energies and centres on the
        workers until the quartiles are found); :meth:`persist` first to measure once
        for several uses."""
        statistics = self._statistics()
        summary = summarise(statistics, _Setup.of(self))
        _warn_without_vacuum(statistics, summary, time_step(self.w))
        return summary

    def to_zarr(self, path: Any, *, overwrite: bool = False, compute: bool = True) -> Any:
        """Write the result as a zarr directory that :func:`vexlume.load` reads, measured
        by the workers block by block: the layout of :func:`vexlume.save_zarr` (its
        header, the mean field's column sums included), the energies and centres in
        chunks of 65536 realisations, each written by one task. The directory is written
        under a temporary name beside `path` and put in place once every chunk is
        written, so a write that fails leaves what was at `path`.

        `compute=False` is deprecated: the write happens at once (it returns a
        ``Delayed`` that does nothing, for code that computes it)."""
        chunk = ZARR_CHUNK_REALISATIONS

        def fill(energy: Any, centre: Any) -> None:
            # in the store's chunks, so that no zarr chunk is written by two tasks
            sources = [self.energy.rechunk({1: chunk}), self.centre.rechunk({1: chunk})]
            da.store(sources, [energy, centre], lock=False)

        if not compute:
            warnings.warn(DeprecationWarning(
                "DaskMeasurement.to_zarr(compute=False) is deprecated: the write now happens "
                "at once and atomically; call to_zarr(path) where the write should happen"),
                stacklevel=2)
        write_zarr(path, self, overwrite=overwrite, fill=fill, chunk_realisations=chunk)
        return None if compute else dask.delayed(None)


def open_zarr(path: Any) -> Measurement:
    """Deprecated: :func:`vexlume.load` reads what :meth:`DaskMeasurement.to_zarr`
    writes (and the groups of vexlume 0.4)."""
    warnings.warn(DeprecationWarning(
        "vexlume.dask.open_zarr is deprecated: use vexlume.load"), stacklevel=2)
    return load(path)
