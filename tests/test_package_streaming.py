"""measure() of ensembles on disk: memmaps read in place, zarr arrays and h5py datasets
read in row chunks."""

import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import vexlume
from vexlume import _sources

from conftest import VEXLUME_PRELUDE
from ensembles import grid, sech2, shot_noise_limited, with_photons

zarr = pytest.importorskip("zarr")
h5py = pytest.importorskip("h5py")

POINTS = 64
ROWS = 500
W = grid(POINTS)
MASKS = np.vstack([np.full(POINTS, 0.8), np.exp(-((W - W.mean()) / 3e13) ** 2)])


@pytest.fixture(scope="module")
def ensemble():
    pulse = with_photons(sech2(W, 100e-15)[0], W, 500)
    return pulse, shot_noise_limited(pulse, W, ROWS, seed=9)


@pytest.fixture
def small_blocks(monkeypatch):
    """Blocks of 48 rows where the store has no chunks of its own, so that a small
    ensemble is read in many blocks, the last one short."""
    monkeypatch.setattr(_sources, "BLOCK_BYTES", 48 * POINTS * 16)


def as_memmap(spectra, directory):
    store = np.memmap(directory / "spectra.dat", dtype=spectra.dtype, mode="w+",
                      shape=spectra.shape)
    store[:] = spectra
    store.flush()
    return np.memmap(directory / "spectra.dat", dtype=spectra.dtype, mode="r",
                     shape=spectra.shape)


def as_zarr(spectra, directory):
    store = zarr.create_array(str(directory / "spectra.zarr"), shape=spectra.shape,
                              chunks=(37, POINTS), dtype=spectra.dtype)
    store[:] = spectra
    return zarr.open_array(str(directory / "spectra.zarr"), mode="r")


def as_hdf5(spectra, directory, chunks=(29, POINTS)):
    file = h5py.File(directory / "spectra.h5", "w")
    file.create_dataset("spectra", data=spectra, chunks=chunks)
    return file["spectra"]


SOURCES = {
    "memmap": as_memmap,
    "memmap-complex64": lambda s, d: as_memmap(s.astype(np.complex64), d),
    "zarr": as_zarr,
    "hdf5-chunked": as_hdf5,
    "hdf5-contiguous": lambda s, d: as_hdf5(s, d, chunks=None),
}

OPTIONS = {
    "estimated-auto-gate": dict(),                       # two passes: mean field first
    "estimated-given-gate": dict(gate=(-1e-12, 1e-12)),  # one pass
    "given-mean-field": dict(mean_field="pulse", first_row=1234, vacuum="gaussian"),
    "whole-window": dict(gate=None, zero_point=False, threads=1),
}


@pytest.mark.parametrize("source", SOURCES)
@pytest.mark.parametrize("option", OPTIONS)
def test_streamed_measurement_is_the_in_memory_one_bit_for_bit(tmp_path, ensemble, small_blocks,
                                                               source, option):
    pulse, spectra = ensemble
    options = dict(OPTIONS[option])
    if options.get("mean_field") == "pulse":
        options["mean_field"] = pulse
    store = SOURCES[source](spectra, tmp_path)
    in_memory = np.asarray(store[:])
    common = dict(seed=21, progress=False, **options)
    expected = vexlume.measure(in_memory, W, MASKS, **common)
    streamed = vexlume.measure(store, W, MASKS, **common)
    for name in ("energy", "centre", "mean_field"):
        assert np.array_equal(getattr(streamed, name), getattr(expected, name),
                              equal_nan=True), name
    for name in ("gate", "gate_mode", "mean_field_rows", "first_row", "seed", "vacuum"):
        assert getattr(streamed, name) == getattr(expected, name), name


def test_blocks_follow_the_stores_chunks(tmp_path, ensemble):
    _, spectra = ensemble
    def block_rows(data, points=POINTS):
        return _sources.row_source(data, (ROWS, points)).block_rows(16)

    assert block_rows(as_zarr(spectra, tmp_path)) % 37 == 0
    assert block_rows(as_hdf5(spectra, tmp_path)) % 29 == 0
    huge = as_hdf5(spectra, tmp_path, chunks=(ROWS, POINTS))   # one chunk is the unit
    assert block_rows(huge, 10**6) == ROWS
    assert block_rows(np.zeros((10, 1000)), 1000) == _sources.BLOCK_BYTES // 16000


def test_progress_counts_all_rows_of_every_block(tmp_path, ensemble, small_blocks):
    _, spectra = ensemble
    reports = []
    vexlume.measure(as_zarr(spectra, tmp_path), W, MASKS, seed=1,
                    progress=lambda done, total: reports.append((done, total)))
    assert reports[-1] == (ROWS, ROWS)
    assert {total for _, total in reports} == {ROWS}
    done = [d for d, _ in reports]
    assert done == sorted(done)


class Stop(Exception):
    pass


def test_an_exception_of_the_progress_callback_reaches_the_caller(tmp_path, ensemble,
                                                                  small_blocks):
    def stop(done, total):
        raise Stop(done)

    with pytest.raises(Stop):
        vexlume.measure(as_zarr(ensemble[1], tmp_path), W, MASKS, seed=1, progress=stop)


@pytest.mark.parametrize("option", ["estimated-auto-gate", "given-mean-field"])
def test_a_non_finite_value_is_named_by_its_global_row(tmp_path, ensemble, small_blocks,
                                                       option):
    pulse, spectra = ensemble
    spectra = spectra.copy()
    spectra[300, 5] = np.nan
    store = as_zarr(spectra, tmp_path)
    with pytest.raises(vexlume.VexlumeValueError,
                       match=r"spectra must be finite.*realisation 1300, point 5"):
        vexlume.measure(store, W, MASKS, seed=1, progress=False, first_row=1000,
                        mean_field=pulse if option == "given-mean-field" else None)


class RowsOnly:
    """A minimal store: shape, dtype and row slicing."""

    def __init__(self, array, shape=None):
        self.array = array
        self.shape = shape or array.shape
        self.dtype = array.dtype

    def __getitem__(self, rows):
        return self.array[rows]


@pytest.mark.parametrize("store, error, message", [
    (RowsOnly(np.zeros((2, 3, POINTS))), vexlume.VexlumeValueError, "2 dimensions"),
    (RowsOnly(np.zeros((4, POINTS + 1))), vexlume.VexlumeValueError, "65 points per"),
    (RowsOnly(np.zeros((4, POINTS), bool)), vexlume.VexlumeTypeError, "boolean"),
    (RowsOnly(np.zeros((4, POINTS)), shape=(5, POINTS)), vexlume.VexlumeValueError,
     r"block of shape \(4, 64\) for rows from 0"),
])
def test_bad_stores_are_refused_with_a_clear_message(store, error, message):
    with pytest.raises(error, match=message):
        vexlume.measure(store, W, MASKS, seed=1, progress=False)


class ForeignDtype(RowsOnly):
    """Shape and slicing, but a dtype NumPy does not know: taken as an array, whole."""

    def __init__(self, array):
        super().__init__(array)
        self.dtype = "a dtype of another library"

    def __array__(self, dtype=None, copy=None):
        return self.array


def test_an_object_with_an_unknown_dtype_is_converted_whole(ensemble):
    _, spectra = ensemble
    expected = vexlume.measure(spectra[:20], W, MASKS, seed=4, progress=False)
    got = vexlume.measure(ForeignDtype(spectra[:20]), W, MASKS, seed=4, progress=False)
    assert np.array_equal(got.energy, expected.energy)


def test_a_one_dimensional_store_is_one_realisation(ensemble):
    pulse, spectra = ensemble
    streamed = vexlume.measure(RowsOnly(spectra[3]), W, MASKS, seed=4, progress=False)
    expected = vexlume.measure(spectra[3], W, MASKS, seed=4, progress=False)
    assert np.array_equal(streamed.energy, expected.energy)


def test_an_unseeded_streamed_call_records_the_seed_it_drew(tmp_path, ensemble, small_blocks):
    _, spectra = ensemble
    store = as_hdf5(spectra, tmp_path)
    first = vexlume.measure(store, W, MASKS, progress=False)
    again = vexlume.measure(store, W, MASKS, seed=first.seed, progress=False)
    assert isinstance(first.seed, int)
    assert np.array_equal(first.energy, again.energy)


# Memory: a child process measures an ensemble far larger than the memory it may use.
MEMORY_CHILD = VEXLUME_PRELUDE + textwrap.dedent("""
    import resource, sys, threading, time
    import numpy as np
    import vexlume
    kind, path, rows, points, limit_mb = sys.argv[1:]
    rows, points, limit = int(rows), int(points), int(limit_mb) << 20
    w = 1.2e15 + (np.arange(points) - points // 2) * (2e14 / points)
    pulse = np.full(points, 1e-9 + 0j)
    vexlume.measure(np.tile(pulse, (4, 1)), w, seed=1, progress=False)  # pool and FFTW up

    def anonymous():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) << 10 for line in status
                        if line.startswith("RssAnon"))

    if kind == "memmap":
        # complex64: a conversion of the whole ensemble would double its size in memory
        store = np.memmap(path, dtype=np.complex64, mode="r", shape=(rows, points))
    elif kind == "zarr":
        import zarr
        store = zarr.open_array(path, mode="r")
    else:
        import h5py
        store = h5py.File(path, "r")["spectra"]
    peak, done = [anonymous()], threading.Event()
    start = peak[0]
    if kind == "memmap":   # the mapping is address space: bound the anonymous memory
        def watch():
            while not done.wait(0.005):
                peak.append(anonymous())
        threading.Thread(target=watch, daemon=True).start()
    else:                  # no mapping: bound the address space itself
        with open("/proc/self/status") as status:
            size = next(int(line.split()[1]) << 10 for line in status
                        if line.startswith("VmSize"))
        resource.setrlimit(resource.RLIMIT_AS, (size + limit, size + limit))
    m = vexlume.measure(store, w, seed=3, gate=None, mean_field=pulse, progress=False)
    done.set()
    peak.append(anonymous())
    assert m.energy.shape == (1, rows) and np.isfinite(m.energy).all()
    print(max(peak) - start)
""")


def memory_of_a_run(kind, path, rows, points, limit_mb):
    completed = subprocess.run(
        [sys.executable, "-c", MEMORY_CHILD, kind, str(path), str(rows), str(points),
         str(limit_mb)], capture_output=True, text=True, timeout=600)
    assert completed.returncode == 0, completed.stderr[-3000:]
    return int(completed.stdout.split()[-1])


ROWS_LARGE, POINTS_LARGE = 160_000, 256   # 655 MB of complex128


def test_anonymous_memory_of_a_streamed_memmap_stays_bounded(tmp_path):
    path = tmp_path / "large.dat"
    with open(path, "wb") as file:   # sparse: reads as zeros without taking disk space
        file.truncate(ROWS_LARGE * POINTS_LARGE * 8)
    grown = memory_of_a_run("memmap", path, ROWS_LARGE, POINTS_LARGE, 0)
    # results (2 × 1.3 MB) + blocks of 8 MB and their complex128 copies + scratch, against
    # 328 MB of data (655 MB once converted)
    assert grown < 96 << 20, f"anonymous memory grew by {grown >> 20} MiB"


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
@pytest.mark.parametrize("kind", ["zarr", "hdf5"])
def test_streamed_store_runs_within_an_address_space_limit(tmp_path, kind):
    shape, chunks = (ROWS_LARGE, POINTS_LARGE), (4096, POINTS_LARGE)
    if kind == "zarr":   # chunks never written read as the fill value: nothing on disk
        path = tmp_path / "large.zarr"
        zarr.create_array(str(path), shape=shape, chunks=chunks, dtype=np.complex128,
                          fill_value=1e-9 + 0j)
    else:
        path = tmp_path / "large.h5"
        with h5py.File(path, "w") as file:
            file.create_dataset("spectra", shape=shape, chunks=chunks, dtype=np.complex128,
                                fillvalue=1e-9 + 0j)
    memory_of_a_run(kind, path, ROWS_LARGE, POINTS_LARGE, 160)


def test_the_package_needs_neither_zarr_nor_h5py(tmp_path):
    code = VEXLUME_PRELUDE + textwrap.dedent(f"""
        import sys
        sys.modules["zarr"] = sys.modules["h5py"] = None   # as if not installed
        import numpy as np, vexlume
        w = np.linspace(1.1e15, 1.3e15, 64)
        pulse = np.full(64, 1e-8 + 0j)
        spectra = vexlume.coherent_ensemble(pulse, w, 20, seed=1, progress=False)
        parts = [vexlume.measure(spectra[a:a + 10], w, seed=2, first_row=a, mean_field=pulse,
                                 progress=False) for a in (0, 10)]
        vexlume.concatenate(parts).save({str(tmp_path / "run.npz")!r})
        print(vexlume.load({str(tmp_path / "run.npz")!r}).realisations)
    """)
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "20"
