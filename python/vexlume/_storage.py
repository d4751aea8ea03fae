"""Measurements that last and join: one storage schema, two backends, and concatenate.

A saved measurement is a header (a JSON object: the format and its version, the versions of
vexlume that measured it and that wrote the file, the filter names, gate, gate mode, zero point, vacuum kind, seed,
first row, number of realisations and grid points, and the realisations and column-sum
nodes behind an estimated mean field) and the same named arrays in both backends:

==========================  ===========  ===================================================
``energy``, ``centre``      (R, N) f8    per filter row and realisation
``w``                       (P,) f8      the grid
``masks``                   (R − 1, P)   the amplitude transmissions (f8, or c16)
``mean_field``              (P,) c16
``mean_field_sums``         (P,) c16     column sum behind an estimated mean field; (0,)
                                         when the mean field was given
``mean_field_node_rows``    (K, 2) i8    first row and size of every node of that sum
``mean_field_node_sums``    (K, P) c16   the nodes' sums (K = 0 without them)
==========================  ===========  ===================================================

The ``.npz`` backend stores the header as the 0-d text array ``header``; the zarr backend
(a directory) as the group attribute ``vexlume``. Both are written atomically: into a
temporary file or directory in the same folder, synced, then renamed over the old one, so
that a write that fails or is killed leaves the old result (or none) at the name, never a
part of one. Loads never unpickle, check every array's declared shape and type against the
header before reading it (so nothing larger than the header implies is decompressed), and
check the header against the arrays; anything damaged is a :class:`VexlumeValueError` that
names the file.

Files of vexlume 0.4 (layout 1 of ``Measurement.save``, and the zarr groups of
``vexlume.dask``'s ``to_zarr``) still load; they carry no column-sum nodes.
"""

from __future__ import annotations

import ctypes
import errno
import io
import json
import math
import os
import secrets
import shutil
import sys
import zipfile
from collections.abc import Callable, Iterable, Iterator
from contextlib import contextmanager, suppress
from typing import IO, Any, cast

import numpy as np
import numpy.typing as npt

from ._errors import (VexlumeError, VexlumeImportError, VexlumeOSError, VexlumeTypeError,
                      VexlumeValueError)
from ._grid import GRID_TOLERANCE
from ._measurement import Measurement, mean_field_of
from ._physics import VACUUM_KINDS
from ._sources import AlignedSum

__all__ = ["save", "save_zarr", "load", "concatenate", "FORMAT", "FORMAT_VERSION"]

#: What the header of a saved measurement calls its format, and the layout's version
#: (1: vexlume 0.4, without column-sum nodes and, in zarr, with another header).
FORMAT = "vexlume.Measurement"
FORMAT_VERSION = 2

#: The largest header read, in bytes.
HEADER_BYTES = 4 << 20

#: The most nodes the column sums of a contiguous range of rows can have.
MOST_NODES = 130

#: A compressed member larger than this may expand at most :data:`EXPANSION` times.
_LARGE_MEMBER = 1 << 20
EXPANSION = 64

#: Bytes read from an archive member at a time.
_READ_BYTES = 1 << 22

_F8, _C16, _I8 = np.dtype("<f8"), np.dtype("<c16"), np.dtype("<i8")
_GATE_MODES = ("auto", "given", "none")


# --- the schema --------------------------------------------------------------------------

def header_of(result: Any) -> dict[str, Any]:
    """The header of `result`, a :class:`Measurement` (or anything with its attributes
    and ``realisations``)."""
    nodes = getattr(result, "mean_field_nodes", None)
    gate = result.gate
    gates = getattr(result, "gates", None) or (gate,) * len(result.names)
    return dict(
        format=FORMAT, format_version=FORMAT_VERSION,
        vexlume_version=str(getattr(result, "version", None) or _version()),
        written_by=_version(),
        names=[str(name) for name in result.names],
        gate=None if gate is None else [float(gate[0]), float(gate[1])],
        gates=[None if one is None else [float(one[0]), float(one[1])] for one in gates],
        gate_mode=result.gate_mode, zero_point=bool(result.zero_point),
        vacuum=str(result.vacuum), seed=None if result.seed is None else int(result.seed),
        first_row=int(result.first_row), realisations=int(result.realisations),
        points=int(result.w.shape[0]), mean_field_rows=int(result.mean_field_rows),
        mean_field_nodes=0 if nodes is None else len(nodes.tree.nodes))


def arrays_of(result: Any, *, results: bool = True) -> dict[str, np.ndarray]:
    """The arrays of `result` under their stored names; without `results`, all but the
    energies and centres (which a caller writing them block by block stores itself)."""
    points = int(result.w.shape[0])
    sums = getattr(result, "mean_field_sums", None)
    nodes: AlignedSum | None = getattr(result, "mean_field_nodes", None)
    if sums is None and result.mean_field_rows > 0:    # as a Measurement completes them
        total = nodes.total() if nodes is not None else None
        sums = total[0] if total is not None else result.mean_field * result.mean_field_rows
    if nodes is not None and nodes.rows:
        node_rows, (node_sums,) = nodes.nodes()
    else:
        node_rows, node_sums = np.zeros((0, 2), _I8), np.zeros((0, points), _C16)
    arrays = dict(
        w=np.asarray(result.w, _F8), masks=np.asarray(result.masks),
        mean_field=np.asarray(result.mean_field, _C16),
        mean_field_sums=(np.zeros(0, _C16) if sums is None or result.mean_field_rows <= 0
                         else np.asarray(sums, _C16)),
        mean_field_node_rows=np.asarray(node_rows, _I8),
        mean_field_node_sums=np.asarray(node_sums, _C16))
    if results:
        arrays = dict(energy=np.asarray(result.energy, _F8),
                      centre=np.asarray(result.centre, _F8), **arrays)
    return arrays


def _version() -> str:
    from ._version import VERSION

    return VERSION


class _Damaged(VexlumeValueError):
    """What a check of a stored result found; :func:`load` names the file in front."""


def _require(condition: bool, message: str) -> None:
    if not condition:
        raise _Damaged(message)


def _integer(header: dict[str, Any], key: str, low: int = 0, high: int = 2**63 - 1) -> int:
    value = header.get(key)
    if not (isinstance(value, int) and not isinstance(value, bool) and low <= value <= high):
        raise _Damaged(f"the header's {key} is {value!r}, not an integer from {low} to {high}")
    return value


def _checked_header(raw: Any) -> dict[str, Any]:
    """The header in the current layout (older ones translated), every field checked on
    its own and against the others."""
    _require(isinstance(raw, dict), "it holds no vexlume header")
    if raw.get("format") == 1 and "version" in raw:      # zarr of vexlume.dask 0.4
        seed = raw.get("seed")
        header = dict(raw, format=FORMAT, format_version=1, vexlume_version=raw["version"],
                      seed=int(str(seed)) if isinstance(seed, str) and seed.isdigit() else seed)
    else:
        header = dict(raw)
    _require(header.get("format") == FORMAT, "it is not a saved vexlume measurement")
    layout = header.get("format_version")
    if layout not in (1, FORMAT_VERSION):
        raise _Damaged(
            f"it holds a measurement in layout {layout!r}, which this vexlume (layout "
            f"{FORMAT_VERSION}) does not read; it was written by vexlume "
            f"{header.get('vexlume_version')}")
    _require(isinstance(header.get("vexlume_version"), str),
             "the header names no vexlume version")
    names = header.get("names")
    _require(isinstance(names, list) and len(names) >= 1
             and all(isinstance(name, str) for name in names),
             f"the header's names are {names!r}, not a list of strings")
    _integer(header, "realisations")
    _integer(header, "first_row")
    rows = _integer(header, "mean_field_rows")
    _require(rows in (0, header["realisations"]),
             f"the mean field is said to come from {rows} realisations, but the measurement "
             f"holds {header['realisations']}")
    if header.get("seed") is not None:
        _integer(header, "seed", 0, 2**64 - 1)
    gate, mode = header.get("gate"), header.get("gate_mode")
    gates = header.get("gates")     # one per row, from 0.5 on (their number: with the arrays)
    _require(gates is None or isinstance(gates, list),
             f"the header's gates {gates!r} are not a list of gates")
    for one in [gate] + (gates or []):
        if one is not None:
            _require(isinstance(one, list) and len(one) == 2
                     and all(isinstance(v, (int, float)) and not isinstance(v, bool)
                             and math.isfinite(v) for v in one) and one[0] <= one[1],
                     f"the header's gate {one!r} is not two finite times in rising order")
    # an automatic gate is None only where no row has one (no row passes light)
    no_row_gated = gates is not None and all(one is None for one in gates)
    _require(mode in _GATE_MODES and (mode == "none") == (gate is None)
             or (mode == "auto" and gate is None and no_row_gated),
             f"the header's gate mode {mode!r} does not fit its gate {gate!r}")
    _require(isinstance(header.get("zero_point"), bool),
             f"the header's zero_point is {header.get('zero_point')!r}, not true or false")
    _require(header.get("vacuum") in VACUUM_KINDS,
             f"the header's vacuum is {header.get('vacuum')!r}, not one of "
             f"{', '.join(map(repr, VACUUM_KINDS))}")
    if layout >= 2:
        _integer(header, "points", 2)
        _integer(header, "mean_field_nodes", 0, MOST_NODES)
        _require(rows > 0 or header["mean_field_nodes"] == 0,
                 "a given mean field has no column-sum nodes")
    return header


def _expected(header: dict[str, Any], points: int) -> dict[str, tuple[tuple[int, ...], str]]:
    """Every array's shape and the dtype kinds it may have."""
    filters = len(header["names"])
    realisations = header["realisations"]
    estimated = header["mean_field_rows"] > 0
    nodes = header.get("mean_field_nodes", 0)
    return {
        "energy": ((filters, realisations), "f"),
        "centre": ((filters, realisations), "f"),
        "w": ((points,), "f"),
        "masks": ((filters - 1, points), "fc"),
        "mean_field": ((points,), "c"),
        "mean_field_sums": ((points if estimated else 0,), "c"),
        "mean_field_node_rows": ((nodes, 2), "i"),
        "mean_field_node_sums": ((nodes, points), "c"),
    }


_LAYOUT_1_ARRAYS = ("energy", "centre", "w", "masks", "mean_field", "mean_field_sums")


def _check_declared(name: str, shape: tuple[int, ...], dtype: np.dtype[Any],
                    expected: tuple[tuple[int, ...], str]) -> None:
    want, kinds = expected
    _require(dtype.kind in kinds and dtype.itemsize == (16 if dtype.kind == "c" else 8),
             f"its {name} has type {dtype}, not {'/'.join({'f': 'float64', 'c': 'complex128', 'i': 'int64'}[k] for k in kinds)}")
    _require(tuple(shape) == want,
             f"its {name} has shape {tuple(shape)}, but the header implies {want}")


def _finite(array: np.ndarray, name: str) -> None:
    if not np.isfinite(array).all():
        index = tuple(int(i) for i in np.argwhere(~np.isfinite(array))[0])
        raise _Damaged(f"its {name} holds {array[index].item()!r} at {list(index)}, not a "
                       f"finite value")


def _check_grid(w: npt.NDArray[np.float64]) -> None:
    _finite(w, "grid w")
    steps = np.diff(w)
    _require(bool((steps > 0).all()), "its grid w does not rise strictly")
    deviation = np.abs(steps - steps[0]) / steps[0]
    _require(float(deviation.max()) <= GRID_TOLERANCE, "its grid w is not uniform")
    _require(not w[0] <= 0 <= w[-1], "its grid w crosses zero")


def _check_nodes(rows: npt.NDArray[np.int64], first_row: int, realisations: int) -> None:
    position = first_row
    for start, size in rows.tolist():
        _require(start == position and size > 0 and size & (size - 1) == 0
                 and start % size == 0,
                 f"its column-sum nodes do not tile rows {first_row} to "
                 f"{first_row + realisations - 1} in aligned powers of two (node at row "
                 f"{start} of {size} rows)")
        position += size
    _require(position == first_row + realisations,
             f"its column-sum nodes cover rows {first_row} to {position - 1}, not the "
             f"{realisations} realisations from row {first_row}")


def _measurement_of(header: dict[str, Any], arrays: dict[str, np.ndarray]) -> Measurement:
    """The measurement of a checked header and the arrays read for it, the arrays' values
    checked against each other."""
    _check_grid(arrays["w"])
    masks = arrays["masks"]
    _finite(masks, "masks")
    _require(bool((np.abs(masks) <= 1).all()), "its masks reach beyond an amplitude of 1")
    _finite(arrays["mean_field"], "mean field")
    rows = header["mean_field_rows"]
    sums = arrays.get("mean_field_sums") if rows > 0 else None   # none in 0.4's zarr
    nodes = None
    if sums is not None:
        _finite(sums, "mean-field column sums")
        mean = sums / rows
        scale = float(np.abs(mean).max(initial=0.0))
        _require(bool(np.all(np.abs(arrays["mean_field"] - mean) <= 1e-9 * scale + 1e-300)),
                 "its mean field is not its column sums over the rows they hold")
    node_rows = arrays.get("mean_field_node_rows")
    if node_rows is not None and node_rows.shape[0] > 0:
        node_sums = arrays["mean_field_node_sums"]
        _finite(node_sums, "column-sum nodes")
        _check_nodes(node_rows, header["first_row"], header["realisations"])
        nodes = AlignedSum.from_nodes(node_rows, node_sums)
        total = nodes.total()
        _require(total is not None and sums is not None and np.array_equal(total[0], sums),
                 "its column-sum nodes do not add up to its column sums")
    gate = header["gate"]
    gates = header.get("gates")
    _require(gates is None or len(gates) == arrays["energy"].shape[0],
             f"the header's gates are {len(gates or [])}, not one per row")
    return Measurement(
        energy=arrays["energy"], centre=arrays["centre"], w=arrays["w"], masks=masks,
        mean_field=arrays["mean_field"],
        gate=None if gate is None else (float(gate[0]), float(gate[1])),
        zero_point=header["zero_point"], names=tuple(header["names"]), seed=header["seed"],
        first_row=header["first_row"], vacuum=header["vacuum"], gate_mode=header["gate_mode"],
        mean_field_rows=rows, mean_field_sums=sums, mean_field_nodes=nodes,
        version=header["vexlume_version"],
        gates=None if gates is None else tuple(
            None if one is None else (float(one[0]), float(one[1])) for one in gates))


# --- reading ----------------------------------------------------------------------------

class _Reader:
    """One stored result: its raw header, and its arrays' declared shapes and types before
    they are read."""

    def header(self) -> Any:
        raise NotImplementedError

    def names(self) -> set[str]:
        raise NotImplementedError

    def declared(self, name: str) -> tuple[tuple[int, ...], np.dtype[Any]]:
        raise NotImplementedError

    def read(self, name: str) -> np.ndarray:
        raise NotImplementedError

    def close(self) -> None:
        pass


class _NpzReader(_Reader):
    def __init__(self, path: str) -> None:
        with open(path, "rb") as file:
            magic = file.read(6)
        _require(magic != b"\x93NUMPY", "it is not a saved vexlume measurement (one array, "
                                        "not an archive)")
        self.size = os.path.getsize(path)
        self.archive = zipfile.ZipFile(path)
        self.members = {info.filename: info for info in self.archive.infolist()}
        self.shapes: dict[str, tuple[tuple[int, ...], np.dtype[Any], bool, int]] = {}

    def close(self) -> None:
        self.archive.close()

    def names(self) -> set[str]:
        return {name[:-4] for name in self.members if name.endswith(".npy")}

    def _member(self, name: str) -> zipfile.ZipInfo:
        info = self.members.get(name + ".npy")
        _require(info is not None, f"it lacks {name}")
        assert info is not None
        _require(info.compress_type in (zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED),
                 f"its {name} is compressed in a way vexlume does not read")
        _require(info.compress_size <= self.size,
                 f"its {name} is said to be larger than the file")
        if info.compress_type == zipfile.ZIP_STORED:
            _require(info.file_size == info.compress_size, f"its {name} has two sizes")
        elif info.file_size > _LARGE_MEMBER:
            _require(info.file_size <= EXPANSION * info.compress_size,
                     f"its {name} would expand {info.file_size / max(info.compress_size, 1):.0f} "
                     f"times")
        return info

    def declared(self, name: str) -> tuple[tuple[int, ...], np.dtype[Any]]:
        if name not in self.shapes:
            info = self._member(name)
            with self.archive.open(info) as stream:
                version = np.lib.format.read_magic(stream)
                _require(version in ((1, 0), (2, 0)), f"its {name} is not an array")
                read_header = (np.lib.format.read_array_header_1_0 if version == (1, 0)
                               else np.lib.format.read_array_header_2_0)
                shape, fortran, dtype = read_header(stream, max_header_size=10000)
                offset = stream.tell()
            _require(not dtype.hasobject, f"its {name} holds Python objects")
            self.shapes[name] = (tuple(shape), dtype, bool(fortran), offset)
        shape, dtype, _, _ = self.shapes[name]
        return shape, dtype

    def read(self, name: str) -> np.ndarray:
        shape, dtype = self.declared(name)
        _, _, fortran, offset = self.shapes[name]
        info = self._member(name)
        size = int(np.prod(shape, dtype=np.int64)) * dtype.itemsize
        _require(info.file_size == offset + size,
                 f"its {name} holds {info.file_size - offset} bytes, not the {size} its "
                 f"shape {shape} implies")
        array = np.empty(shape, dtype, order="F" if fortran else "C")
        view = array.reshape(-1, order="A").view(np.uint8).data
        with self.archive.open(info) as opened:
            stream = cast(io.BufferedIOBase, opened)
            stream.read(offset)
            filled = 0
            while filled < size:
                count = stream.readinto(view[filled:filled + _READ_BYTES])
                _require(count > 0, f"its {name} ends early")
                filled += count
            _require(stream.read(1) == b"", f"its {name} is longer than its shape")
        return array

    def header(self) -> Any:
        _require("header.npy" in self.members, "it is not a saved vexlume measurement "
                                               "(no header)")
        info = self._member("header")
        _require(info.file_size <= HEADER_BYTES, "its header is too large")
        shape, dtype = self.declared("header")
        _require(shape == () and dtype.kind == "U", "its header is not a text")
        return json.loads(str(self.read("header")[()]))


class _ZarrReader(_Reader):
    def __init__(self, path: str) -> None:
        zarr = _zarr("vexlume.load of a zarr directory")
        entries = os.listdir(path)
        _require("zarr.json" in entries or ".zgroup" in entries,
                 "it is a folder, but not a zarr group")
        self.path = path
        self.group = zarr.open_group(path, mode="r")

    def names(self) -> set[str]:
        return set(self.group.array_keys())

    def header(self) -> Any:
        return dict(self.group.attrs).get("vexlume")

    def _array(self, name: str) -> Any:
        _require(name in self.names(), f"it lacks {name}")
        return self.group[name]

    def declared(self, name: str) -> tuple[tuple[int, ...], np.dtype[Any]]:
        array = self._array(name)
        shape = tuple(int(n) for n in array.shape)
        chunks = tuple(int(n) for n in array.chunks)
        _require(len(chunks) == len(shape) and all(
            0 < c <= max(n, 1) for c, n in zip(chunks, shape)),
            f"its {name} has chunks {chunks} that do not fit its shape {shape}")
        dtype = np.dtype(array.dtype)
        self._check_chunks(name, array, int(np.prod(chunks, dtype=np.int64)) * dtype.itemsize)
        return shape, dtype

    def _check_chunks(self, name: str, array: Any, chunk_bytes: int) -> None:
        """Refuse an array whose chunk files would expand beyond `chunk_bytes`: only the
        codecs vexlume writes or wrote (zstd, or blosc in zarr 2), each chunk's declared
        size read from its frame header before anything is decompressed."""
        meta = array.metadata.to_dict()
        if meta.get("zarr_format") == 2:
            compressor = (meta.get("compressor") or {}).get("id")
            _require(not meta.get("filters"), f"its {name} has filters vexlume does not read")
        else:
            codecs = [codec.get("name") if isinstance(codec, dict) else None
                      for codec in meta.get("codecs", ())]
            _require(codecs[:1] == ["bytes"] and len(codecs) <= 2,
                     f"its {name} is stored with codecs vexlume does not read: {codecs}")
            compressor = codecs[1] if len(codecs) == 2 else None
        _require(compressor in (None, "zstd", "blosc"),
                 f"its {name} is compressed with {compressor!r}, which vexlume does not read")
        folder = os.path.join(self.path, name)
        for root, _, files in os.walk(folder):
            for file in files:
                if file.startswith(".") or file == "zarr.json":
                    continue
                chunk = os.path.join(root, file)
                with open(chunk, "rb") as opened:
                    head = opened.read(32)
                size = (os.path.getsize(chunk) if compressor is None else
                        _zstd_content_size(head) if compressor == "zstd" else
                        _blosc_content_size(head))
                _require(size is not None and size <= chunk_bytes,
                         f"its {name} has a chunk ({os.path.relpath(chunk, folder)}) that "
                         f"would expand to {size if size is not None else 'an unknown size'}"
                         f" bytes, not the {chunk_bytes} of its chunk shape")

    def read(self, name: str) -> np.ndarray:
        return np.asarray(self._array(name)[...])


def _zstd_content_size(head: bytes) -> int | None:
    """The content size a zstd frame declares in its header, None when it declares none."""
    if len(head) < 6 or head[:4] != b"\x28\xb5\x2f\xfd":
        return None
    descriptor = head[4]
    single_segment = (descriptor >> 5) & 1
    position = 5 + (0 if single_segment else 1) + (0, 1, 2, 4)[descriptor & 3]
    width = (1 if single_segment else 0, 2, 4, 8)[descriptor >> 6]
    if width == 0 or len(head) < position + width:
        return None
    value = int.from_bytes(head[position:position + width], "little")
    return value + 256 if width == 2 else value


def _blosc_content_size(head: bytes) -> int | None:
    """The uncompressed size a blosc chunk declares in its header."""
    return int.from_bytes(head[4:8], "little") if len(head) >= 16 else None


def _zarr(what: str) -> Any:
    try:
        import zarr
    except ImportError:
        raise VexlumeImportError(f"{what} needs zarr: pip install zarr") from None
    return zarr


def _read(reader: _Reader) -> Measurement:
    header = _checked_header(reader.header())
    stored = reader.names()
    wanted: tuple[str, ...] = (_LAYOUT_1_ARRAYS if header["format_version"] == 1 else
              _LAYOUT_1_ARRAYS + ("mean_field_node_rows", "mean_field_node_sums"))
    if "mean_field_sums" not in stored and header["format_version"] == 1:
        wanted = tuple(name for name in wanted if name != "mean_field_sums")  # zarr of 0.4
    missing = [name for name in wanted if name not in stored]
    _require(not missing, f"the measurement lacks {', '.join(missing)}")
    points = header.get("points")
    if points is None:
        declared = reader.declared("w")[0]
        _require(len(declared) == 1 and declared[0] >= 2,
                 f"its grid w has shape {declared}, not (P,) with P at least 2")
        points = declared[0]
    expected = _expected(header, points)
    for name in wanted:               # every size checked before anything is read
        _check_declared(name, *reader.declared(name), expected[name])
    arrays = {}
    for name in wanted:
        want = _C16 if expected[name][1] == "c" else (
            _I8 if expected[name][1] == "i" else None)
        array = reader.read(name)
        dtype = (want or (_C16 if array.dtype.kind == "c" else _F8))
        arrays[name] = np.ascontiguousarray(array, dtype)
    return _measurement_of(header, arrays)


def load(path: str | os.PathLike[str]) -> Measurement:
    """Read a measurement written by :meth:`Measurement.save` (an ``.npz`` file) or
    :func:`vexlume.save_zarr` (a zarr directory), also one of vexlume 0.4.

    The result reports in ``version`` the version of vexlume that wrote it. Nothing is
    unpickled, no array larger than the header implies is read, and the header is checked
    against the arrays.

    Raises
    ------
    VexlumeValueError
        Naming the file: it is missing, not a saved measurement, of a newer layout than
        this version of vexlume reads, or damaged (truncated, altered, contradicting
        itself).
    VexlumeImportError
        A zarr directory, without zarr installed.

    Examples
    --------
    >>> import numpy as np, tempfile, os, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 64)
    >>> m = vexlume.measure(np.ones((3, 64)) * 1e-8, w, seed=1, progress=False)
    >>> path = os.path.join(tempfile.mkdtemp(), "run.npz")
    >>> m.save(path)
    >>> np.array_equal(vexlume.load(path).energy, m.energy)
    True
    """
    name = os.fspath(path)
    if isinstance(name, bytes):
        name = os.fsdecode(name)
    reader: _Reader | None = None
    try:
        reader = _ZarrReader(name) if os.path.isdir(name) else _NpzReader(name)
        return _read(reader)
    except _Damaged as error:
        raise VexlumeValueError(f"{name!r}: {error}") from None
    except (VexlumeError, MemoryError, KeyboardInterrupt):
        raise
    except FileNotFoundError:
        raise VexlumeValueError(f"{name!r} is not a saved vexlume measurement: there is no "
                                f"such file") from None
    except Exception as error:   # whatever a damaged file makes the readers raise
        raise VexlumeValueError(f"{name!r} is not a saved vexlume measurement, or is "
                                f"damaged: {type(error).__name__}: {error}") from None
    finally:
        if reader is not None:
            with suppress(Exception):
                reader.close()


# --- atomic writing -------------------------------------------------------------------------

def _fsync_directory(folder: str) -> None:
    with suppress(OSError):   # not every system syncs a directory (Windows)
        descriptor = os.open(folder, os.O_RDONLY)
        try:
            os.fsync(descriptor)
        finally:
            os.close(descriptor)


def _fsync_tree(root: str) -> None:
    """Sync every file and folder below `root`, folders after their contents."""
    for folder, _, files in os.walk(root, topdown=False):
        for file in files:
            descriptor = os.open(os.path.join(folder, file), os.O_RDONLY)
            try:
                os.fsync(descriptor)
            finally:
                os.close(descriptor)
        _fsync_directory(folder)


def _temporary_name(target: str) -> str:
    folder, base = os.path.split(target)
    return os.path.join(folder, f".{base}.{secrets.token_hex(6)}.tmp")


def _write_failed(target: str, error: OSError) -> VexlumeOSError:
    reason = error.strerror or str(error)
    failure = VexlumeOSError(f"could not write {target!r}: {reason}; whatever was there "
                             f"before is unchanged")
    failure.errno = error.errno
    return failure


def _exchange(first: str, second: str) -> bool:
    """Swap two names at once (Linux ``renameat2(RENAME_EXCHANGE)``); False where the
    system or the file system cannot."""
    if not sys.platform.startswith("linux"):
        return False
    try:
        function = ctypes.CDLL(None, use_errno=True).renameat2
    except (AttributeError, OSError):
        return False
    at_cwd, exchange = -100, 2
    if function(at_cwd, os.fsencode(first), at_cwd, os.fsencode(second), exchange) == 0:
        return True
    code = ctypes.get_errno()
    if code in (errno.ENOSYS, errno.EINVAL, errno.ENOTSUP):
        return False
    raise OSError(code, os.strerror(code), second)


def _remove(path: str) -> None:
    if os.path.isdir(path) and not os.path.islink(path):
        shutil.rmtree(path, ignore_errors=True)
    else:
        with suppress(FileNotFoundError):
            os.unlink(path)


@contextmanager
def atomic_path(target: str, *, directory: bool = False) -> Iterator[str]:
    """A temporary name beside `target` to write to; on success it takes `target`'s place
    at once (synced first), on failure it is removed and `target` is left as it was. An
    :class:`OSError` becomes a :class:`VexlumeOSError`."""
    target = os.path.abspath(target)
    folder = os.path.dirname(target)
    temporary = _temporary_name(target)
    try:
        try:
            if directory:
                os.mkdir(temporary)
            yield temporary
            if directory:
                _fsync_tree(temporary)
                if not os.path.lexists(target):
                    os.rename(temporary, target)
                elif _exchange(temporary, target):
                    _remove(temporary)            # the old result, now at the temporary name
                else:
                    aside = _temporary_name(target)
                    os.rename(target, aside)
                    os.rename(temporary, target)
                    _remove(aside)
            else:
                os.replace(temporary, target)
            _fsync_directory(folder)
        except BaseException:
            _remove(temporary)
            raise
    except OSError as error:
        raise _write_failed(target, error) from error


def _write_npz(file: IO[bytes], arrays: dict[str, Any]) -> None:
    """The arrays as an uncompressed ``.npz`` archive, as ``numpy.savez`` writes it, with
    the archive closed however the writing ends (NumPy 1's savez leaves it open when a
    write fails, and it then writes to a closed file when collected)."""
    with zipfile.ZipFile(file, mode="w", compression=zipfile.ZIP_STORED,
                         allowZip64=True) as archive:
        for name, value in arrays.items():
            with archive.open(f"{name}.npy", "w", force_zip64=True) as member:
                np.lib.format.write_array(member, np.asanyarray(value), allow_pickle=False)


def _npz_target(path: str | bytes | os.PathLike[str] | os.PathLike[bytes]) -> str:
    target = os.fspath(path)
    if isinstance(target, bytes):
        target = os.fsdecode(target)
    return target if target.endswith(".npz") else target + ".npz"


def save(measurement: Measurement,
         path: str | bytes | os.PathLike[str] | os.PathLike[bytes] | IO[bytes]) -> None:
    """Write `measurement` to `path`: see :meth:`Measurement.save`."""
    arrays: dict[str, Any] = dict(arrays_of(measurement),
                                  header=np.array(json.dumps(header_of(measurement))))
    if not isinstance(path, (str, bytes, os.PathLike)):   # an open file: written as it is
        _write_npz(path, arrays)
        return
    target = _npz_target(path)
    if os.path.islink(target):        # the file it points to is replaced, not the link
        target = os.path.realpath(target)
    with atomic_path(target) as temporary:
        descriptor = os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666)
        with os.fdopen(descriptor, "wb") as file:
            _write_npz(file, arrays)
            file.flush()
            os.fsync(file.fileno())


#: Columns of realisations per zarr chunk of the energies and centres.
ZARR_CHUNK_REALISATIONS = 1 << 16


def _replaceable(target: str) -> bool:
    """Whether `target` may be replaced by a zarr result: an empty folder, a zarr group,
    or a file (never any other folder)."""
    if not os.path.isdir(target) or os.path.islink(target):
        return True
    entries = os.listdir(target)
    return not entries or "zarr.json" in entries or ".zgroup" in entries


def write_zarr(path: str | os.PathLike[str], result: Any, *, overwrite: bool = False,
               fill: Callable[[Any, Any], None] | None = None,
               chunk_realisations: int = ZARR_CHUNK_REALISATIONS) -> None:
    """Write `result` as a zarr directory at `path`, atomically (see :func:`save_zarr`).

    `result` is a :class:`Measurement` or anything with its attributes and
    ``realisations``. The energies and centres are stored in chunks of
    `chunk_realisations` columns; `fill`, when given, is called with the two empty zarr
    arrays ``energy`` and ``centre`` (in the directory's temporary place) to write them
    itself, for a result that holds them in pieces elsewhere (each piece a whole number of
    chunks, so that no chunk is written twice); by default they come from `result`. The
    directory takes `path`'s place only when `fill` returns."""
    zarr = _zarr("vexlume.save_zarr")
    target = os.fspath(path)
    if isinstance(target, bytes):
        target = os.fsdecode(target)
    if os.path.lexists(target):
        if not overwrite:
            raise VexlumeValueError(f"{target!r} already exists: pass overwrite=True to "
                                    f"replace it")
        if not _replaceable(target):
            raise VexlumeValueError(f"{target!r} is a folder that is not a zarr group; "
                                    f"vexlume does not replace it")
    from zarr.codecs import ZstdCodec

    compressor = ZstdCodec(level=3, checksum=True)
    shape = (len(result.names), int(result.realisations))
    chunks = (shape[0], max(1, min(shape[1], int(chunk_realisations))))
    with atomic_path(target, directory=True) as temporary:
        group = zarr.open_group(temporary, mode="w", zarr_format=3)
        group.attrs["vexlume"] = header_of(result)
        for name, array in arrays_of(result, results=False).items():
            group.create_array(name, shape=array.shape, dtype=array.dtype,
                               chunks=tuple(max(1, n) for n in array.shape),
                               compressors=compressor)[...] = array
        energy, centre = (group.create_array(name, shape=shape, dtype=_F8, chunks=chunks,
                                             compressors=compressor)
                          for name in ("energy", "centre"))
        if fill is None:
            energy[...] = np.asarray(result.energy, _F8)
            centre[...] = np.asarray(result.centre, _F8)
        else:
            fill(energy, centre)


def save_zarr(measurement: Measurement, path: str | os.PathLike[str], *,
              overwrite: bool = False) -> None:
    """Write `measurement` as a zarr directory at `path`, which :func:`vexlume.load` reads.

    The same header and arrays as :meth:`Measurement.save` (the header as the group
    attribute ``vexlume``), the energies and centres in chunks of 65536 realisations,
    compressed with zstd and checksummed. Needs zarr (``pip install zarr``).

    The directory is written beside `path` under a temporary name, synced, then put in
    place at once, so a write that fails or is killed leaves the old result (or nothing)
    at `path`.

    Raises
    ------
    VexlumeValueError
        `path` exists and `overwrite` is False, or it is a folder that is not a zarr group.
    VexlumeOSError
        The directory could not be written (a full disk, no permission); what was at
        `path` is unchanged.
    VexlumeImportError
        zarr is not installed.
    """
    if not isinstance(measurement, Measurement):
        raise VexlumeTypeError(f"save_zarr writes a vexlume.Measurement, got "
                               f"{type(measurement).__name__}")
    write_zarr(path, measurement, overwrite=overwrite)


# --- joining ----------------------------------------------------------------------------

def _describe(value: Any) -> str:
    return "none" if value is None else repr(value)


def concatenate(measurements: Iterable[Measurement]) -> Measurement:
    """Join the parts of one ensemble measured in pieces with `first_row`.

    The parts may come in any order; they must agree on the grid, the masks, the filter
    names, the gate, the zero point, the vacuum kind, the seed and the vexlume version,
    and their rows ``first_row … first_row + N − 1`` must tile one contiguous range
    without overlap or gap. Mean fields: parts given the same mean field keep it; parts
    that each estimated theirs are joined into the mean of all their realisations (from
    their column sums: when every part kept the nodes of its sums over global rows, the
    joined mean field is the whole run's bit for bit). The realisations are in the order
    of their global rows, so the parts of a seeded run join into exactly the measurement
    of the whole run (when the whole run had the same mean field: pass `mean_field`, or an
    explicit gate, to every part, since an automatic gate follows the mean field).

    Raises
    ------
    VexlumeTypeError
        Something other than measurements.
    VexlumeValueError
        No parts, parts that disagree (the message names the first difference), or rows
        that overlap or leave a gap.

    Examples
    --------
    >>> import numpy as np, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 64)
    >>> s = np.ones((10, 64)) * 1e-8
    >>> kw = dict(seed=3, mean_field=s[0], progress=False)
    >>> parts = [vexlume.measure(s[4:], w, first_row=4, **kw),
    ...          vexlume.measure(s[:4], w, **kw)]
    >>> np.array_equal(vexlume.concatenate(parts).energy,
    ...                vexlume.measure(s, w, **kw).energy)
    True
    """
    if isinstance(measurements, Measurement):
        raise VexlumeTypeError("concatenate takes a sequence of measurements, got one "
                               "Measurement")
    parts = list(measurements)
    if not parts:
        raise VexlumeValueError("concatenate needs at least one measurement")
    for index, part in enumerate(parts):
        if not isinstance(part, Measurement):
            raise VexlumeTypeError(f"concatenate joins vexlume.Measurement objects, got "
                                   f"{type(part).__name__} at position {index}")
    first = parts[0]
    for index, part in enumerate(parts[1:], start=1):
        _check_agree(first, part, index)
    estimated = [part.mean_field_rows > 0 for part in parts]
    if any(estimated) and not all(estimated):
        raise VexlumeValueError(
            "the parts disagree on the mean field: some were given one, others estimated "
            "theirs; give every part the same mean_field")
    if not any(estimated):
        for index, part in enumerate(parts[1:], start=1):
            if not np.array_equal(part.mean_field, first.mean_field):
                raise VexlumeValueError(
                    f"the parts disagree on the mean field given to them: part {index} "
                    f"differs from part 0")

    ordered = sorted(range(len(parts)),
                     key=lambda i: (parts[i].first_row, parts[i].realisations))
    for before, after in zip(ordered, ordered[1:]):
        a, b = parts[before], parts[after]
        end = a.first_row + a.realisations
        if b.first_row < end:
            raise VexlumeValueError(
                f"the parts overlap: part {before} holds rows {a.first_row} to {end - 1} "
                f"and part {after} starts at row {b.first_row}")
        if b.first_row > end:
            raise VexlumeValueError(
                f"the parts leave a gap: rows {end} to {b.first_row - 1} are in no part "
                f"(part {before} ends at row {end - 1}, part {after} starts at row "
                f"{b.first_row})")
    chain = [parts[i] for i in ordered]
    energy = np.concatenate([part.energy for part in chain], axis=1)
    centre = np.concatenate([part.centre for part in chain], axis=1)
    rows = sum(part.mean_field_rows for part in parts)
    nodes = None
    if rows > 0:
        node_parts = [part.mean_field_nodes for part in chain if part.realisations]
        if node_parts and all(node is not None for node in node_parts):
            nodes = node_parts[0]
            assert nodes is not None
            for node in node_parts[1:]:
                assert node is not None
                nodes = nodes.merge(node)
            mean_field = mean_field_of(nodes, rows)
            mean_field_sums = None              # the nodes' total
        else:
            sums = np.zeros_like(first.mean_field)
            for part in chain:
                assert part.mean_field_sums is not None
                sums = sums + part.mean_field_sums
            mean_field, mean_field_sums = sums / rows, sums
    else:
        mean_field, mean_field_sums = first.mean_field, None
    gate_modes = {part.gate_mode for part in parts}
    return Measurement(
        energy=energy, centre=centre, w=first.w, masks=first.masks, mean_field=mean_field,
        gate=first.gate, zero_point=first.zero_point, names=first.names, seed=first.seed,
        first_row=chain[0].first_row, vacuum=first.vacuum,
        gate_mode=first.gate_mode if len(gate_modes) == 1 else "given",
        mean_field_rows=rows, mean_field_sums=mean_field_sums, mean_field_nodes=nodes,
        version=first.version, gates=first.gates)


def _check_agree(first: Measurement, part: Measurement, index: int) -> None:
    def refuse(what: str, mine: Any, theirs: Any) -> None:
        raise VexlumeValueError(
            f"the parts disagree on the {what}: part 0 has {mine}, part {index} has {theirs}")

    if first.w.shape != part.w.shape or not np.array_equal(first.w, part.w):
        refuse("grid", f"{first.w.shape[0]} points from {first.w[0]!r}",
               f"{part.w.shape[0]} points from {part.w[0]!r}"
               if part.w.shape == first.w.shape else f"{part.w.shape[0]} points")
    if first.masks.shape != part.masks.shape:
        refuse("masks", f"{first.masks.shape[0]} masks", f"{part.masks.shape[0]}")
    if not np.array_equal(first.masks, part.masks):
        row = int(np.argwhere(np.any(first.masks != part.masks, axis=1))[0, 0])
        refuse("masks", "other values", f"different values in mask {row}")
    if first.names != part.names:
        refuse("filter names", first.names, part.names)
    if first.gate != part.gate or first.gates != part.gates:
        refuse("gate", _describe(first.gate if first.gate == part.gate else first.gates),
               _describe(part.gate if first.gate == part.gate else part.gates)
               + (" (an automatic gate follows the mean field: give every part the same "
                  "mean_field or an explicit gate)" if "auto" in (first.gate_mode,
                                                                  part.gate_mode) else ""))
    if first.zero_point != part.zero_point:
        refuse("zero point", f"zero_point={first.zero_point}", f"zero_point={part.zero_point}")
    if first.vacuum != part.vacuum:
        refuse("vacuum kind", repr(first.vacuum), repr(part.vacuum))
    if first.seed != part.seed:
        refuse("seed", _describe(first.seed), _describe(part.seed))
    if first.version != part.version:
        refuse("vexlume version", first.version, part.version)
