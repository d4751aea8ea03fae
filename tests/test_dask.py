"""vexlume.dask on a LocalCluster of two single-threaded worker processes.

The workers import this module again: everything below is definitions, and the cluster
is started by a fixture, once for the module.
"""

import math
import os
import warnings

import numpy as np
import pytest

import vexlume
from ensembles import band_pass, gaussian, grid, shot_noise_limited, with_photons

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
vexlume_dask = pytest.importorskip("vexlume.dask")

REALISATIONS = 3001
POINTS = 128
SEED = 11


@pytest.fixture(scope="module")
def client():
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")    # the dashboard's and the ports' notices
        cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1,
                                           processes=True, dashboard_address=None)
    client = distributed.Client(cluster)
    yield client
    client.close()
    cluster.close()


@pytest.fixture(scope="module")
def ensemble(tmp_path_factory):
    """Coherent pulses behind an attenuator and a band-pass, in memory and in a zarr
    store the workers read from (in chunks of 1000 rows)."""
    w = grid(POINTS)
    pulse = with_photons(gaussian(w, 150e-15)[0], w, 2e4)
    spectra = shot_noise_limited(pulse, w, REALISATIONS, seed=4)
    masks = np.vstack([np.full(POINTS, math.sqrt(0.5)), band_pass(w, 3e13)])
    path = tmp_path_factory.mktemp("store") / "spectra.zarr"
    store = zarr.create_array(str(path), shape=spectra.shape, chunks=(1000, POINTS),
                              dtype="c16")
    store[...] = spectra
    return dict(w=w, pulse=pulse, spectra=spectra, masks=masks, path=str(path))


def from_store(ensemble, chunks):
    """The stored ensemble as a Dask array in `chunks` of rows, read by the workers."""
    return da.from_zarr(ensemble["path"]).rechunk((chunks, -1))


@pytest.fixture(scope="module")
def in_memory(ensemble):
    return vexlume.measure(ensemble["spectra"], ensemble["w"], ensemble["masks"],
                           seed=SEED, progress=False)


@pytest.mark.parametrize("chunks", [1000, 777, (1500, 1, 1500), (1, 2999, 1), (3001,)],
                         ids=str)
def test_chunkings_give_the_bits_of_one_call(client, ensemble, in_memory, chunks):
    lazy = vexlume_dask.measure(from_store(ensemble, chunks), ensemble["w"],
                                ensemble["masks"], seed=SEED)
    measured = lazy.compute()
    np.testing.assert_array_equal(measured.energy, in_memory.energy)
    np.testing.assert_array_equal(measured.centre, in_memory.centre)
    assert measured.gate == in_memory.gate and measured.gate_mode == "auto"
    assert measured.mean_field_rows == REALISATIONS
    np.testing.assert_allclose(measured.mean_field, in_memory.mean_field, rtol=0,
                               atol=1e-12 * np.abs(in_memory.mean_field).max())
    np.testing.assert_array_equal(lazy.energy.compute(), in_memory.energy)


def test_blocks_all_starting_at_row_0_differ(client, ensemble, in_memory):
    """The control: without each block's global first row, blocks repeat each other's
    vacuum, and the result is not the one-call result."""
    w, masks, gate = ensemble["w"], ensemble["masks"], in_memory.gate

    def each_from_row_0(block):
        measured = vexlume.measure(block, w, masks, seed=SEED, gate=gate, progress=False)
        return measured.energy.T

    energy = from_store(ensemble, 1000).map_blocks(
        each_from_row_0, chunks=((1000, 1000, 1000, 1), (3,)), dtype=float).compute().T
    np.testing.assert_array_equal(energy[:, :1000], in_memory.energy[:, :1000])
    assert not np.array_equal(energy[1:, 1000:], in_memory.energy[1:, 1000:])


def numeric_columns(summary):
    return {column: np.asarray(summary[column]) for column in summary.COLUMNS
            if np.asarray(summary[column]).dtype.kind in "fb"}


@pytest.mark.parametrize("chunks", [1000, (1, 1499, 1, 1500)], ids=str)
def test_summary_reduced_on_the_workers_equals_the_in_memory_summary(
        client, ensemble, in_memory, chunks):
    lazy = vexlume_dask.measure(from_store(ensemble, chunks), ensemble["w"],
                                ensemble["masks"], seed=SEED,
                                names=["attenuator", "band-pass"])
    expected = numeric_columns(in_memory.summary())
    got = numeric_columns(lazy.summary())
    assert got.keys() == expected.keys() and len(expected) > 20
    assert lazy.summary().realisations == REALISATIONS
    for column, values in expected.items():
        np.testing.assert_allclose(got[column], values, rtol=1e-9, equal_nan=True,
                                   err_msg=column)
    # The robust width is exact: its quartiles are order statistics of the centres.
    np.testing.assert_array_equal(got["jitter_robust"], expected["jitter_robust"])


def test_quartiles_selected_on_the_workers_are_numpys(client, monkeypatch):
    """Ties, infinities and NaN, a single finite value, a constant row and heavy tails:
    the order statistics found by refining histograms over blocks are NumPy's. A low
    gathering threshold makes the selection refine over several rounds."""
    import dask

    from vexlume._statistics import EnsembleStatistics

    monkeypatch.setattr(vexlume_dask, "_SELECT_GATHER", 16)
    rng = np.random.default_rng(3)
    count = 5000
    centre = np.vstack([
        rng.normal(size=count),
        rng.integers(0, 5, size=count).astype(float),
        np.where(rng.random(count) < 0.1, np.inf, rng.normal(size=count)),
        np.full(count, math.nan),
        np.full(count, 2.5e-13),
        rng.standard_cauchy(size=count) * 1e-12,
    ])
    centre[2, ::7] = math.nan
    centre[2, 1::9] = -math.inf
    centre[3, 42] = 1.0
    expected = EnsembleStatistics.of(np.zeros_like(centre), centre).centre_quartiles
    cuts = [0, 1, 1200, 1201, 4000, count]
    blocks = [np.stack([np.zeros((stop - start, centre.shape[0])), centre[:, start:stop].T],
                       axis=1) for start, stop in zip(cuts, cuts[1:])]
    ranges = vexlume_dask._Range.of(centre[:, :0])
    for block in blocks:
        ranges = ranges.merge(vexlume_dask._Range.of(block[:, 1, :].T))
    quartiles = vexlume_dask._quartiles([dask.delayed(block) for block in blocks], ranges)
    np.testing.assert_array_equal(quartiles, expected)


def test_seed_drawn_once_on_the_client(client, ensemble):
    lazy = vexlume_dask.measure(from_store(ensemble, 1000), ensemble["w"],
                                ensemble["masks"], mean_field=ensemble["pulse"])
    assert isinstance(lazy.seed, int) and 0 <= lazy.seed < 2**64
    first, again = lazy.compute(), lazy.compute()
    np.testing.assert_array_equal(first.energy, again.energy)
    whole = vexlume.measure(ensemble["spectra"], ensemble["w"], ensemble["masks"],
                            seed=lazy.seed, mean_field=ensemble["pulse"], progress=False)
    np.testing.assert_array_equal(first.centre, whole.centre)
    assert first.seed == lazy.seed and first.mean_field_rows == 0


def test_non_finite_value_named_by_its_global_row(client, ensemble, tmp_path):
    spectra = ensemble["spectra"].copy()
    spectra[2345, 7] = complex(math.nan, 0)
    path = str(tmp_path / "bad.zarr")
    zarr.create_array(path, shape=spectra.shape, chunks=(1000, POINTS), dtype="c16")[...] = \
        spectra
    lazy = vexlume_dask.measure(da.from_zarr(path), ensemble["w"], ensemble["masks"],
                                seed=SEED, first_row=10_000)
    with pytest.raises(vexlume.VexlumeValueError, match=r"realisation 12345, point 7$"):
        lazy.compute()


def test_result_round_trips_through_zarr(client, ensemble, in_memory, tmp_path):
    lazy = vexlume_dask.measure(from_store(ensemble, (1500, 1, 1500)), ensemble["w"],
                                ensemble["masks"], seed=SEED)
    path = str(tmp_path / "result.zarr")
    lazy.to_zarr(path)
    stored = vexlume_dask.open_zarr(path)
    np.testing.assert_array_equal(stored.energy, in_memory.energy)
    np.testing.assert_array_equal(stored.centre, in_memory.centre)
    for attribute in ("w", "masks", "mean_field"):
        np.testing.assert_array_equal(getattr(stored, attribute), getattr(lazy, attribute))
    assert (stored.gate, stored.gate_mode, stored.seed, stored.first_row, stored.names,
            stored.mean_field_rows, stored.vacuum, stored.zero_point) == \
        (in_memory.gate, "auto", SEED, 0, in_memory.names, REALISATIONS, "phase", True)
    with pytest.raises(vexlume.VexlumeValueError, match="already holds data"):
        lazy.to_zarr(path)
    lazy.to_zarr(path, overwrite=True)


def test_worker_pools_get_their_share_of_the_cores(client, ensemble):
    shares = vexlume_dask.check_workers(client)
    cpus = len(os.sched_getaffinity(0))
    assert set(shares) == set(client.scheduler_info()["workers"])
    assert set(shares.values()) == {max(1, cpus // 2)}
    pools = client.run(lambda: os.environ.get("VEXLUME_NUM_THREADS"))
    assert set(pools.values()) <= {str(max(1, cpus // 2)), os.environ.get("VEXLUME_NUM_THREADS")}


def test_a_worker_with_another_version_is_refused(client, ensemble):
    address = sorted(client.scheduler_info()["workers"])[0]

    def set_version(version):
        import vexlume as package

        previous, package.__version__ = package.__version__, version
        return previous

    previous = client.run(set_version, "0.0.1", workers=[address])[address]
    try:
        vexlume_dask._checked.clear()
        with pytest.raises(vexlume.VexlumeRuntimeError, match=f"{address} has 0.0.1"):
            vexlume_dask.measure(from_store(ensemble, 1000), ensemble["w"], seed=1)
    finally:
        client.run(set_version, previous, workers=[address])
        vexlume_dask._checked.clear()


@pytest.mark.parametrize("make", [
    lambda spectra: spectra,
    lambda spectra: da.from_array(spectra, chunks=(2000, -1)),
], ids=["numpy", "dask from numpy"])
def test_spectra_in_client_memory_warn(client, make):
    w = grid(256)
    spectra = np.zeros((9000, 256), np.complex128)           # 35 MiB
    with pytest.warns(vexlume.VexlumeWarning, match="client memory"):
        vexlume_dask.measure(make(spectra), w, seed=1, mean_field=np.zeros(256))


def test_stored_spectra_do_not_warn(client, ensemble):
    with warnings.catch_warnings():
        warnings.simplefilter("error", vexlume.VexlumeWarning)
        vexlume_dask.measure(from_store(ensemble, 1000), ensemble["w"], seed=1)


@pytest.mark.parametrize("call, error, message", [
    (lambda e: vexlume_dask.measure(da.zeros((10, POINTS + 1), dtype=complex), e["w"]),
     vexlume.VexlumeValueError, "129 points per realisation but w has 128"),
    (lambda e: vexlume_dask.measure(da.zeros((10, POINTS), dtype=bool), e["w"]),
     vexlume.VexlumeTypeError, "spectra"),
    (lambda e: vexlume_dask.measure(da.zeros((10, POINTS), dtype=complex), e["w"], seed=-1),
     vexlume.VexlumeValueError, "seed"),
    (lambda e: vexlume_dask.coherent_ensemble(e["pulse"], e["w"], 10, chunks=(4, 4), seed=1),
     vexlume.VexlumeError, "adding up to n = 10|coherent_ensemble"),
], ids=["points", "dtype", "seed", "chunks"])
def test_bad_arguments_refused_on_the_client(ensemble, call, error, message):
    with pytest.raises(error, match=message):
        call(ensemble)


@pytest.mark.skipif(not hasattr(vexlume, "coherent_ensemble"),
                    reason="needs vexlume.coherent_ensemble")
@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_generator_on_the_workers_equals_the_in_memory_one(client, ensemble, vacuum):
    w, pulse = ensemble["w"], ensemble["pulse"]
    whole = vexlume.coherent_ensemble(pulse, w, 2500, seed=5, vacuum=vacuum)
    for chunks in (1000, (1, 1249, 1250)):
        generated = vexlume_dask.coherent_ensemble(pulse, w, 2500, chunks=chunks, seed=5,
                                                   vacuum=vacuum)
        assert generated.chunks[0] == ((1000, 1000, 500) if chunks == 1000 else chunks)
        np.testing.assert_array_equal(generated.compute(), whole)


@pytest.mark.skipif(not hasattr(vexlume, "coherent_ensemble"),
                    reason="needs vexlume.coherent_ensemble")
def test_example_generates_measures_and_summarises(tmp_path):
    import pathlib
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "dask_ensemble.py"
    done = subprocess.run([sys.executable, str(script), "--realisations", "3000", "--chunk",
                           "700", "--store", str(tmp_path / "ensemble.zarr")],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "dashboard: http" in done.stdout
    for name in ("unfiltered", "attenuator 50%", "band-pass 10 nm", "band-pass 3 nm"):
        assert name in done.stdout
    assert (tmp_path / "ensemble.zarr").exists()


def test_an_hdf5_dataset_is_refused_with_the_way_out(client, ensemble, tmp_path):
    h5py = pytest.importorskip("h5py")
    with h5py.File(tmp_path / "spectra.h5", "w") as file:
        dataset = file.create_dataset("spectra", data=ensemble["spectra"][:10])
        with pytest.raises(vexlume.VexlumeTypeError, match="h5py dataset.*zarr"):
            vexlume_dask.measure(dataset, ensemble["w"], seed=1)
