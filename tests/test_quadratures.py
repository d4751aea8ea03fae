"""Noise spectra, homodyne detection and squeezed modes against closed forms and a
linearised model written here: coherent light, Kerr squeezing, classical excess noise."""

import math

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeTypeError, VexlumeValueError

HBAR = vexlume.HBAR


def photon_scale(grid):
    return np.sqrt(grid.dw / (HBAR * np.abs(grid.w)))


def coherent(grid, photons, realisations, seed, vacuum, shape="gaussian", fwhm=400e-15):
    field = vexlume.pulse(grid, shape, fwhm=fwhm, photons=photons)
    spectra = vexlume.coherent_ensemble(field, grid, realisations, seed=seed, vacuum=vacuum,
                                        progress=False)
    return field, spectra


def z_scores(value, expected, error):
    return (value - expected) / error


def assert_within(value, expected, error, sigmas=5.0, slack=0.0):
    """Every value within `sigmas` standard errors (plus a model `slack`) of `expected`."""
    value, expected, error = np.broadcast_arrays(value, expected, error)
    assert np.all(np.isfinite(value)) and np.all(error > 0)
    worst = np.max(np.abs(value - expected) - slack * np.abs(expected) - sigmas * error)
    assert worst <= 0, (value, expected, error)


@pytest.fixture(scope="module")
def grid():
    return vexlume.Grid.from_wavelength(1550e-9, 64, time_window=4e-12)


# --- coherent light -------------------------------------------------------------------------

@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
@pytest.mark.parametrize("photons,seed", [(30.0, 11), (1e4, 12), (1e7, 13)])
def test_coherent_light_is_at_the_quantum_reference(grid, vacuum, photons, seed):
    field, spectra = coherent(grid, photons, 8000, seed, vacuum)
    result = vexlume.noise_spectrum(spectra, grid, vacuum=vacuum)
    lit = np.isfinite(result.fano)
    assert lit.sum() >= 8 and result.vacuum == vacuum and result.realisations == 8000
    expected_photons = np.abs(field * photon_scale(grid)) ** 2
    assert_within(result.photons[lit], expected_photons[lit], result.photons_se[lit])
    assert_within(result.fano[lit], 1.0, result.fano_se[lit])
    # the errors are honest: bins are independent, so z² averages to about 1 (the Fano
    # factor's only where the photon number is well resolved: near 5 standard errors the
    # ratio is far from normal)
    resolved = lit & (result.photons > 20 * result.photons_se)
    for values, errors in ((result.fano[resolved], result.fano_se[resolved]),
                           (result.amplitude, result.amplitude_se),
                           (result.phase, result.phase_se)):
        assert_within(values, 1.0, errors)
        assert 0.3 < np.mean(z_scores(values, 1.0, errors) ** 2) < 2.0
    bright = lit & (result.photons > 1)
    assert_within(result.rin[bright], result.rin_limit[bright], result.rin_se[bright])

    for lo in (field, np.random.default_rng(seed).normal(size=(grid.points, 2)) @ [1, 1j]):
        curve = vexlume.homodyne(spectra, grid, lo)
        assert curve.phases.shape == (180,) and curve.phases[0] == 0 and curve.phases[-1] < np.pi
        assert_within(curve.variance, 1.0, curve.variance_se)
        assert abs(curve.squeezing_db) < 5 * 10 / math.log(10) * curve.minimum_se

    modes = vexlume.squeezing_modes(spectra, grid, modes=3)
    assert_within(modes.variance, 1.0, modes.variance_se)


def test_coherent_light_shows_no_squeezing_beyond_its_error_though_the_sample_eigenvalues_do():
    grid = vexlume.Grid.from_wavelength(1550e-9, 128, time_window=8e-12)
    field, spectra = coherent(grid, 1e6, 3000, 21, "gaussian", fwhm=150e-15)
    result = vexlume.squeezing_modes(spectra, grid, modes=4)
    bins = result.band.size
    assert bins >= 20
    # the finding half's smallest eigenvalue sits near (1 − sqrt(2B/n))², spurious squeezing
    assert result.found[0] < 1 - 0.5 * math.sqrt(2 * bins / 1500)
    assert np.all(np.diff(result.found) >= 0)
    assert np.all(result.variance > 1 - 5 * result.variance_se)


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_below_one_photon_per_bin_the_fano_factor_stays_one(grid, vacuum):
    field, spectra = coherent(grid, 2.0, 100_000, 31, vacuum)
    result = vexlume.noise_spectrum(spectra, grid, vacuum=vacuum)
    faint = np.isfinite(result.fano) & (result.photons > 0.02)
    assert faint.sum() >= 5 and result.photons.max() < 0.5
    assert_within(result.fano[faint], 1.0, result.fano_se[faint])
    # the symmetrically ordered figure is off by κ/(4⟨n⟩), and so is the wrong vacuum kind
    if vacuum == "gaussian":
        symmetric = result.fano + 1 / (4 * result.photons)
        assert np.all(np.abs(symmetric[faint] - 1) > 5 * result.fano_se[faint])
    wrong = vexlume.noise_spectrum(spectra, grid,
                                   vacuum="gaussian" if vacuum == "phase" else "phase")
    assert np.all(np.abs(wrong.fano[faint] - 1) > 5 * wrong.fano_se[faint])


# --- Kerr squeezing, against a linearised model -------------------------------------------

def kerr(spectra, mean_trace, peak_phase):
    """Self-phase modulation in the time domain, the nonlinear phase Φ_t = γ|x_t|² with
    γ set so that the mean pulse's peak gets `peak_phase`."""
    trace = np.fft.ifft(spectra, axis=-1)
    gamma = peak_phase / np.max(np.abs(mean_trace) ** 2)
    return np.fft.fft(trace * np.exp(1j * gamma * np.abs(trace) ** 2), axis=-1), gamma


def linearised_covariance(field, grid, gamma):
    """The output quadrature covariance (photon-normalised, relative to vacuum: identity
    in, so vacuum is 1) of SPM linearised about the noiseless pulse, built from the
    action of the map on every input quadrature."""
    points = grid.points
    scale = photon_scale(grid)
    mean_trace = np.fft.ifft(field)
    rotation = np.exp(1j * gamma * np.abs(mean_trace) ** 2)
    # unit input quadratures of the photon-normalised field, one per row
    inputs = np.concatenate([np.eye(points), 1j * np.eye(points)]) / scale
    delta = np.fft.ifft(inputs, axis=-1)
    response = rotation * (delta + 1j * gamma * mean_trace
                           * (np.conj(mean_trace) * delta + mean_trace * np.conj(delta)))
    out = np.fft.fft(response, axis=-1) * scale            # (2P inputs, P outputs)
    jacobian = np.concatenate([out.real, out.imag], axis=1).T   # (2P out, 2P in)
    return jacobian @ jacobian.T                          # input vacuum: identity


def quadrature_variance(covariance, points, lo):
    vector = np.concatenate([lo.real, lo.imag]) / np.linalg.norm(lo)
    return float(vector @ covariance @ vector)


@pytest.fixture(scope="module", params=[0.5, 1.0], ids=["phi0.5", "phi1"])
def kerr_ensemble(request):
    grid = vexlume.Grid.from_wavelength(1550e-9, 64, time_window=4e-12)
    field = vexlume.pulse(grid, "gaussian", fwhm=400e-15, photons=1e9)
    spectra = vexlume.coherent_ensemble(field, grid, 16_000, seed=41, vacuum="gaussian",
                                        progress=False)
    mean_trace = np.fft.ifft(field)
    squeezed, gamma = kerr(spectra, mean_trace, request.param)
    mean, _ = kerr(field, mean_trace, request.param)
    phase = gamma * np.abs(mean_trace) ** 2
    return dict(grid=grid, field=field, spectra=squeezed, mean=mean, gamma=gamma,
                phase=phase, weights=np.abs(mean_trace) ** 2 / np.sum(np.abs(mean_trace) ** 2),
                peak=request.param)


def test_kerr_squeezing_with_the_pulse_as_local_oscillator(kerr_ensemble):
    k = kerr_ensemble
    curve = vexlume.homodyne(k["spectra"], k["grid"], k["mean"])
    average = np.sum(k["weights"] * k["phase"])
    square = np.sum(k["weights"] * k["phase"] ** 2)
    closed = np.linalg.eigvalsh([[1, 2 * average], [2 * average, 1 + 4 * square]])
    assert_within([curve.minimum, curve.maximum], closed, [curve.minimum_se, curve.maximum_se],
                  slack=0.01)
    assert curve.squeezing_db < -2 and curve.antisqueezing_db > 2
    # the whole curve follows the linearised model of every quadrature
    covariance = linearised_covariance(k["field"], k["grid"], k["gamma"])
    scale = photon_scale(k["grid"])
    model = [quadrature_variance(covariance, k["grid"].points,
                                 np.exp(1j * theta) * k["mean"] * scale)
             for theta in curve.phases]
    assert_within(curve.variance, model, curve.variance_se, slack=0.01)
    assert curve.variance[np.argmin(np.abs(curve.phases - curve.best_phase))] == pytest.approx(
        curve.minimum, rel=0.02)


def test_kerr_squeezing_modes_beat_the_pulse_mode_but_not_the_best_time_slot(kerr_ensemble):
    k = kerr_ensemble
    modes = vexlume.squeezing_modes(k["spectra"], k["grid"], modes=3)
    curve = vexlume.homodyne(k["spectra"], k["grid"], k["mean"])
    phi = k["peak"]
    best_slot = 1 + 2 * phi**2 - 2 * phi * math.sqrt(1 + phi**2)
    assert modes.variance[0] < curve.minimum + 5 * curve.minimum_se
    assert modes.variance[0] > best_slot - 5 * modes.variance_se[0]
    assert np.all(modes.db == pytest.approx(10 * np.log10(modes.variance)))
    # each mode is unit-norm once photon-normalised, zero outside the band, and θ = 0 is
    # its squeezed quadrature: measured on the held-out (odd) rows it gives `variance`
    scale = photon_scale(k["grid"])
    assert np.allclose(np.linalg.norm(modes.modes * scale, axis=1), 1)
    outside = np.setdiff1d(np.arange(k["grid"].points), modes.band)
    assert np.all(modes.modes[:, outside] == 0)
    for j in range(3):
        held_out = vexlume.homodyne(k["spectra"][1::2], k["grid"], modes.modes[j], phases=[0.0])
        assert held_out.variance[0] == pytest.approx(modes.variance[j], rel=1e-9)


def test_kerr_light_per_bin_follows_the_linearised_model(kerr_ensemble):
    k = kerr_ensemble
    result = vexlume.noise_spectrum(k["spectra"], k["grid"], vacuum="gaussian")
    covariance = linearised_covariance(k["field"], k["grid"], k["gamma"])
    points = k["grid"].points
    bright = np.flatnonzero(result.photons > 1e5)
    assert bright.size >= 8
    amplitude, phase = [], []
    for bin_ in bright:
        unit = np.zeros(points, complex)
        unit[bin_] = np.exp(1j * np.angle(k["mean"][bin_]))
        amplitude.append(quadrature_variance(covariance, points, unit))
        phase.append(quadrature_variance(covariance, points, 1j * unit))
    assert_within(result.amplitude[bright], amplitude, result.amplitude_se[bright], slack=0.01)
    assert_within(result.phase[bright], phase, result.phase_se[bright], slack=0.01)
    # bright bins: Var n = 4⟨n⟩·Var(X_amplitude), so the Fano factor is the amplitude noise
    assert_within(result.fano[bright], amplitude, result.fano_se[bright], slack=0.01)
    # not Poissonian: SPM keeps the photon number of a time slot, not of a bin
    if k["peak"] == 1.0:
        assert np.max(np.abs(result.fano[bright] - 1) / result.fano_se[bright]) > 10


# --- classical excess noise ---------------------------------------------------------------

@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
@pytest.mark.parametrize("given", [False, True], ids=["estimated", "given"])
def test_a_random_pulse_amplitude_shows_as_its_closed_form(grid, vacuum, given):
    field, spectra = coherent(grid, 1e4, 20_000, 51, vacuum)
    noise = 0.02
    factor = 1 + noise * np.random.default_rng(52).standard_normal((20_000, 1))
    spectra += field * (factor - 1)
    mean_field = field if given else None
    result = vexlume.noise_spectrum(spectra, grid, vacuum=vacuum, mean_field=mean_field)
    level = np.abs(field * photon_scale(grid)) ** 2
    lit = np.isfinite(result.fano)
    fano = 1 + level * (4 * noise**2 + 2 * noise**4) / (1 + noise**2)
    assert_within(result.fano[lit], fano[lit], result.fano_se[lit])
    assert_within(result.amplitude, 1 + 4 * level * noise**2, result.amplitude_se)
    assert_within(result.phase, 1.0, result.phase_se)

    curve = vexlume.homodyne(spectra, grid, field, mean_field=mean_field)
    total = vexlume.photons(field, grid)
    assert_within(curve.variance, 1 + 4 * total * noise**2 * np.cos(curve.phases) ** 2,
                  curve.variance_se)
    assert curve.best_phase == pytest.approx(np.pi / 2, abs=0.05)


# --- parts, stores, Dask and grids --------------------------------------------------------

@pytest.fixture(scope="module")
def small(grid):
    field, spectra = coherent(grid, 1e5, 5000, 61, "gaussian")
    return field, spectra


def figures(result):
    if isinstance(result, vexlume.NoiseSpectrum):
        return [result.photons, result.fano, result.fano_se, result.amplitude,
                result.amplitude_se, result.phase, result.phase_se, result.rin]
    if isinstance(result, vexlume.Homodyne):
        return [result.variance, result.variance_se, np.array([result.minimum, result.maximum])]
    return [result.variance, result.variance_se, result.found, result.modes]


def assert_same_bits(left, right):
    for a, b in zip(figures(left), figures(right), strict=True):
        assert np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("cut", [1, 2345, 4096])
def test_two_halves_merged_equal_the_whole(grid, small, cut):
    field, spectra = small
    for function, extra in ((vexlume.noise_spectrum, {}), (vexlume.homodyne, {"lo": field})):
        whole = function(spectra, grid, mean_field=field, **extra)
        first = function(spectra[:cut], grid, mean_field=field, **extra)
        second = function(spectra[cut:], grid, mean_field=field, first_row=cut, **extra)
        assert_same_bits(first.merge(second), whole)
        # estimated means and rows numbered from 0 in both parts: equal up to rounding
        if cut == 1:
            continue
        estimated = function(spectra, grid, **extra)
        merged = function(spectra[:cut], grid, **extra).merge(
            function(spectra[cut:], grid, **extra))
        for a, b in zip(figures(merged), figures(estimated)):
            np.testing.assert_allclose(a, b, rtol=1e-9, atol=1e-12)


def test_merge_refuses_parts_of_different_kinds(grid, small):
    field, spectra = small
    base = vexlume.noise_spectrum(spectra[:100], grid)
    with pytest.raises(VexlumeValueError, match="vacuum"):
        base.merge(vexlume.noise_spectrum(spectra[100:200], grid, vacuum="gaussian"))
    with pytest.raises(VexlumeValueError, match="mean_field"):
        base.merge(vexlume.noise_spectrum(spectra[100:200], grid, mean_field=field))
    with pytest.raises(VexlumeTypeError, match="NoiseSpectrum"):
        base.merge(vexlume.homodyne(spectra[:100], grid, field))


def run_all(spectra, grid, field, module=vexlume):
    return [module.noise_spectrum(spectra, grid, vacuum="gaussian"),
            module.homodyne(spectra, grid, field),
            module.squeezing_modes(spectra, grid, modes=2)]


@pytest.fixture(scope="module")
def in_memory(grid, small):
    field, spectra = small
    return run_all(spectra, grid, field)


@pytest.mark.parametrize("store", ["memmap", "zarr", "h5py", "strided"])
def test_stores_give_the_bits_of_the_array(grid, small, in_memory, store, tmp_path):
    field, spectra = small
    if store == "memmap":
        source = np.lib.format.open_memmap(tmp_path / "s.npy", "w+", np.complex128, spectra.shape)
        source[:] = spectra
    elif store == "zarr":
        zarr = pytest.importorskip("zarr")
        source = zarr.create_array(tmp_path / "s.zarr", shape=spectra.shape,
                                   chunks=(700, grid.points), dtype=np.complex128)
        source[:] = spectra
    elif store == "h5py":
        h5py = pytest.importorskip("h5py")
        source = h5py.File(tmp_path / "s.h5", "w").create_dataset("s", data=spectra,
                                                                    chunks=(300, grid.points))
    else:
        padded = np.zeros((spectra.shape[0], 2 * grid.points), complex)
        padded[:, ::2] = spectra
        source = padded[:, ::2]
    for got, expected in zip(run_all(source, grid, field), in_memory):
        assert_same_bits(got, expected)


@pytest.mark.parametrize("chunks", [5000, 1024, 700, 333])
def test_dask_gives_the_bits_of_the_array_for_any_chunking(grid, small, in_memory, chunks):
    da = pytest.importorskip("dask.array")
    import vexlume.dask

    field, spectra = small
    array = da.from_array(spectra, chunks=(chunks, -1))
    for got, expected in zip(run_all(array, grid, field, vexlume.dask), in_memory):
        assert_same_bits(got, expected)
    with pytest.raises(VexlumeTypeError, match="vexlume.dask"):
        vexlume.noise_spectrum(array, grid)


# any factor that keeps the grid within optical angular frequencies (1e13 to 1e17 rad/s)
@pytest.mark.parametrize("factor", [1 / (2 * np.pi), 0.05, 7.25])
def test_a_scaled_grid_gives_the_same_figures(grid, small, in_memory, factor):
    field, spectra = small
    for got, expected in zip(run_all(spectra, grid.w * factor, field), in_memory):
        for a, b in zip(figures(got), figures(expected)):
            np.testing.assert_allclose(a, b, rtol=1e-10, atol=1e-13)


def test_results_carry_their_conventions(grid, small):
    field, spectra = small
    result = vexlume.noise_spectrum(spectra, grid, vacuum="gaussian")
    np.testing.assert_allclose(result.wavelength, grid.wavelength)
    np.testing.assert_allclose(result.mean_field, field, atol=1e-3 * np.abs(field).max())
    assert not result.mean_field_given and "gaussian" in repr(result)
    curve = vexlume.homodyne(spectra, grid, field, phases=[0.0, np.pi / 2])
    assert curve.phases.tolist() == [0.0, np.pi / 2]
    assert curve.photons == pytest.approx(1e5, rel=0.01)
    assert "dB" in repr(curve) and "dB" in repr(vexlume.squeezing_modes(spectra, grid))


# --- bad input ----------------------------------------------------------------------------

BAD_CALLS = [
    ("w of the wrong length", lambda s, g, f: vexlume.noise_spectrum(s, g.w[:-1]),
     VexlumeValueError, "spectra has 64 points per realisation but w has 63"),
    ("w not uniform", lambda s, g, f: vexlume.homodyne(s, g.w ** 1.01, f),
     VexlumeValueError, "w must be uniform"),
    ("lo of the wrong length", lambda s, g, f: vexlume.homodyne(s, g, f[:-1]),
     VexlumeValueError, "lo has 63 points per spectrum but w has 64"),
    ("lo all zero", lambda s, g, f: vexlume.homodyne(s, g, 0 * f),
     VexlumeValueError, "lo is zero at every grid point"),
    ("lo not finite", lambda s, g, f: vexlume.homodyne(s, g, np.where(f == f.max(), np.inf, f)),
     VexlumeValueError, "lo must be finite"),
    ("band without bins", lambda s, g, f: vexlume.squeezing_modes(s, g, band=(1.0, 2.0)),
     VexlumeValueError, r"band \(1.0, 2.0\) holds no bin of w"),
    ("band reversed", lambda s, g, f: vexlume.squeezing_modes(s, g, band=(g.w[9], g.w[3])),
     VexlumeValueError, "band must be a finite pair"),
    ("band not a pair", lambda s, g, f: vexlume.squeezing_modes(s, g, band=g.w[3]),
     VexlumeTypeError, "band must be None or a pair"),
    ("band too wide for N", lambda s, g, f: vexlume.squeezing_modes(s[:100], g,
                                                                    band=(g.w[0], g.w[-1])),
     VexlumeValueError, "band holds 64 bins"),
    ("modes", lambda s, g, f: vexlume.squeezing_modes(s, g, modes=0),
     VexlumeValueError, "modes must be between 1 and"),
    ("vacuum", lambda s, g, f: vexlume.noise_spectrum(s, g, vacuum="squeezed"),
     VexlumeValueError, "vacuum must be one of"),
    ("phases", lambda s, g, f: vexlume.homodyne(s, g, f, phases=[[0.0]]),
     VexlumeValueError, "phases must be one or more angles"),
    ("mean_field", lambda s, g, f: vexlume.noise_spectrum(s, g, mean_field=f[:5]),
     VexlumeValueError, "mean_field has 5 points"),
    ("one realisation", lambda s, g, f: vexlume.noise_spectrum(s[:1], g),
     VexlumeValueError, "at least 2 realisations"),
    ("spectra of strings", lambda s, g, f: vexlume.noise_spectrum(s.astype(str), g),
     VexlumeTypeError, "spectra"),
    ("first_row", lambda s, g, f: vexlume.noise_spectrum(s, g, first_row=-1),
     VexlumeValueError, "first_row must be a non-negative integer"),
]


@pytest.mark.parametrize("call,error,message", [case[1:] for case in BAD_CALLS],
                         ids=[case[0] for case in BAD_CALLS])
def test_bad_input_names_the_argument(grid, small, call, error, message):
    field, spectra = small
    with pytest.raises(error, match=message):
        call(spectra[:400], grid, field)


@pytest.mark.parametrize("function", ["noise_spectrum", "homodyne", "squeezing_modes"])
def test_a_non_finite_value_is_named_by_realisation_and_point(grid, small, function):
    field, spectra = small
    broken = spectra[:3000].copy()
    broken[2100, 30] = np.nan
    extra = {"lo": field} if function == "homodyne" else {}
    with pytest.raises(VexlumeValueError, match="realisation 2100, point 30"):
        getattr(vexlume, function)(broken, grid, **extra)


# --- plots --------------------------------------------------------------------------------

def test_the_figures_are_drawn(grid, small):
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    field, spectra = small
    try:
        figure = vexlume.noise_spectrum(spectra, grid).plot()
        assert len(figure.axes) == 2 and "wavelength" in figure.axes[1].get_xlabel()
        figure = vexlume.homodyne(spectra, grid, field).plot()
        assert "dB" in figure.axes[0].get_ylabel()
        modes = vexlume.squeezing_modes(spectra, grid, modes=2)
        figure = modes.plot()
        assert len(figure.axes[0].get_lines()) == 2
        assert "dB" in figure.axes[0].get_legend().get_texts()[0].get_text()
    finally:
        plt.close("all")


# --- examples -----------------------------------------------------------------------------

def test_docstring_examples_run_as_shown():
    import doctest

    import vexlume._quadratures as module

    result = doctest.testmod(module, extraglobs=dict(np=np, vexlume=vexlume))
    assert result.attempted > 0 and result.failed == 0


def test_kerr_example_prints_the_linearised_figures_beside_the_measured_ones(tmp_path):
    import pathlib
    import subprocess
    import sys

    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "kerr_squeezing.py"
    done = subprocess.run([sys.executable, str(script), "--realisations", "4000", str(tmp_path)],
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    for text in ("homodyne with the pulse", "linearised", "mode 0", "best single time slot"):
        assert text in done.stdout

