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
from vexlume import _sources
from ensembles import band_pass, gaussian, grid, shot_noise_limited, with_photons

da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")
vexlume_dask = pytest.importorskip("vexlume.dask")
from vexlume.dask import _cluster as dask_cluster  # noqa: E402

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
    np.testing.assert_array_equal(measured.mean_field, in_memory.mean_field)
    np.testing.assert_array_equal(measured.mean_field, aligned_mean(ensemble["spectra"]))
    np.testing.assert_array_equal(lazy.energy.compute(), in_memory.energy)


def aligned_mean(spectra, first_row=0):
    """The mean field as the in-memory measure forms it: the column sum over the tree
    fixed by global rows, over the number of rows."""
    source = _sources.row_source(spectra, spectra.shape, first_row)
    return _sources.column_sum(source).total()[0] / spectra.shape[0]


@pytest.mark.parametrize("rows, chunks, first_row", [
    (300, 1, 0), (300, (299, 1), 0), (300, 300, 0), (1000, (1, 511, 488), 0),
    (1000, 97, 4093),
], ids=["rows of one", "uneven", "one block", "across a node", "from row 4093"])
def test_mean_field_is_the_in_memory_bits_whatever_the_chunks(
        client, ensemble, rows, chunks, first_row):
    spectra = ensemble["spectra"][:rows]
    lazy = vexlume_dask.measure(da.from_array(spectra, chunks=(chunks, -1)), ensemble["w"],
                                seed=SEED, first_row=first_row)
    expected = aligned_mean(spectra, first_row)
    np.testing.assert_array_equal(lazy.mean_field, expected)
    whole = vexlume.measure(spectra, ensemble["w"], seed=SEED, first_row=first_row,
                            progress=False)
    np.testing.assert_array_equal(lazy.mean_field, whole.mean_field)
    # the in-memory path at another first row sums over other nodes: not these bits
    assert first_row or not np.array_equal(aligned_mean(spectra, 1), expected)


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
                                ensemble["masks"], seed=SEED).persist()
    summary = lazy.summary()
    expected = numeric_columns(in_memory.summary())
    got = numeric_columns(summary)
    assert got.keys() == expected.keys() and len(expected) > 20
    assert summary.realisations == REALISATIONS
    for column, values in expected.items():
        np.testing.assert_array_equal(got[column], values, err_msg=column)
    assert str(summary) == str(in_memory.summary())
    assert str(lazy.compute().summary()) == str(summary)


@pytest.mark.parametrize("chunks", [1000, (1, 1499, 1, 1500)], ids=str)
def test_statistics_of_leaves_merged_on_the_workers_are_the_in_memory_bits(
        client, ensemble, monkeypatch, chunks):
    """Leaves of 512 realisations (the client builds the graph; the workers merge): the
    statistics of the in-memory path over the same leaves, quartiles included."""
    monkeypatch.setattr(_sources, "STATISTICS_LEAF_ROWS", 512)
    lazy = vexlume_dask.measure(from_store(ensemble, chunks), ensemble["w"],
                                ensemble["masks"], seed=SEED).persist()
    measured = lazy.compute()
    expected = _sources.ensemble_statistics(measured.energy, measured.centre)
    got = lazy._statistics()
    for name in ("count", "energy_mean", "energy_sums", "energy_comoments", "centre_mean",
                 "centre_sums", "centre_quartiles"):
        np.testing.assert_array_equal(getattr(got, name), getattr(expected, name),
                                      err_msg=name)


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


def test_a_store_that_changes_between_the_two_reads_is_refused(client, ensemble, tmp_path):
    path = str(tmp_path / "changing.zarr")
    store = zarr.create_array(path, shape=(3000, POINTS), chunks=(1000, POINTS), dtype="c16")
    store[...] = ensemble["spectra"][:3000]
    lazy = vexlume_dask.measure(da.from_zarr(path), ensemble["w"], seed=SEED)  # mean field
    given = vexlume_dask.measure(da.from_zarr(path), ensemble["w"], seed=SEED,
                                 mean_field=ensemble["pulse"])                # read once
    store[1500] = ensemble["spectra"][1500] * 2
    with pytest.raises(vexlume.VexlumeValueError,
                       match="spectra changed while they were read: realisations 1000 to "
                             "1999"):
        lazy.compute()
    assert given.compute().energy[0, 1500] > 3 * given.compute().energy[0, 1499]


def test_result_written_to_zarr_loads_as_the_in_memory_result(
        client, ensemble, in_memory, tmp_path):
    lazy = vexlume_dask.measure(from_store(ensemble, (1500, 1, 1500)), ensemble["w"],
                                ensemble["masks"], seed=SEED)
    path = str(tmp_path / "result.zarr")
    lazy.to_zarr(path)
    stored = vexlume.load(path)
    for attribute in ("energy", "centre", "w", "masks", "mean_field", "mean_field_sums"):
        np.testing.assert_array_equal(getattr(stored, attribute), getattr(in_memory, attribute),
                                      err_msg=attribute)
    whole = _sources.column_sum(_sources.row_source(ensemble["spectra"],
                                                    ensemble["spectra"].shape))
    for got, expected in zip(stored.mean_field_nodes.nodes(), whole.nodes()):
        np.testing.assert_array_equal(got, expected)
    assert (stored.gate, stored.gate_mode, stored.seed, stored.first_row, stored.names,
            stored.mean_field_rows, stored.vacuum, stored.zero_point, stored.version) == \
        (in_memory.gate, "auto", SEED, 0, in_memory.names, REALISATIONS, "phase", True,
         vexlume.__version__)
    assert str(stored.summary()) == str(in_memory.summary())
    with pytest.raises(vexlume.VexlumeValueError, match="already exists"):
        lazy.to_zarr(path)
    lazy.to_zarr(path, overwrite=True)
    # the names of 0.4 keep working for one release
    with pytest.warns(DeprecationWarning, match="vexlume.load"):
        again = vexlume_dask.open_zarr(path)
    np.testing.assert_array_equal(again.energy, in_memory.energy)
    with pytest.warns(DeprecationWarning, match="compute=False"):
        lazy.to_zarr(path, overwrite=True, compute=False).compute()
    np.testing.assert_array_equal(vexlume.load(path).centre, in_memory.centre)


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
        dask_cluster._checked.clear()
        with pytest.raises(vexlume.VexlumeRuntimeError, match=f"{address} has 0.0.1"):
            vexlume_dask.measure(from_store(ensemble, 1000), ensemble["w"], seed=1)
    finally:
        client.run(set_version, previous, workers=[address])
        dask_cluster._checked.clear()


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
     vexlume.VexlumeValueError, "adding up to n = 10"),
    (lambda e: vexlume_dask.coherence(da.zeros((1, POINTS), dtype=complex), e["w"]),
     vexlume.VexlumeValueError, "at least 2 realisations, got 1"),
    (lambda e: vexlume_dask.coherence(da.zeros((10, POINTS), dtype=bool), e["w"]),
     vexlume.VexlumeTypeError, "spectra"),
], ids=["points", "dtype", "seed", "chunks", "one realisation", "coherence dtype"])
def test_bad_arguments_refused_on_the_client(ensemble, call, error, message):
    with pytest.raises(error, match=message):
        call(ensemble)


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_generator_on_the_workers_equals_the_in_memory_one(client, ensemble, vacuum):
    w, pulse = ensemble["w"], ensemble["pulse"]
    whole = vexlume.coherent_ensemble(pulse, w, 2500, seed=5, vacuum=vacuum)
    for chunks in (1000, (1, 1249, 1250)):
        generated = vexlume_dask.coherent_ensemble(pulse, w, 2500, chunks=chunks, seed=5,
                                                   vacuum=vacuum)
        assert generated.chunks[0] == ((1000, 1000, 500) if chunks == 1000 else chunks)
        assert generated.seed == 5
        np.testing.assert_array_equal(generated.compute(), whole)


def test_generator_without_a_seed_draws_one_and_records_it(client, ensemble):
    w, pulse = ensemble["w"], ensemble["pulse"]
    generated = vexlume_dask.coherent_ensemble(pulse, w, 300, chunks=100)
    assert isinstance(generated.seed, int) and 0 <= generated.seed < 2**64
    np.testing.assert_array_equal(
        generated.compute(), vexlume.coherent_ensemble(pulse, w, 300, seed=generated.seed))


@pytest.mark.parametrize("chunks", [1000, 777, (1, 2999, 1), (3001,)], ids=str)
def test_coherence_on_the_workers_is_the_in_memory_bits(client, ensemble, chunks):
    expected = vexlume.coherence(ensemble["spectra"], ensemble["w"])
    spectra = from_store(ensemble, chunks)
    np.testing.assert_array_equal(vexlume_dask.coherence(spectra, ensemble["w"]), expected)
    sums = vexlume_dask.coherence_sums(spectra, ensemble["w"])
    assert sums.count == REALISATIONS
    np.testing.assert_array_equal(vexlume.coherence(sums, ensemble["w"]), expected)
    assert vexlume.mean_coherence(sums, ensemble["w"]) == \
        vexlume.mean_coherence(ensemble["spectra"], ensemble["w"])


def test_coherence_names_a_non_finite_value_by_its_global_row(client, ensemble):
    spectra = ensemble["spectra"][:500].copy()
    spectra[345, 7] = complex(0, math.inf)
    with pytest.raises(vexlume.VexlumeValueError, match=r"realisation 345, point 7$"):
        vexlume_dask.coherence(da.from_array(spectra, chunks=(100, -1)), ensemble["w"])


def test_keywords_in_the_order_of_the_in_memory_calls():
    import inspect

    def keywords(function, dropped=()):
        return [name for name, parameter in inspect.signature(function).parameters.items()
                if parameter.kind is parameter.KEYWORD_ONLY and name not in dropped]

    assert keywords(vexlume_dask.measure) == keywords(vexlume.measure, ("progress",))
    assert inspect.signature(vexlume_dask.coherent_ensemble).parameters["seed"].default \
        is None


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


def test_complex_masks_and_a_gate_per_row_give_the_in_memory_bits(client, ensemble):
    """Phase filters and every row's own automatic gate reach the workers' blocks."""
    w = ensemble["w"]
    detuning = w - w[POINTS // 2]
    masks = np.vstack([ensemble["masks"][0] * np.exp(-1j * 2e-26 * detuning**2 / 2),
                       ensemble["masks"][1].astype(np.complex128)])
    whole = vexlume.measure(ensemble["spectra"], w, masks, seed=SEED, progress=False)
    lazy = vexlume_dask.measure(from_store(ensemble, 1000), w, masks, seed=SEED)
    assert lazy.gates == whole.gates and len(set(whole.gates)) > 1
    computed = lazy.compute()
    np.testing.assert_array_equal(computed.energy, whole.energy)
    np.testing.assert_array_equal(computed.centre, whole.centre)
    assert computed.gates == whole.gates
    assert str(lazy.summary()) == str(whole.summary())
