"""Measurements that last and join: save/load, concatenate, statistics merged from parts."""

import json
import math

import numpy as np
import pytest

import vexlume
from vexlume._statistics import EnsembleStatistics

from ensembles import grid, sech2, shot_noise_limited, with_photons

POINTS = 128
W = grid(POINTS)
MASKS = np.vstack([np.full(POINTS, math.sqrt(0.5)),
                   np.exp(-((W - W.mean()) / 2e13) ** 2)])
NAMES = ("flat", "narrow")


@pytest.fixture(scope="module")
def ensemble():
    pulse = with_photons(sech2(W, 100e-15)[0], W, 2000)
    return pulse, shot_noise_limited(pulse, W, 300, seed=5)


def run(spectra, **options):
    defaults = dict(seed=11, progress=False, names=NAMES)
    return vexlume.measure(spectra, W, MASKS, **{**defaults, **options})


def assert_same_summary(left, right):
    assert left.describe() == right.describe()
    for a, b in zip(left.rows, right.rows):
        assert a.keys() == b.keys()
        for key in a:
            assert a[key] == b[key] or (isinstance(a[key], float) and math.isnan(a[key])
                                        and math.isnan(b[key])), key


def assert_same_measurement(left, right):
    for name in ("energy", "centre", "w", "masks", "mean_field"):
        a, b = getattr(left, name), getattr(right, name)
        assert a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True), name
    for name in ("gate", "gate_mode", "zero_point", "vacuum", "names", "seed", "first_row",
                 "mean_field_rows", "version"):
        assert getattr(left, name) == getattr(right, name), name


@pytest.mark.parametrize("options", [
    dict(),                                                     # estimated mean, auto gate
    dict(seed=None, gate=None, vacuum="gaussian", zero_point=False),
    dict(seed=2**64 - 1, first_row=7, gate=(-1.5e-12, 1.2e-12)),
], ids=["defaults", "unseeded-gaussian", "explicit-gate"])
def test_save_and_load_round_trip_exactly(tmp_path, ensemble, options):
    pulse, spectra = ensemble
    original = run(spectra, **options)
    original.save(tmp_path / "run.npz")
    loaded = vexlume.load(tmp_path / "run.npz")
    assert_same_measurement(loaded, original)
    assert loaded.mean_field_rows == (0 if "mean_field" in options else spectra.shape[0])
    assert_same_summary(loaded.summary(), original.summary())
    # the parts it was made from still join after the round trip
    assert np.array_equal(loaded.mean_field_sums, original.mean_field_sums)


def test_saved_file_is_self_describing(tmp_path, ensemble):
    _, spectra = ensemble
    run(spectra, first_row=3).save(tmp_path / "run.npz")
    with np.load(tmp_path / "run.npz", allow_pickle=False) as archive:
        header = json.loads(str(archive["header"]))
        assert archive["energy"].shape == (3, 300)
    assert header["format"] == "vexlume.Measurement"
    assert header["vexlume_version"] == vexlume.__version__
    assert header["names"] == ["unfiltered", *NAMES]
    assert (header["first_row"], header["seed"], header["mean_field_rows"]) == (3, 11, 300)
    assert header["gate_mode"] == "auto" and len(header["gate"]) == 2


def _plain_archive(path):
    np.savez(path, energy=np.zeros(3))


def _one_array(path):
    with open(path, "wb") as file:
        np.save(file, np.zeros(3))


def _newer_layout(path, measurement):
    measurement.save(path)
    with np.load(path) as archive:
        arrays = dict(archive)
    header = json.loads(str(arrays["header"]))
    header["format_version"] = 99
    arrays["header"] = np.array(json.dumps(header))
    np.savez(path, **arrays)


@pytest.mark.parametrize("make, message", [
    (lambda path, m: path.write_text("not a measurement"), "is not a saved vexlume"),
    (lambda path, m: _plain_archive(path), "no header"),
    (lambda path, m: _one_array(path), "one array"),
    (_newer_layout, "layout 99"),
])
def test_load_refuses_what_is_not_a_saved_measurement(tmp_path, ensemble, make, message):
    path = tmp_path / "file.npz"
    make(path, run(ensemble[1][:5]))
    with pytest.raises(vexlume.VexlumeValueError, match=message):
        vexlume.load(path)
    with pytest.raises(vexlume.VexlumeValueError, match="is not a saved"):
        vexlume.load(tmp_path / "missing.npz")


SPLIT = (0, 41, 42, 170, 300)


def parts_of(spectra, options, order=(2, 0, 3, 1)):
    pieces = [run(spectra[a:b], first_row=a, **options) for a, b in zip(SPLIT, SPLIT[1:])]
    return [pieces[i] for i in order]


def test_joined_parts_of_a_split_run_equal_the_whole_run_bit_for_bit(tmp_path, ensemble):
    pulse, spectra = ensemble
    options = dict(mean_field=pulse)          # the same automatic gate in every part
    whole = run(spectra, **options)
    parts = parts_of(spectra, options)
    for index, part in enumerate(parts):      # joining also what was saved
        part.save(tmp_path / f"part{index}.npz")
    for joined in (vexlume.concatenate(parts),
                   vexlume.concatenate(vexlume.load(tmp_path / f"part{index}.npz")
                                       for index in range(len(parts)))):
        assert_same_measurement(joined, whole)
        assert_same_summary(joined.summary(), whole.summary())


def test_joined_estimated_mean_fields_merge_into_the_whole_runs(ensemble):
    _, spectra = ensemble
    options = dict(gate=(-1e-12, 1e-12))
    whole = run(spectra, **options)
    joined = vexlume.concatenate(parts_of(spectra, options))
    assert np.array_equal(joined.energy, whole.energy)
    assert np.array_equal(joined.centre, whole.centre)
    assert joined.mean_field_rows == 300
    np.testing.assert_allclose(joined.mean_field, whole.mean_field, rtol=1e-13,
                               atol=1e-13 * np.abs(whole.mean_field).max())
    # a single part is the measurement itself
    assert_same_measurement(vexlume.concatenate([whole]), whole)


def _with(measurement, **changes):
    attributes = dict(vars(measurement))
    attributes.update(changes)
    return vexlume.Measurement(**attributes)


@pytest.mark.parametrize("change, message", [
    (dict(first_row=40), "overlap: part 1 holds rows 0 to 40 and part 0 starts at row 40"),
    (dict(first_row=43), "gap: rows 41 to 42 are in no part"),
    (dict(seed=12), "seed: part 0 has 12, part 1 has 11"),
    (dict(seed=None), "seed: part 0 has none, part 1 has 11"),
    (dict(vacuum="gaussian"), "vacuum kind"),
    (dict(zero_point=False), "zero point"),
    (dict(gate=(-1e-12, 1e-12)), "gate.*automatic gate follows the mean field"),
    (dict(version="0.0.1"), "vexlume version"),
    (dict(w=W * 1.5), "grid"),
    (dict(masks=MASKS[::-1].copy()), "different values in mask 0"),
    (dict(masks=MASKS[:1]), "masks"),
    (dict(names=("unfiltered", "a", "b")), "filter names"),
    (dict(mean_field_rows=0, mean_field_sums=None), "some were given one, others estimated"),
])
def test_concatenate_refuses_parts_that_do_not_belong_together(ensemble, change, message):
    _, spectra = ensemble
    first = run(spectra[:41])
    second = run(spectra[41:81], first_row=41)
    with pytest.raises(vexlume.VexlumeValueError, match=message):   # parts in any order
        vexlume.concatenate([_with(second, **change), first])


def test_concatenate_refuses_parts_given_different_mean_fields_and_non_measurements(ensemble):
    pulse, spectra = ensemble
    first = run(spectra[:10], mean_field=pulse)
    second = run(spectra[10:20], first_row=10, mean_field=pulse * (1 + 1e-12))
    with pytest.raises(vexlume.VexlumeValueError, match="mean field given"):
        vexlume.concatenate([first, second])
    with pytest.raises(vexlume.VexlumeValueError, match="at least one"):
        vexlume.concatenate([])
    with pytest.raises(vexlume.VexlumeTypeError, match="got ndarray at position 1"):
        vexlume.concatenate([first, first.energy])
    with pytest.raises(vexlume.VexlumeTypeError, match="sequence of measurements"):
        vexlume.concatenate(first)


@pytest.mark.parametrize("bounds", [(0, 1, 300), (0, 150, 300), (0, 0, 2, 3, 97, 300, 300)],
                         ids=["one-row-head", "halves", "empty-and-tiny-parts"])
def test_statistics_merged_from_parts_equal_those_of_the_whole(ensemble, bounds):
    # offsets far from zero make the shift terms of the merge carry most of each sum
    _, spectra = ensemble
    measurement = run(spectra, gate=(-1e-12, 1e-12))
    energy, centre = measurement.energy, measurement.centre
    whole = EnsembleStatistics.of(energy, centre)
    merged = EnsembleStatistics.merge([EnsembleStatistics.of(energy[:, a:b], centre[:, a:b])
                                       for a, b in zip(bounds, bounds[1:])])
    assert merged.count == whole.count
    for name in ("energy_mean", "energy_sums", "energy_comoments", "centre_mean",
                 "centre_sums"):
        a, b = getattr(merged, name), getattr(whole, name)
        scale = np.abs(b).max(axis=-1, keepdims=True)
        assert np.all(np.abs(a - b) <= 1e-10 * scale), name
    assert np.isnan(merged.centre_quartiles).all()   # no width without all the centres
    one = EnsembleStatistics.merge([whole])
    assert one is whole
