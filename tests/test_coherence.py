"""vexlume.coherence: the first-order spectral coherence |g12| of an ensemble, in one pass."""

import math
import pickle

import numpy as np
import pytest

import vexlume
from vexlume import CoherenceSums, Grid, VexlumeTypeError, VexlumeValueError

GRID = Grid.from_wavelength(1550e-9, 64, time_window=5e-12)


def pairwise_coherence(spectra):
    """|g12| straight from its definition: the mean of E_i* E_j over every ordered pair
    i != j, over the mean |E|^2."""
    n = spectra.shape[0]
    pairs = sum(np.conj(spectra[i]) * spectra[j]
                for i in range(n) for j in range(n) if i != j) / (n * (n - 1))
    return np.abs(pairs) / np.mean(np.abs(spectra) ** 2, axis=0)


def partly_coherent(realisations, seed, points=GRID.points):
    """A common pulse plus independent complex noise of comparable size: |g12| spread
    over (0, 1) across the grid."""
    rng = np.random.default_rng(seed)
    common = np.exp(-np.linspace(-3, 3, points) ** 2) * np.exp(1j * np.linspace(0, 9, points))
    noise = rng.normal(size=(realisations, points)) + 1j * rng.normal(size=(realisations, points))
    return 1e-12 * (common + 0.4 * noise)


class RowSource:
    """Array-like with only shape, dtype and row slicing; records the rows it hands out."""

    def __init__(self, array):
        self.array = array
        self.shape = array.shape
        self.dtype = array.dtype
        self.reads = []

    def __getitem__(self, rows):
        assert isinstance(rows, slice) and rows.step is None
        self.reads.append((rows.start, rows.stop))
        return np.array(self.array[rows])


def test_coherence_equals_the_pairwise_definition():
    spectra = partly_coherent(7, seed=1)
    expected = pairwise_coherence(spectra)
    assert expected.min() < 0.2 and 0.8 < expected.max() < 1     # a telling mixture
    np.testing.assert_allclose(vexlume.coherence(spectra, GRID), expected, rtol=1e-12)
    power = np.mean(np.abs(spectra) ** 2, axis=0)
    assert vexlume.mean_coherence(spectra, GRID) == pytest.approx(
        np.sum(expected * power) / np.sum(power), rel=1e-12)


@pytest.mark.parametrize("realisations", [2, 1000])
def test_identical_realisations_are_fully_coherent(realisations):
    field = vexlume.pulse(GRID, fwhm=200e-15, photons=1e5, chirp=1e-26)
    spectra = np.tile(field, (realisations, 1))
    np.testing.assert_allclose(vexlume.coherence(spectra, GRID.w), 1.0, rtol=1e-12)
    assert vexlume.mean_coherence(spectra, GRID) == pytest.approx(1.0, rel=1e-12)


def test_independent_random_phases_stay_at_the_statistical_floor():
    # For N unit phasors of random phase, |S|^2/N is close to exponential with mean 1, so
    # (N - 1)|g12| = ||S|^2/N - 1| has mean 2/e and a spread of about 0.6 per point.
    realisations, points = 400, 4096
    rng = np.random.default_rng(11)
    spectra = np.exp(2j * np.pi * rng.random((realisations, points)))
    w = np.linspace(1.1e15, 1.3e15, points)
    scaled = vexlume.coherence(spectra, w) * (realisations - 1)
    assert scaled.mean() == pytest.approx(2 / math.e, abs=0.1)      # ±0.1: > 10 sigma
    assert scaled.max() < 15                                        # exp(-15) * 4096 ≈ 1e-3
    assert vexlume.mean_coherence(spectra, w) < 1.5 / realisations


@pytest.mark.parametrize("jitter", [0.0, 0.4e-15])
def test_vacuum_and_timing_jitter_lower_coherence_as_their_closed_forms(jitter):
    # Coherent pulses with half a photon of vacuum per mode (not subtracted): with n
    # photons per mode |g12| = n / (n + 1/2). A Gaussian delay of rms `jitter` per pulse
    # multiplies it by |<exp(-iω(τ_i - τ_j))>| = exp(-(jitter·ω)²).
    realisations = 4000
    grid = Grid.from_wavelength(1550e-9, 256, time_window=5e-12)
    field = vexlume.pulse(grid, "gaussian", fwhm=100e-15, photons=2000)
    vacuum = vexlume.HBAR * grid.w / (2 * grid.dw)
    rng = np.random.default_rng(8)
    delays = rng.normal(0, jitter, (realisations, 1))
    spectra = field * np.exp(-1j * grid.w * delays) \
        + np.sqrt(vacuum) * np.exp(2j * np.pi * rng.random((realisations, grid.points)))
    photons_per_mode = np.abs(field) ** 2 / (2 * vacuum)
    expected = photons_per_mode / (photons_per_mode + 0.5) * np.exp(-(jitter * grid.w) ** 2)
    # Statistical error of the estimate: about sqrt(2 g (1 - g) / N) per point.
    tolerance = 6 * np.sqrt(2 * expected * (1 - expected) / realisations) + 1e-3
    lit = photons_per_mode > 0.05
    assert lit.sum() > 50 and expected[lit].min() < 0.3 and expected[lit].max() > 0.75
    assert (np.abs(vexlume.coherence(spectra, grid) - expected) <= tolerance)[lit].all()


def test_streamed_and_in_memory_results_are_equal(tmp_path, monkeypatch):
    spectra = partly_coherent(301, seed=2)
    in_memory = vexlume.coherence(spectra, GRID)

    path = tmp_path / "spectra.c128"
    spectra.tofile(path)
    mapped = np.memmap(path, dtype=np.complex128, mode="r", shape=spectra.shape)
    np.testing.assert_array_equal(vexlume.coherence(mapped, GRID), in_memory)

    # In blocks of 17 rows: each row read once, in order, never the whole ensemble.
    monkeypatch.setattr("vexlume._coherence._BLOCK_BYTES", 17 * 16 * GRID.points)
    source = RowSource(spectra)
    np.testing.assert_allclose(vexlume.coherence(source, GRID), in_memory, rtol=1e-12)
    starts, stops = zip(*source.reads)
    assert starts[0] == 0 and stops[-1] == 301 and list(starts[1:]) == list(stops[:-1])
    assert max(stop - start for start, stop in source.reads) == 17
    assert vexlume.mean_coherence(source, GRID) == pytest.approx(
        vexlume.mean_coherence(spectra, GRID), rel=1e-12)


def test_sums_of_parts_merge_into_the_bits_of_the_whole():
    spectra = partly_coherent(700, seed=3)
    whole = CoherenceSums.of(spectra)
    cuts = ((0, 1), (1, 300), (300, 513), (513, 700))
    parts = [CoherenceSums.of(spectra[a:b], first_row=a) for a, b in cuts]
    merged = parts[2] + parts[0] + parts[3] + parts[1]          # any order
    assert merged.count == 700 and parts[0].count == 1
    for attribute in ("column_sum", "power_sum"):
        np.testing.assert_array_equal(getattr(merged, attribute), getattr(whole, attribute))
    np.testing.assert_array_equal(merged.coherence(), vexlume.coherence(spectra, GRID))
    assert merged.mean_coherence() == vexlume.mean_coherence(spectra, GRID)
    np.testing.assert_allclose(merged.mean_spectrum(), np.mean(np.abs(spectra) ** 2, axis=0))
    # Merging makes new sums and leaves its parts alone; sums cross process boundaries.
    assert parts[0].count == 1
    copy = pickle.loads(pickle.dumps(parts[1]))
    np.testing.assert_array_equal((parts[0] + copy).power_sum, (parts[0] + parts[1]).power_sum)
    added = CoherenceSums(GRID.points)
    added.add(spectra[:50])
    added.add(spectra[50:])                                        # follows the rows so far
    np.testing.assert_array_equal(added.column_sum, whole.column_sum)
    # Parts numbered alike are still added, as rows following the others.
    unnumbered = CoherenceSums.of(spectra[300:]) + CoherenceSums.of(spectra[:300])
    assert unnumbered.count == 700
    np.testing.assert_allclose(unnumbered.coherence(), whole.coherence(), rtol=1e-12)
    rebuilt = CoherenceSums.from_sums(spectra.sum(axis=0),
                                      (np.abs(spectra) ** 2).sum(axis=0), 700)
    np.testing.assert_allclose(rebuilt.coherence(), whole.coherence(), rtol=1e-12)
    assert (rebuilt + whole).count == 1400


def test_coherence_takes_sums_in_place_of_the_spectra():
    spectra = partly_coherent(50, seed=7)
    sums = CoherenceSums.of(spectra)
    np.testing.assert_array_equal(vexlume.coherence(sums, GRID), vexlume.coherence(spectra, GRID))
    assert vexlume.mean_coherence(sums, GRID) == vexlume.mean_coherence(spectra, GRID)
    with pytest.raises(VexlumeValueError, match="the sums have 64 points but w has 32"):
        vexlume.coherence(sums, Grid.from_wavelength(1550e-9, 32, time_window=5e-12))
    with pytest.raises(VexlumeValueError, match="at least 2 realisations, got 1"):
        vexlume.coherence(CoherenceSums.of(spectra[:1]), GRID)


def impossible_sums():
    """Sums no ensemble has: |g12| would come out 24.75, or they are not numbers."""
    column, power = np.full(64, 10.0 + 0j), np.full(64, 1.0)
    nan_column = column.copy()
    nan_column[5] = np.nan
    infinite_power = power.copy()
    infinite_power[3] = np.inf
    return [
        (column, power, 5, "point 0, |column_sum| = 10 exceeds sqrt"),
        (nan_column, power * 100, 5, r"column_sum must be finite, but has \(nan\+0j\) at point 5"),
        (column, infinite_power, 5, "power_sum must be finite, but has inf at point 3"),
        (column, power, 0, "cannot come from 0 realisations"),
    ]


@pytest.mark.parametrize("column, power, count, message", impossible_sums(),
                         ids=["beyond Cauchy-Schwarz", "nan", "infinite", "no rows"])
def test_sums_no_ensemble_has_are_refused(column, power, count, message):
    with pytest.raises(VexlumeValueError, match=message):
        CoherenceSums.from_sums(column, power, count)


def test_sums_of_equal_rows_sit_on_the_bound_and_are_accepted():
    field = partly_coherent(1, seed=9)[0] * 3.7
    sums = CoherenceSums.from_sums(field * 1001, np.abs(field) ** 2 * 1001, 1001)
    np.testing.assert_allclose(sums.coherence(), 1.0, rtol=1e-12)


def test_dark_points_are_nan_and_carry_no_weight():
    spectra = partly_coherent(20, seed=4)
    spectra[:, :5] = 0
    values = vexlume.coherence(spectra, GRID)
    assert np.isnan(values[:5]).all() and np.isfinite(values[5:]).all()
    lit = spectra[:, 5:]
    power = np.mean(np.abs(lit) ** 2, axis=0)
    assert vexlume.mean_coherence(spectra, GRID) == pytest.approx(
        np.sum(values[5:] * power) / np.sum(power), rel=1e-12)


@pytest.mark.parametrize("dtype", [np.complex64, np.float32, np.float64, np.int16])
def test_any_safely_converting_dtype_is_accepted(dtype):
    spectra = np.random.default_rng(5).integers(-100, 100, size=(30, GRID.points))
    if np.dtype(dtype).kind == "c":
        spectra = spectra + 1j * spectra[::-1]
    typed = spectra.astype(dtype)
    np.testing.assert_allclose(vexlume.coherence(typed, GRID),
                               vexlume.coherence(typed.astype(np.complex128), GRID), rtol=1e-12)


def nan_in_a_late_block():
    spectra = partly_coherent(200, seed=6)
    spectra[173, 9] = np.nan
    return spectra


@pytest.mark.parametrize("spectra, w, error, message", [
    (np.ones((1, 64), complex), GRID, VexlumeValueError, "at least 2 realisations, got 1"),
    (np.ones(64, complex), GRID, VexlumeValueError, "one realisation per row"),
    (np.ones((3, 32), complex), GRID, VexlumeValueError,
     "spectra has 32 points per realisation but w has 64"),
    (np.ones((3, 64), bool), GRID, VexlumeTypeError, "boolean"),
    (np.ones((3, 64), np.longdouble), GRID, VexlumeTypeError, "without losing precision"),
    (np.ones((3, 64), complex), np.linspace(-1, 1, 64), VexlumeValueError,
     "includes or crosses zero"),
    (nan_in_a_late_block(), GRID, VexlumeValueError,
     r"spectra must be finite, but has \(nan\+0j\) at realisation 173, point 9"),
    (np.full((3, 64), 1e200, complex), GRID, VexlumeValueError, "overflow"),
])
def test_bad_input_is_refused_with_the_reason(spectra, w, error, message, monkeypatch):
    monkeypatch.setattr("vexlume._coherence._BLOCK_BYTES", 50 * 16 * GRID.points)
    with pytest.raises(error, match=message):
        vexlume.coherence(spectra, w)
    with pytest.raises(error, match=message):
        vexlume.mean_coherence(RowSource(spectra) if spectra.ndim == 2 else spectra, w)


def test_a_non_finite_value_leaves_the_blocks_before_it(monkeypatch):
    monkeypatch.setattr("vexlume._coherence._BLOCK_BYTES", 50 * 16 * GRID.points)
    spectra = nan_in_a_late_block()                        # row 173: in the 4th block
    sums = CoherenceSums(GRID.points)
    with pytest.raises(VexlumeValueError, match="realisation 173, point 9"):
        sums.add(spectra)
    assert sums.count == 150
    np.testing.assert_array_equal(sums.column_sum, CoherenceSums.of(spectra[:150]).column_sum)


def test_sums_refuse_what_does_not_fit_together():
    sums = CoherenceSums(GRID.points)
    with pytest.raises(VexlumeValueError, match="at least 2 realisations, got 0"):
        sums.coherence()
    with pytest.raises(VexlumeValueError, match="spectra have 8 points per realisation"):
        sums.add(np.ones((2, 8)))
    with pytest.raises(VexlumeValueError, match="cannot merge sums over 64 and 8 points"):
        sums.merge(CoherenceSums(8))
    with pytest.raises(TypeError):
        sums + np.ones(64)
    with pytest.raises(VexlumeValueError, match="every realisation is zero"):
        CoherenceSums.of(np.zeros((3, 64))).mean_coherence()
    with pytest.raises(VexlumeValueError, match="1-D of one length"):
        CoherenceSums.from_sums(np.ones(64), np.ones(63), 3)
    with pytest.raises(VexlumeValueError, match="must not be negative"):
        CoherenceSums.from_sums(np.ones(64), -np.ones(64), 3)
