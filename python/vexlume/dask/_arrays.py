"""Spectra as a Dask array of whole rows: blocks, their global first rows, and the row
chunks of a generated ensemble."""

from __future__ import annotations

import math
import warnings
from collections.abc import Sequence
from typing import Any

import dask.array as da
import numpy as np

from .. import _request as check
from .._errors import VexlumeTypeError, VexlumeValueError, VexlumeWarning
from ._cluster import current_client

__all__ = ["as_rows", "chunk_starts", "row_chunks"]

#: Blocks of rows made from an array in client memory hold about this many bytes.
_CLIENT_BLOCK_BYTES = 64 << 20

#: A graph carrying more than this many bytes of arrays from client memory draws a warning.
_CLIENT_MEMORY_WARNING_BYTES = 16 << 20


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


def as_rows(spectra: Any, points: int) -> Any:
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
        if type(spectra).__module__.startswith("h5py") and current_client() is not None:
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


def chunk_starts(chunks: Sequence[int], first_row: int = 0) -> list[int]:
    """The global first row of every block of rows, for blocks of `chunks` rows."""
    return [first_row + int(start) for start in np.cumsum((0,) + tuple(chunks)[:-1])]


def row_chunks(chunks: Any, n: int) -> tuple[int, ...]:
    """Rows per block of an ensemble of `n` rows: `chunks` rows each (the last takes the
    rest), or every block's size, checked to add up to `n`."""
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
