"""The lazy result of :func:`vexlume.dask.measure`, its summary and its zarr form."""

from __future__ import annotations

from typing import Any, cast

import dask
import dask.array as da
import numpy as np
import numpy.typing as npt

from .._errors import VexlumeValueError
from .._grid import time_step
from .._measurement import Measurement, Summary, _Setup, _warn_without_vacuum, summarise
from .._sources import AlignedSum
from .._statistics import EnsembleStatistics
from .._version import VERSION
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
    w, masks, mean_field, mean_field_rows, gate, gate_mode, zero_point, vacuum, names,
    seed, first_row
        As in :class:`vexlume.Measurement`. `seed` is the one the call used, drawn on
        the client when none was given; `mean_field` was computed on the cluster when it
        was not given (`mean_field_rows` realisations).
    """

    def __init__(self, blocks: Any, *, w: FloatArray, masks: FloatArray,
                 mean_field: npt.NDArray[np.complex128], mean_field_rows: int,
                 gate: tuple[float, float] | None, gate_mode: str, zero_point: bool,
                 vacuum: str, names: tuple[str, ...], seed: int, first_row: int,
                 mean_field_sums: AlignedSum | None = None) -> None:
        self._blocks = blocks
        self._mean_field_sums = mean_field_sums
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
            seed=self.seed, first_row=self.first_row, mean_field_sums=self._mean_field_sums)

    def persist(self) -> DaskMeasurement:
        """The same result with its energies and centres computed and kept on the workers
        (in this process without a distributed client), so that :meth:`summary`,
        :meth:`compute` and :meth:`to_zarr` do not measure again."""
        return self._with_blocks(self._blocks.persist())

    def compute(self, **kwargs: Any) -> Measurement:
        """Measure and gather the energies and centres on the client: a
        :class:`vexlume.Measurement`. Keyword arguments go to ``dask.compute``."""
        blocks = np.asarray(dask.compute(self._blocks, **kwargs)[0])
        total = self._mean_field_sums.total() if self._mean_field_sums is not None else None
        return Measurement(
            energy=np.ascontiguousarray(blocks[:, 0, :].T),
            centre=np.ascontiguousarray(blocks[:, 1, :].T), w=self.w, masks=self.masks,
            mean_field=self.mean_field, gate=self.gate, zero_point=self.zero_point,
            names=self.names, seed=self.seed, first_row=self.first_row, vacuum=self.vacuum,
            gate_mode=self.gate_mode, mean_field_rows=self.mean_field_rows,
            mean_field_sums=None if total is None else total[0])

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
        # the summary's model reads only what both kinds of result hold
        summary = summarise(statistics, _Setup.of(cast(Measurement, self)))
        _warn_without_vacuum(statistics, summary, time_step(self.w))
        return summary

    def to_zarr(self, path: Any, *, overwrite: bool = False, compute: bool = True) -> Any:
        """Write the result as a zarr group, measured by the workers block by block:
        arrays ``energy`` and ``centre`` (M + 1, N) chunked as the spectra's rows, ``w``,
        ``masks``, ``mean_field``, and everything else in the group's attributes
        (``vexlume`` entry), with the package version. :func:`open_zarr` reads it back as
        a :class:`vexlume.Measurement`. `path` is anything ``zarr.open_group`` takes.
        With ``compute=False`` returns the delayed write instead."""
        import zarr

        try:
            group = zarr.open_group(path, mode="w" if overwrite else "w-")
        except FileExistsError as error:
            raise VexlumeValueError(
                f"{path!s} already holds data: pass overwrite=True to replace it") from error
        for name, value in (("w", self.w), ("masks", self.masks),
                            ("mean_field", self.mean_field)):
            group.create_array(name, data=value)
        group.attrs["vexlume"] = {
            "format": 1, "version": VERSION, "names": list(self.names),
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
