"""The public calls of :mod:`vexlume.dask`: arguments checked on the client, then the
graph built."""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from .. import _request as check
from .._coherence import CoherenceSums, coherence_sums as _check_sums
from .._errors import VexlumeValueError
from .._gate import spanning_gate
from .._measure import chosen_gates, estimated_mean_field
from .._grid import Grid
from ._arrays import as_rows, row_chunks
from ._cluster import check_workers
from ._graph import BlockSetup, column_sum, generated, measured_blocks
from ._graph import coherence_sums as _reduced_sums
from ._result import DaskMeasurement

__all__ = ["measure", "coherent_ensemble", "coherence", "coherence_sums"]


def measure(
    spectra: Any,
    w: npt.ArrayLike,
    masks: npt.ArrayLike | None = None,
    *,
    seed: int | None = None,
    gate: tuple[float, float] | Literal["auto"] | None = "auto",
    zero_point: bool = True,
    threads: int | None = None,
    first_row: int = 0,
    mean_field: npt.ArrayLike | None = None,
    names: Sequence[str] | None = None,
    vacuum: Literal["phase", "gaussian"] = "phase",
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
        None computes it once, on the cluster, as the mean of all rows: every block sums
        its rows over the tree fixed by their global numbers, and the blocks' sums merge
        into the bits :func:`vexlume.measure` gives. The spectra are read once for it and
        again to measure: a block that reads otherwise the second time raises
        :class:`VexlumeValueError` when it is measured. The summary then removes the bias of that estimate as
        :func:`vexlume.measure` does. The automatic gate comes from it, once for all
        blocks.
    threads : int, optional
        A cap on the threads of every task. Each task uses at most its worker's share of
        the host's processors (the processors divided by the Dask threads on that host).
    w, masks, gate, zero_point, first_row, names, vacuum
        As in :func:`vexlume.measure`, in its order; checked on the client before any
        task is built.

    Returns
    -------
    DaskMeasurement
        ``energy`` and ``centre`` as Dask arrays; ``summary()`` reduced on the workers
        (the bits of the in-memory summary), ``compute()`` for a
        :class:`vexlume.Measurement`, ``to_zarr(path)``.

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
    w_array = check.as_grid(w)
    points = w_array.shape[0]
    rows = as_rows(spectra, points)
    realisations = int(rows.shape[0])
    request = check.measure_request(
        realisations, w_array, masks, seed=seed, gate=gate, zero_point=zero_point,
        threads=threads, progress=None, first_row=first_row, mean_field=mean_field,
        names=names, vacuum=vacuum)
    shares = check_workers()

    mean_field_rows = 0
    sums = fingerprints = None
    if request.mean_field is not None:
        mean_field_array = request.mean_field
    else:
        mean_field_rows = realisations
        sums, fingerprints = column_sum(rows, request.first_row)
        mean_field_array = estimated_mean_field(sums, realisations, points)
    gates = tuple(chosen_gates(request, mean_field_array, mean_field_rows))
    gate_bounds = spanning_gate(list(gates)) if request.auto_gate else request.gate

    setup = BlockSetup(w_array, request.masks, request.seed, gates, request.zero_point,
                       request.vacuum, request.threads, shares)
    return DaskMeasurement(
        measured_blocks(rows, setup, request.first_row, fingerprints), w=w_array,
        masks=request.masks,
        mean_field=mean_field_array, mean_field_rows=mean_field_rows, gate=gate_bounds,
        gates=gates,
        gate_mode=request.gate_mode, zero_point=request.zero_point, vacuum=request.vacuum,
        names=request.names, seed=request.seed, first_row=request.first_row,
        mean_field_nodes=sums if realisations else None)


def coherent_ensemble(mean_field: npt.ArrayLike, w: npt.ArrayLike, n: int, *,
                      chunks: int | Sequence[int], seed: int | None = None,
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
    seed : int, optional
        The ensemble's seed; None (the default) draws one on the client (never one per
        block). Either way it is recorded as the returned array's ``seed`` attribute
        (the array's own: arrays derived from it do not carry it). The streams are
        separate from those :func:`measure` draws with the same seed.
    vacuum : {"phase", "gaussian"}
        The vacuum of every mode, as :func:`vexlume.coherent_ensemble` takes it.

    Returns
    -------
    dask.array.Array of complex128, shape (n, P), chunked (chunks, P).
    """
    w_array = check.as_grid(w)
    points = w_array.shape[0]
    field = check.as_mean_field(mean_field, points)
    count = check.check_count(n, "n", points)
    sizes = row_chunks(chunks, count)
    vacuum_kind = check.check_vacuum(vacuum)
    seed_value = check.draw_seed(check.check_seed(seed))
    check.check_first_row(0, count)
    ensemble = generated(field, w_array, sizes, seed_value, vacuum_kind, check_workers())
    ensemble.seed = seed_value
    return ensemble


def coherence_sums(spectra: Any, w: Grid | npt.ArrayLike) -> CoherenceSums:
    """The :class:`vexlume.CoherenceSums` of an ensemble held as a Dask array, summed on
    the workers block by block at the blocks' global rows and merged there: the bits
    of ``vexlume.CoherenceSums.of`` on the whole ensemble, whatever the chunking.
    :func:`vexlume.coherence`, :func:`vexlume.mean_coherence` and
    :func:`vexlume.plot_coherence` take it in place of the spectra.

    `spectra` and `w` are as :func:`coherence` takes them.
    """
    w_array = check.as_grid(w)
    rows = as_rows(spectra, w_array.shape[0])
    if int(rows.shape[0]) < 2:
        raise VexlumeValueError(
            f"the coherence needs at least 2 realisations, got {int(rows.shape[0])}")
    check_workers()
    return _check_sums(_reduced_sums(rows), w_array)


def coherence(spectra: Any, w: Grid | npt.ArrayLike) -> npt.NDArray[np.float64]:
    """:func:`vexlume.coherence` of an ensemble held as a Dask array, reduced on the
    workers: bit for bit the in-memory result, whatever the chunking.

    Parameters
    ----------
    spectra : dask.array.Array, shape (N, P)
        One realisation per row, N ≥ 2, as :func:`measure` takes it (blocks that split
        a row are rechunked to whole rows; a zarr array is read in its own row chunks).
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s.

    Returns
    -------
    ndarray of float64, shape (P,)
        ``|g₁₂|`` per grid point; NaN where every realisation is zero.

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        A bad grid, shape or dtype, on the client; a non-finite value, named by its
        global realisation and point, when the blocks are summed.
    """
    return coherence_sums(spectra, w).coherence()
