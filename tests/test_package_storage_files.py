"""Stored results: one schema in two backends, files of 0.4, atomic writes, damaged files."""

import errno
import importlib.util
import json
import math
import os
import pathlib
import random
import subprocess
import sys
import time
import zipfile
from dataclasses import replace

import numpy as np
import pytest

import vexlume
from vexlume import _storage
from vexlume._measurement import mean_field_of
from vexlume._sources import column_sum, row_source

from conftest import VEXLUME_PRELUDE
from ensembles import grid, sech2, shot_noise_limited, with_photons

DATA = pathlib.Path(__file__).parent / "data"
HAVE_ZARR = importlib.util.find_spec("zarr") is not None
needs_zarr = pytest.mark.skipif(not HAVE_ZARR, reason="needs zarr")
BACKENDS = ["npz", pytest.param("zarr", marks=needs_zarr)]

POINTS = 64
W = grid(POINTS)
MASKS = np.vstack([np.full(POINTS, math.sqrt(0.5)), np.exp(-((W - W.mean()) / 2e13) ** 2)])


def save(measurement, folder, backend, name="run"):
    if backend == "npz":
        path = pathlib.Path(folder) / f"{name}.npz"
        measurement.save(path)
    else:
        path = pathlib.Path(folder) / f"{name}.zarr"
        vexlume.save_zarr(measurement, path, overwrite=True)
    return path


def with_nodes(measurement, spectra):
    """`measurement` with the mean field's column sums kept as nodes over global rows."""
    nodes = column_sum(row_source(spectra, spectra.shape, measurement.first_row))
    return replace(measurement, mean_field_nodes=nodes, mean_field_sums=None,
                   mean_field=mean_field_of(nodes, measurement.mean_field_rows))


def assert_same_summary(left, right):
    assert left.describe() == right.describe()
    for a, b in zip(left.rows, right.rows, strict=True):
        for key in a:
            assert a[key] == b[key] or (isinstance(a[key], float) and math.isnan(a[key])
                                        and math.isnan(b[key])), key


def assert_same(left, right):
    for name in ("energy", "centre", "w", "masks", "mean_field", "mean_field_sums"):
        a, b = getattr(left, name), getattr(right, name)
        assert (a is None and b is None) or (a.dtype == b.dtype and
                                             np.array_equal(a, b, equal_nan=True)), name
    for name in ("gate", "gate_mode", "zero_point", "vacuum", "names", "seed", "first_row",
                 "mean_field_rows", "version"):
        assert getattr(left, name) == getattr(right, name), name
    nodes = [m.mean_field_nodes for m in (left, right)]
    assert (nodes[0] is None) == (nodes[1] is None)
    if nodes[0] is not None:
        (rows_a, (sums_a,)), (rows_b, (sums_b,)) = nodes[0].nodes(), nodes[1].nodes()
        assert np.array_equal(rows_a, rows_b) and np.array_equal(sums_a, sums_b)


@pytest.fixture(scope="module")
def spectra():
    pulse = with_photons(sech2(W, 100e-15)[0], W, 3000)
    return shot_noise_limited(pulse, W, 300, seed=9)


@pytest.fixture(scope="module")
def measured(spectra):
    """A measurement of 300 realisations with an estimated mean field and its nodes."""
    whole = vexlume.measure(spectra, W, MASKS, seed=4, first_row=5, progress=False,
                            names=["half", "band"])
    return with_nodes(whole, spectra)


# --- files of vexlume 0.4 --------------------------------------------------------------------

def _written_by_0_4():
    spec = importlib.util.spec_from_file_location("make_0_4_files", DATA / "make_0_4_files.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_files_of_0_4_load_as_the_measurements_they_hold(tmp_path):
    made = _written_by_0_4()
    data = np.load(DATA / "spectra-0.4.npy")
    inputs = json.loads((DATA / "inputs-0.4.json").read_text())
    estimated = vexlume.load(DATA / "estimated-0.4.npz")
    assert estimated.version == "0.4.0" and estimated.mean_field_nodes is None
    # 0.4 had one automatic gate for every row, loaded as every row's gate; since 0.5 each
    # row has its own, so the 0.4 figures come back with the 0.4 gate given
    assert estimated.gate_mode == "auto" and estimated.gates == (estimated.gate,) * 3
    # the grid and masks as the file holds them: rebuilt here, another NumPy may round
    # them otherwise in the last bit
    fresh = vexlume.measure(data, estimated.w, estimated.masks, names=made.NAMES,
                            progress=False, **dict(inputs["estimated"], gate=estimated.gate))
    # seeded energies and centres are the same bits; the mean field is summed in another
    # order since 0.4 (over the tree of global rows), so it agrees to rounding
    for name in ("mean_field", "mean_field_sums"):
        np.testing.assert_allclose(getattr(estimated, name), getattr(fresh, name), rtol=1e-14,
                                   atol=1e-14 * np.abs(fresh.mean_field_sums).max())
    assert_same(estimated, replace(fresh, version="0.4.0", mean_field=estimated.mean_field,
                                   mean_field_sums=estimated.mean_field_sums,
                                   mean_field_nodes=None, gate_mode="auto"))
    for old, new in zip(estimated.summary().rows, fresh.summary().rows, strict=True):
        for key, value in old.items():
            if isinstance(value, float):
                assert value == pytest.approx(new[key], rel=1e-9, nan_ok=True), key
            else:
                assert value == new[key], key

    given = vexlume.load(DATA / "given-0.4.npz")
    assert (given.seed, given.vacuum, given.zero_point, given.gate, given.mean_field_rows) == (
        None, "gaussian", False, (-1e-12, 1e-12), 0)
    assert np.array_equal(given.mean_field, data.mean(axis=0))
    assert given.mean_field_sums is None
    given.summary()

    if HAVE_ZARR:   # the zarr of vexlume.dask: the seed as text, no column sums
        dask = vexlume.load(DATA / "dask-0.4.zarr")
        assert dask.seed == 7 and dask.version == "0.4.0" and dask.first_row == 3
        assert np.array_equal(dask.energy, fresh.energy)
        assert np.array_equal(dask.mean_field_sums, dask.mean_field * 6)
        np.testing.assert_allclose(dask.mean_field, fresh.mean_field, rtol=1e-13)

    if HAVE_ZARR:   # the same written with zarr 2 (blosc chunks, .zgroup)
        import zarr

        old = zarr.open_group(str(DATA / "dask-0.4.zarr"), mode="r")
        copy = zarr.open_group(str(tmp_path / "dask-v2.zarr"), mode="w", zarr_format=2)
        copy.attrs["vexlume"] = dict(old.attrs)["vexlume"]
        for name in old.array_keys():
            copy.create_array(name, data=old[name][...], chunks=old[name].chunks)
        assert_same(vexlume.load(tmp_path / "dask-v2.zarr"), dask)

    # saved again, an old file moves to the current layout and keeps its version
    for backend in ("npz", "zarr") if HAVE_ZARR else ("npz",):
        assert_same(vexlume.load(save(estimated, tmp_path, backend)), estimated)


# --- one schema, two backends ----------------------------------------------------------------

@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("case", ["nodes", "given-mean-field", "written-by-another-version",
                                  "no-realisations"])
def test_both_backends_keep_every_field_and_the_summary_exactly(tmp_path, spectra, measured,
                                                                 backend, case):
    original = {
        "nodes": measured,
        "given-mean-field": vexlume.measure(spectra[:20], W, MASKS, seed=None,
                                            mean_field=spectra.mean(0), gate=None,
                                            vacuum="gaussian", progress=False),
        "written-by-another-version": replace(measured, version="0.3.1", seed=2**64 - 1),
        "no-realisations": vexlume.measure(spectra[:0], W, MASKS, seed=1,
                                           mean_field=spectra[0], progress=False),
    }[case]
    loaded = vexlume.load(save(original, tmp_path, backend))
    assert_same(loaded, original)
    if original.realisations > 1:
        assert_same_summary(loaded.summary(), original.summary())


@needs_zarr
def test_the_two_backends_store_the_same_header(tmp_path, measured):
    import zarr

    npz, folder = save(measured, tmp_path, "npz"), save(measured, tmp_path, "zarr")
    with np.load(npz, allow_pickle=False) as archive:
        header = json.loads(str(archive["header"]))
        names = set(archive.files)
    group = zarr.open_group(str(folder), mode="r")
    assert dict(group.attrs)["vexlume"] == header
    assert set(group.array_keys()) == names - {"header"}
    assert header["seed"] == 4 and header["vexlume_version"] == vexlume.__version__
    assert header["format_version"] == 2 and header["mean_field_nodes"] == len(
        measured.mean_field_nodes.tree.nodes)


def test_save_appends_npz_and_writes_to_an_open_file_or_through_a_link(tmp_path, measured):
    measured.save(tmp_path / "run")
    assert_same(vexlume.load(tmp_path / "run.npz"), measured)
    (tmp_path / "link.npz").symlink_to(tmp_path / "run.npz")
    replace(measured, seed=6).save(tmp_path / "link.npz")
    assert (tmp_path / "link.npz").is_symlink() and vexlume.load(tmp_path / "run.npz").seed == 6
    with pytest.raises(vexlume.VexlumeOSError, match="No such file"):
        measured.save(tmp_path / "missing" / "run.npz")
    with open(tmp_path / "open.npz", "wb") as file:
        measured.save(file)
    assert_same(vexlume.load(tmp_path / "open.npz"), measured)


@needs_zarr
def test_save_zarr_replaces_only_what_it_may(tmp_path, measured):
    folder = tmp_path / "run.zarr"
    vexlume.save_zarr(measured, folder)
    with pytest.raises(vexlume.VexlumeValueError, match="already exists: pass overwrite"):
        vexlume.save_zarr(measured, folder)
    other = replace(measured, seed=5)
    vexlume.save_zarr(other, folder, overwrite=True)
    assert vexlume.load(folder).seed == 5
    assert sorted(os.listdir(tmp_path)) == ["run.zarr"]      # the old one is gone
    (tmp_path / "notes").mkdir()
    (tmp_path / "notes" / "keep.txt").write_text("mine")
    with pytest.raises(vexlume.VexlumeValueError, match="not a zarr group"):
        vexlume.save_zarr(measured, tmp_path / "notes", overwrite=True)
    assert (tmp_path / "notes" / "keep.txt").read_text() == "mine"
    with pytest.raises(vexlume.VexlumeTypeError, match="got ndarray"):
        vexlume.save_zarr(measured.energy, tmp_path / "x.zarr")


# --- joining parts: the mean field of the whole, bit for bit -------------------------------

@pytest.mark.parametrize("bounds", [(0, 41, 42, 170, 300), (0, 128, 300), (0, 1, 299, 300)],
                         ids=["uneven", "aligned", "single-rows"])
@pytest.mark.parametrize("backend", [None] + BACKENDS)
def test_parts_with_nodes_join_into_the_whole_runs_mean_field(tmp_path, spectra, bounds,
                                                               backend):
    options = dict(seed=4, gate=(-1e-12, 1e-12), progress=False)
    whole = with_nodes(vexlume.measure(spectra, W, MASKS, first_row=5, **options), spectra)
    parts = [with_nodes(vexlume.measure(spectra[a:b], W, MASKS, first_row=5 + a, **options),
                        spectra[a:b]) for a, b in zip(bounds, bounds[1:])]
    if backend is not None:
        parts = [vexlume.load(save(part, tmp_path, backend, f"part{index}"))
                 for index, part in enumerate(parts)]
    joined = vexlume.concatenate(parts[::-1])
    assert_same(joined, whole)
    assert_same_summary(joined.summary(), whole.summary())


def test_parts_without_nodes_join_as_before(spectra, measured):
    options = dict(seed=4, gate=(-1e-12, 1e-12), progress=False)
    # parts as 0.4 wrote them: column sums without their nodes
    parts = [replace(vexlume.measure(spectra[a:b], W, MASKS, first_row=a, **options),
                     mean_field_nodes=None)
             for a, b in ((0, 100), (100, 300))]
    mixed = [parts[0], with_nodes(parts[1], spectra[100:])]
    for chosen in (parts, mixed):
        joined = vexlume.concatenate(chosen)
        assert joined.mean_field_nodes is None
        assert np.array_equal(joined.mean_field_sums,
                              chosen[0].mean_field_sums + chosen[1].mean_field_sums)
        assert np.array_equal(joined.mean_field, joined.mean_field_sums / 300)


def test_a_measurement_is_frozen_and_pickles_with_its_nodes(measured):
    import dataclasses
    import pickle

    with pytest.raises(dataclasses.FrozenInstanceError):
        measured.seed = 3
    assert_same(pickle.loads(pickle.dumps(measured)), measured)


def test_a_measurement_refuses_nodes_of_other_rows(spectra, measured):
    with pytest.raises(vexlume.VexlumeValueError, match="hold 300 rows, not the 299"):
        replace(measured, mean_field_rows=299)
    given = replace(measured, mean_field_rows=0)    # a given mean field keeps no sums
    assert given.mean_field_nodes is None and given.mean_field_sums is None


# --- damaged files -----------------------------------------------------------------------

def _arrays(path):
    with np.load(path, allow_pickle=False) as archive:
        arrays = dict(archive)
    return json.loads(str(arrays.pop("header"))), arrays


def _rewrite(path, header, arrays):
    members = dict(arrays)
    if header is not None:
        members["header"] = np.array(header if isinstance(header, str) else json.dumps(header))
    np.savez(path, **members)


def _set(key, value):
    def change(header, arrays):
        header[key] = value
    return change


def _array(name, make):
    def change(header, arrays):
        arrays[name] = make(arrays[name])
    return change


def _drop(name):
    def change(header, arrays):
        del arrays[name]
    return change


def _one_node(header, arrays):
    header["mean_field_nodes"] = 1
    arrays["mean_field_node_rows"] = np.array([[5, 300]])
    arrays["mean_field_node_sums"] = arrays["mean_field_sums"][None]


def _nonuniform(w):
    w = w.copy()
    w[10] += 0.3 * (w[1] - w[0])
    return w


def _with_nan(values, at=3):
    values = values.copy()
    values.flat[at] = np.nan
    return values


DAMAGE = [
    ("more-realisations", lambda h, a: h.update(realisations=301, mean_field_rows=301),
     r"energy has shape \(3, 300\), but "
                                                     r"the header implies \(3, 301\)"),
    ("more-names", _set("names", ["unfiltered", "a", "b", "c"]), "energy has shape"),
    ("names-not-text", _set("names", [1, 2, 3]), "names are"),
    ("gate-reversed", _set("gate", [1e-12, -1e-12]), "gate .* is not two finite times"),
    ("gate-not-finite", _set("gate", [float("nan"), 1e-12]), "gate .* is not two finite"),
    ("gate-mode-without-gate", _set("gate", None), "gate mode 'auto' does not fit"),
    ("gate-mode-unknown", _set("gate_mode", "manual"), "gate mode 'manual'"),
    ("vacuum-unknown", _set("vacuum", "squeezed"), "vacuum is 'squeezed'"),
    ("seed-negative", _set("seed", -1), "seed is -1"),
    ("seed-as-text", _set("seed", "4"), "seed is '4'"),
    ("seed-too-large", _set("seed", 2**64), "seed is"),
    ("zero-point-text", _set("zero_point", "yes"), "zero_point is 'yes'"),
    ("first-row-negative", _set("first_row", -5), "first_row is -5"),
    ("mean-field-rows", _set("mean_field_rows", 299), "from 299 realisations, but the "
                                                      "measurement holds 300"),
    ("more-points", _set("points", 65), r"w has shape \(64,\), but the header implies"),
    ("more-nodes", _set("mean_field_nodes", 5), "mean_field_node_rows has shape"),
    ("too-many-nodes", _set("mean_field_nodes", 10**6), "mean_field_nodes is"),
    ("no-version", _set("vexlume_version", None), "names no vexlume version"),
    ("newer-layout", _set("format_version", 3), "layout 3, which this vexlume"),
    ("other-format", _set("format", "other"), "not a saved vexlume measurement"),
    ("masks-beyond-one", _array("masks", lambda m: m * 1.5), "masks reach beyond"),
    ("masks-not-finite", _array("masks", _with_nan), "masks holds nan"),
    ("grid-not-uniform", _array("w", _nonuniform), "grid w is not uniform"),
    ("grid-falling", _array("w", lambda w: w[::-1].copy()), "does not rise"),
    ("grid-not-finite", _array("w", _with_nan), "grid w holds nan"),
    ("grid-crossing-zero", _array("w", lambda w: w - w.mean()), "crosses zero"),
    ("mean-field-not-finite", _array("mean_field", _with_nan), "mean field holds"),
    ("mean-field-not-the-sums", _array("mean_field", lambda f: f * 2), "not its column sums"),
    ("sums-not-the-nodes", _array("mean_field_sums", lambda s: s * (1 + 1e-15)),
     "do not add up|not its column sums"),
    ("nodes-shifted", _array("mean_field_node_rows", lambda r: r + [1, 0]), "do not tile"),
    ("nodes-unaligned", lambda h, a: _one_node(h, a), "do not tile rows 5 to 304 in aligned"),
    ("energy-float32", _array("energy", lambda e: e.astype(np.float32)), "energy has type float32"),
    ("energy-integers", _array("energy", lambda e: e.astype(np.int64)), "energy has type int64"),
    ("centre-longer", _array("centre", lambda c: np.hstack([c, c[:, :1]])), "centre has shape"),
    ("energy-missing", _drop("energy"), "lacks energy"),
    ("nodes-missing", _drop("mean_field_node_sums"), "lacks mean_field_node_sums"),
    ("header-not-an-object", lambda h, a: h.clear() or h.update({"x": 1}) , "not a saved"),
]


@pytest.mark.parametrize("change, message", [case[1:] for case in DAMAGE],
                         ids=[case[0] for case in DAMAGE])
def test_a_file_that_contradicts_itself_does_not_load(tmp_path, measured, change, message):
    path = save(measured, tmp_path, "npz")
    header, arrays = _arrays(path)
    change(header, arrays)
    _rewrite(path, header, arrays)
    with pytest.raises(vexlume.VexlumeValueError, match=message) as caught:
        vexlume.load(path)
    assert str(path) in str(caught.value)


def _object_member(path, header, arrays):
    arrays["energy"] = np.array([object()] * 3, dtype=object)
    np.savez(path, header=np.array(json.dumps(header)), **arrays)   # pickled


def _deep_header(path, header, arrays):
    _rewrite(path, "[" * 100000 + "]" * 100000, arrays)


def _bomb(path, header, arrays):
    """energy as 64 MiB of zeros deflated to a few kB, with a header that agrees."""
    realisations = (64 << 20) // (3 * 8)
    header.update(realisations=realisations, mean_field_rows=0, mean_field_nodes=0,
                  first_row=0)
    arrays.update(mean_field_sums=np.zeros(0, complex),
                  mean_field_node_rows=np.zeros((0, 2), np.int64),
                  mean_field_node_sums=np.zeros((0, POINTS), complex))
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("header.npy", _npy(np.array(json.dumps(header))))
        for name, value in arrays.items():
            if name != "energy":
                archive.writestr(f"{name}.npy", _npy(value))
        with archive.open("energy.npy", "w", force_zip64=True) as member:
            member.write(_npy_header((3, realisations), np.float64))
            block = bytes(1 << 20)
            for _ in range(64):
                member.write(block)


def _declares_more(path, header, arrays):
    """energy whose array header declares a billion realisations."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("header.npy", _npy(np.array(json.dumps(header))))
        for name, value in arrays.items():
            if name != "energy":
                archive.writestr(f"{name}.npy", _npy(value))
        archive.writestr("energy.npy", _npy_header((3, 10**9), np.float64) + bytes(64))


def _longer_member(path, header, arrays):
    arrays = dict(arrays)
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("header.npy", _npy(np.array(json.dumps(header))))
        for name, value in arrays.items():
            archive.writestr(f"{name}.npy", _npy(value) + (bytes(8) if name == "w" else b""))


def _npy_header(shape, dtype):
    import io

    stream = io.BytesIO()
    np.lib.format.write_array_header_1_0(
        stream, dict(descr=np.lib.format.dtype_to_descr(np.dtype(dtype)),
                     fortran_order=False, shape=shape))
    return stream.getvalue()


def _npy(array):
    import io

    stream = io.BytesIO()
    np.save(stream, array, allow_pickle=False)
    return stream.getvalue()


@pytest.mark.parametrize("make, message", [
    (_object_member, "energy holds Python objects"),
    (_deep_header, "RecursionError"),
    (_bomb, "energy would expand"),
    (_declares_more, r"energy has shape \(3, 1000000000\), but the header implies"),
    (_longer_member, "w holds 520 bytes, not the 512"),
], ids=["pickled-member", "deep-header", "zip-bomb", "declares-more", "longer-member"])
def test_load_reads_no_more_than_the_header_implies_and_never_unpickles(
        tmp_path, measured, make, message):
    path = save(measured, tmp_path, "npz")
    header, arrays = _arrays(path)
    make(path, header, arrays)
    assert os.path.getsize(path) < 1 << 20
    with pytest.raises(vexlume.VexlumeValueError, match=message):
        vexlume.load(path)


def test_truncated_or_bit_flipped_files_never_load_wrong(tmp_path, measured):
    path = save(measured, tmp_path, "npz")
    good = path.read_bytes()
    rng = random.Random(17)
    damaged = tmp_path / "damaged.npz"
    cuts = [0, 1, 10, 100, len(good) // 2, len(good) - 22, len(good) - 1]
    for cut in cuts:
        damaged.write_bytes(good[:cut])
        with pytest.raises(vexlume.VexlumeValueError, match="damaged.npz"):
            vexlume.load(damaged)
    loaded = 0
    for position in sorted(rng.sample(range(len(good)), 300)):
        flipped = bytearray(good)
        flipped[position] ^= 1 << rng.randrange(8)
        damaged.write_bytes(bytes(flipped))
        try:
            result = vexlume.load(damaged)
        except vexlume.VexlumeValueError as error:
            assert "damaged.npz" in str(error)
            continue
        assert_same(result, measured)        # a flip the format ignores (a time stamp...)
        loaded += 1
    assert loaded < 300


def _zstd_bomb(root):
    """An energy chunk that declares (and holds) 64 MiB of zeros in a few kB."""
    import numcodecs

    _chunk(root).write_bytes(numcodecs.Zstd().encode(bytes(64 << 20)))


@needs_zarr
@pytest.mark.parametrize("damage, message", [
    (lambda root: __import__("shutil").rmtree(root / "energy"), "lacks energy"),
    (lambda root: (root / "zarr.json").write_text("{not json"), "damaged"),
    (lambda root: (root / "zarr.json").unlink(), "not a zarr group"),
    (lambda root: _edit_attributes(root, realisations=301, mean_field_rows=301),
     "energy has shape"),
    (lambda root: _edit_attributes(root, seed="x"), "seed is 'x'"),
    (lambda root: _chunk(root).write_bytes(_chunk(root).read_bytes()[:-9]), "damaged"),
    (lambda root: _flip_chunk(root), "damaged"),
    (_zstd_bomb, r"energy has a chunk \(c/0/0\) that would expand to 67108864 bytes"),
], ids=["array-missing", "metadata-garbled", "no-metadata", "header-contradicts",
        "bad-seed", "chunk-truncated", "chunk-bit-flipped", "zstd-bomb"])
def test_a_damaged_zarr_directory_does_not_load(tmp_path, measured, damage, message):
    root = save(measured, tmp_path, "zarr")
    damage(root)
    with pytest.raises(vexlume.VexlumeValueError, match=message) as caught:
        vexlume.load(root)
    assert str(root) in str(caught.value)


def _edit_attributes(root, **changes):
    meta = json.loads((root / "zarr.json").read_text())
    meta["attributes"]["vexlume"].update(changes)
    (root / "zarr.json").write_text(json.dumps(meta))


def _chunk(root):
    return next(path for path in sorted((root / "energy").rglob("*")) if path.is_file()
                and path.name != "zarr.json")


def _flip_chunk(root):
    chunk = _chunk(root)
    data = bytearray(chunk.read_bytes())
    data[len(data) // 2] ^= 0x10
    chunk.write_bytes(bytes(data))


# --- atomic writes -------------------------------------------------------------------------

def _big(seed, realisations=60000):
    rng = np.random.default_rng(seed)
    return vexlume.Measurement(
        energy=rng.random((3, realisations)), centre=rng.random((3, realisations)), w=W,
        masks=MASKS, mean_field=np.ones(POINTS, complex), gate=None, zero_point=True,
        names=("unfiltered", "a", "b"), seed=seed, first_row=0)


def _break(name):
    def broken(*args, **kwargs):
        raise OSError(errno.ENOSPC, "No space left on device")
    return name, broken


@pytest.mark.parametrize("backend", BACKENDS)
@pytest.mark.parametrize("failing", ["fsync", "replace", "rename", "mkdir", "write"])
def test_a_failed_save_leaves_the_old_result_and_no_partial_file(tmp_path, monkeypatch,
                                                                  backend, failing):
    old = _big(1, 50)
    path = save(old, tmp_path, backend)
    if failing == "write":
        import numpy
        monkeypatch.setattr(numpy.lib.format, "write_array", _break("write_array")[1])
        if backend == "zarr":
            import zarr
            monkeypatch.setattr(zarr, "open_group", _break("open_group")[1])
    else:
        monkeypatch.setattr(_storage.os, failing, _break(failing)[1])
    try:
        save(_big(2, 50), tmp_path, backend)
    except vexlume.VexlumeOSError as error:
        monkeypatch.undo()
        assert isinstance(error, OSError) and isinstance(error, vexlume.VexlumeError)
        assert error.errno == errno.ENOSPC and str(path) in str(error)
        assert_same(vexlume.load(path), old)
        assert sorted(os.listdir(tmp_path)) == [path.name]
    else:   # this backend does not call what was broken
        monkeypatch.undo()
        assert vexlume.load(path).seed == 2
        assert failing in {"npz": ("rename", "mkdir"), "zarr": ("replace", "rename")}[backend]


CHILD = """
import sys, numpy as np, vexlume
sys.path.insert(0, {tests!r})
from test_package_storage_files import _big, save
first, second = _big(1), _big(2)
save(first, {folder!r}, {backend!r})
print("ready", flush=True)
while True:
    for measurement in (second, first):
        save(measurement, {folder!r}, {backend!r})
"""


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_save_killed_at_any_moment_leaves_a_whole_result(tmp_path, backend):
    rng = random.Random(3)
    tests = str(pathlib.Path(__file__).parent)
    for attempt in range(6):
        folder = tmp_path / f"attempt{attempt}"
        folder.mkdir()
        code = VEXLUME_PRELUDE + CHILD.format(tests=tests, folder=str(folder), backend=backend)
        with subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) as child:
            try:
                assert child.stdout.readline().strip() == "ready", child.stderr.read()
                time.sleep(rng.uniform(0.0, 0.5))
            finally:
                child.kill()
        loaded = vexlume.load(folder / f"run.{backend}")
        assert loaded.seed in (1, 2)
        assert_same(loaded, replace(_big(loaded.seed), version=loaded.version))


@pytest.fixture
def tiny_disk(tmp_path):
    """A 1 MiB tmpfs (needs root and a system that lets it mount one)."""
    mount = tmp_path / "disk"
    mount.mkdir()
    if os.geteuid() != 0:
        pytest.skip("mounting a tmpfs needs root")
    done = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", str(mount)],
                          capture_output=True, text=True)
    if done.returncode != 0:
        pytest.skip(f"cannot mount a tmpfs here: {done.stderr.strip()}")
    try:
        yield mount
    finally:
        subprocess.run(["umount", "-l", str(mount)], capture_output=True)


@pytest.mark.parametrize("backend", BACKENDS)
def test_a_full_or_read_only_disk_leaves_the_old_result(tiny_disk, backend):
    old = _big(1, 2000)
    path = save(old, tiny_disk, backend)
    with pytest.raises(vexlume.VexlumeOSError, match="unchanged") as caught:
        save(_big(2, 40000), tiny_disk, backend)            # 1.9 MB of random numbers
    assert caught.value.errno == errno.ENOSPC
    assert_same(vexlume.load(path), old)
    assert sorted(os.listdir(tiny_disk)) == [path.name]
    subprocess.run(["mount", "-o", "remount,ro", str(tiny_disk)], check=True)
    with pytest.raises(vexlume.VexlumeOSError) as caught:
        save(_big(3, 10), tiny_disk, backend)
    assert caught.value.errno == errno.EROFS
    assert_same(vexlume.load(path), old)


@needs_zarr
def test_a_result_held_in_pieces_writes_them_through_fill(tmp_path, measured):
    # what a distributed result gives: the fields without energies, centres, column sums
    # or version, and its energies and centres written block by block into the store
    fields = {name: getattr(measured, name) for name in (
        "w", "masks", "mean_field", "mean_field_rows", "gate", "gate_mode", "zero_point",
        "vacuum", "names", "seed", "first_row")}
    lazy = __import__("types").SimpleNamespace(**fields, realisations=300)
    written = []

    def fill(energy, centre):
        for start in (0, 128, 256):
            energy[:, start:start + 128] = measured.energy[:, start:start + 128]
            centre[:, start:start + 128] = measured.centre[:, start:start + 128]
            written.append(start)

    _storage.write_zarr(tmp_path / "lazy.zarr", lazy, fill=fill, chunk_realisations=128)
    loaded = vexlume.load(tmp_path / "lazy.zarr")
    assert written == [0, 128, 256] and loaded.version == vexlume.__version__
    assert_same(loaded, replace(measured, mean_field_nodes=None,
                                mean_field_sums=measured.mean_field * 300))


@pytest.mark.skipif(importlib.util.find_spec("dask") is None or not HAVE_ZARR,
                    reason="needs dask and zarr")
def test_what_vexlume_dask_writes_loads(tmp_path, spectra):
    import dask.array as da

    import vexlume.dask

    lazy = vexlume.dask.measure(da.from_array(spectra, chunks=(70, POINTS)), W, MASKS, seed=4,
                                first_row=5)
    lazy.to_zarr(str(tmp_path / "lazy.zarr"))
    loaded = vexlume.load(tmp_path / "lazy.zarr")
    computed = lazy.compute()
    for name in ("energy", "centre", "mean_field", "w", "masks"):
        assert np.array_equal(getattr(loaded, name), getattr(computed, name)), name
    assert (loaded.seed, loaded.first_row, loaded.version) == (4, 5, vexlume.__version__)
