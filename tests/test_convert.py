"""Fields in the time domain to spectra and back: round trips, energy, both Fourier signs,
the sign of dispersion, and wavelength axes refused wherever a grid goes in."""

import math
import pathlib
import re

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeTypeError, VexlumeValueError

CARRIER = 2 * math.pi * vexlume.SPEED_OF_LIGHT / 1550e-9
FWHM = 100e-15
SECH_TAU = FWHM / (2 * math.acosh(math.sqrt(2)))
GAUSSIAN_T0 = FWHM / (2 * math.sqrt(math.log(2)))


def times(points, dt):
    return (np.arange(points) - points // 2) * dt


def random_fields(shape, seed):
    rng = np.random.default_rng(seed)
    return rng.normal(size=shape) + 1j * rng.normal(size=shape)


def propagate(field, dt, gdd, sign):
    """A propagation code's linear step through a medium of group-delay dispersion `gdd`
    (s², positive for normal dispersion), in the code's own convention: a field written
    with exp(sign·iωt) has the spectrum ∫E(t) exp(−sign·iΩt) dt, and the medium
    multiplies it by exp(−sign·i·gdd·Ω²/2)."""
    omega = 2 * np.pi * np.fft.fftfreq(field.shape[-1], dt)
    samples = np.fft.ifftshift(field)
    if sign == "-":
        out = np.fft.fft(np.fft.ifft(samples) * np.exp(0.5j * gdd * omega ** 2))
    else:
        out = np.fft.ifft(np.fft.fft(samples) * np.exp(-0.5j * gdd * omega ** 2))
    return np.fft.fftshift(out)


@pytest.mark.parametrize("points, rows, dt, sign", [
    (2048, None, 5e-15, "+"),
    (301, 3, 20e-15, "-"),
    (2, None, 1e-12, "+"),
    (64, 2, 3e-15, "-"),
], ids=["even", "odd rows, minus", "two points", "rows, minus"])
def test_round_trips_are_exact_to_rounding_and_keep_the_energy(points, rows, dt, sign):
    shape = (points,) if rows is None else (rows, points)
    fields = random_fields(shape, seed=points)
    spectra, grid = vexlume.from_time_domain(fields, dt, carrier=CARRIER, sign=sign)
    assert spectra.shape == fields.shape and spectra.dtype == np.complex128
    assert grid.points == points and grid.carrier == CARRIER
    # The grid's dt is `dt` to the rounding of its frequencies next to the carrier.
    assert abs(grid.dt / dt - 1) <= 4 * np.finfo(float).eps * CARRIER / grid.dw

    back, axis = vexlume.to_time_domain(spectra, grid, sign=sign)
    peak = np.abs(fields).max()
    assert np.abs(back - fields).max() <= 1e-13 * peak
    assert np.array_equal(axis, np.fft.fftshift(grid.t))
    assert axis[points // 2] == 0
    np.testing.assert_allclose(axis, times(points, dt), rtol=1e-10, atol=0)

    again, same_grid = vexlume.from_time_domain(back, dt, carrier=CARRIER, sign=sign)
    assert same_grid == grid
    assert np.abs(again - spectra).max() <= 1e-13 * np.abs(spectra).max()

    energy_spectral = np.sum(np.abs(spectra) ** 2, axis=-1) * grid.dw
    energy_temporal = np.sum(np.abs(fields) ** 2, axis=-1) * grid.dt
    np.testing.assert_allclose(energy_spectral, energy_temporal, rtol=1e-13)
    np.testing.assert_allclose(vexlume.energy(spectra, grid), energy_temporal, rtol=1e-13)


def test_one_pulse_in_either_convention_gives_the_same_spectra():
    # The same light: written with exp(−iωt) its envelope is the conjugate.
    fields = random_fields((2, 512), seed=7)
    plus, grid_plus = vexlume.from_time_domain(fields, 4e-15, carrier=CARRIER, sign="+")
    minus, grid_minus = vexlume.from_time_domain(fields.conj(), 4e-15, carrier=CARRIER,
                                                 sign="-")
    assert grid_plus == grid_minus
    assert np.array_equal(plus, minus)
    back_plus, _ = vexlume.to_time_domain(plus, grid_plus, sign="+")
    back_minus, _ = vexlume.to_time_domain(plus, grid_plus, sign="-")
    assert np.array_equal(back_minus, back_plus.conj())


def test_a_rows_result_is_each_rows_own():
    fields = random_fields((3, 128), seed=3)
    spectra, grid = vexlume.from_time_domain(fields, 10e-15, carrier=CARRIER)
    for row, field in zip(spectra, fields):
        alone, _ = vexlume.from_time_domain(field, 10e-15, carrier=CARRIER)
        assert np.array_equal(row, alone)


@pytest.mark.parametrize("sign", ["+", "-"])
def test_a_chirp_from_normal_dispersion_keeps_its_sign_in_either_convention(sign):
    # A 100 fs Gaussian through 10,000 fs² of normal dispersion (glass), propagated by
    # a code in its own convention, is vexlume's pulse with chirp = +1e-26 s²: red first.
    dt, points, gdd = 5e-15, 2048, 1e-26
    peak_power = 10.0
    start = np.sqrt(peak_power) * np.exp(-0.5 * (times(points, dt) / GAUSSIAN_T0) ** 2)
    chirped = propagate(start.astype(complex), dt, gdd, sign)
    spectra, grid = vexlume.from_time_domain(chirped, dt, carrier=CARRIER, sign=sign)

    energy = float(np.sum(np.abs(start) ** 2) * grid.dt)
    expected = vexlume.pulse(grid, "gaussian", fwhm=FWHM, energy=energy, chirp=gdd)
    assert np.abs(spectra - expected).max() <= 1e-11 * np.abs(expected).max()

    red = (grid.w < grid.carrier).astype(float)
    measurement = vexlume.measure(spectra, grid, [red, 1 - red], seed=5, gate=None)
    unfiltered, red_centre, blue_centre = measurement.centre[:, 0]
    assert abs(unfiltered) < 1e-16
    # Each half arrives at its mean group delay gdd·⟨Ω⟩: ±gdd/(T₀√π) ≈ ±94 fs, the red
    # half first (to the noise of the vacuum the masks let in).
    lead = gdd / (GAUSSIAN_T0 * math.sqrt(math.pi))
    assert red_centre == pytest.approx(-lead, rel=0.1)
    assert blue_centre == pytest.approx(lead, rel=0.1)


@pytest.mark.parametrize("points", [4096, 4095])
def test_a_sech2_pulse_from_its_field_in_watts_is_measured_where_and_as_large_as_it_was(points):
    dt, energy, delay = 5e-15, 2e-12, 1.2345e-12
    field = np.sqrt(energy / (2 * SECH_TAU)) / np.cosh((times(points, dt) - delay) / SECH_TAU)
    spectra, grid = vexlume.from_time_domain(field, dt, carrier=CARRIER)

    # vexlume's own sech² pulse, whose phase also holds the carrier's delay.
    expected = vexlume.pulse(grid, "sech2", fwhm=FWHM, energy=energy, delay=delay)
    expected *= np.exp(1j * grid.carrier * delay)
    assert np.abs(spectra - expected).max() <= 1e-10 * np.abs(expected).max()

    assert vexlume.photons(spectra, grid) == pytest.approx(
        vexlume.photons(expected, grid), rel=1e-12)
    assert vexlume.photons(spectra, grid) == pytest.approx(
        energy / (vexlume.HBAR * CARRIER), rel=1e-3)
    measurement = vexlume.measure(spectra, grid, seed=2, zero_point=False)
    assert measurement.energy[0, 0] == pytest.approx(energy, rel=1e-12)
    assert measurement.centre[0, 0] == pytest.approx(delay, abs=1e-15)
    assert vexlume.fwhm(spectra, grid) == pytest.approx(FWHM, rel=1e-9)


@pytest.mark.parametrize("call, error, words", [
    (lambda: vexlume.from_time_domain(np.ones(8), 1e-15, carrier=CARRIER, sign="−"),
     VexlumeValueError, "sign must be '+'"),
    (lambda: vexlume.from_time_domain(np.ones(8), 1e-15, carrier=CARRIER, sign=-1),
     VexlumeTypeError, "sign must be the string"),
    (lambda: vexlume.from_time_domain(np.ones(8), 0.0, carrier=CARRIER),
     VexlumeValueError, "dt must be positive"),
    (lambda: vexlume.from_time_domain(np.ones(8), 1e-15, carrier=-CARRIER),
     VexlumeValueError, "carrier must be positive"),
    (lambda: vexlume.from_time_domain(np.ones(8), 1e-15, carrier=True),
     VexlumeTypeError, "carrier must be a real number"),
    (lambda: vexlume.from_time_domain(np.ones(8), 1e-18, carrier=CARRIER),
     VexlumeValueError, "reaches below zero frequency"),
    (lambda: vexlume.from_time_domain(np.ones((2, 2, 8)), 1e-15, carrier=CARRIER),
     VexlumeValueError, "shape (2, 2, 8)"),
    (lambda: vexlume.from_time_domain(np.ones(1), 1e-15, carrier=CARRIER),
     VexlumeValueError, "at least 2 points"),
    (lambda: vexlume.from_time_domain(np.ones(8, bool), 1e-15, carrier=CARRIER),
     VexlumeTypeError, "boolean"),
    (lambda: vexlume.from_time_domain([[1, 2], [3, np.nan]], 1e-15, carrier=CARRIER),
     VexlumeValueError, "row 1, point 1"),
    (lambda: vexlume.to_time_domain(np.ones(7), vexlume.Grid.from_wavelength(
        1550e-9, 8, time_step=5e-15)), VexlumeValueError, "7 points per spectrum"),
    (lambda: vexlume.to_time_domain(np.ones(8), vexlume.Grid.from_wavelength(
        1550e-9, 8, time_step=5e-15), sign="minus"), VexlumeValueError, "sign must be '+'"),
], ids=["unicode minus", "number sign", "zero dt", "negative carrier", "boolean carrier",
        "grid through zero", "three dimensions", "one point", "boolean fields", "NaN",
        "points differ", "bad sign back"])
def test_bad_arguments_are_refused_with_what_is_wrong(call, error, words):
    with pytest.raises(error) as caught:
        call()
    assert words in str(caught.value)


WAVELENGTHS = np.linspace(1500e-9, 1600e-9, 64)
SPECTRA = np.ones((2, 64), complex)


def dask_call(name):
    def call(w):
        pytest.importorskip("dask")
        import vexlume.dask as dask
        if name == "measure":
            return dask.measure(SPECTRA, w, seed=1)
        return dask.coherent_ensemble(SPECTRA[0], w, 4, chunks=2, seed=1)
    return call


@pytest.mark.parametrize("call", [
    vexlume.Grid,
    vexlume.time_axis,
    lambda w: vexlume.measure(SPECTRA, w, seed=1),
    lambda w: vexlume.pulse(w, fwhm=1e-12, energy=1e-12),
    lambda w: vexlume.energy(SPECTRA, w),
    lambda w: vexlume.photons(SPECTRA, w),
    lambda w: vexlume.intensity(SPECTRA, w),
    lambda w: vexlume.fwhm(SPECTRA, w),
    lambda w: vexlume.coherence(SPECTRA, w),
    lambda w: vexlume.mean_coherence(SPECTRA, w),
    lambda w: vexlume.coherent_ensemble(SPECTRA[0], w, 2, seed=1),
    lambda w: vexlume.to_time_domain(SPECTRA, w),
    dask_call("measure"),
    dask_call("coherent_ensemble"),
], ids=["Grid", "time_axis", "measure", "pulse", "energy", "photons", "intensity", "fwhm",
        "coherence", "mean_coherence", "coherent_ensemble", "to_time_domain", "dask.measure",
        "dask.coherent_ensemble"])
@pytest.mark.parametrize("order", [1, -1], ids=["rising", "falling"])
def test_a_wavelength_axis_is_refused_by_every_function_that_takes_a_grid(call, order):
    with pytest.raises(VexlumeValueError, match="wavelength axis in metres") as caught:
        call(WAVELENGTHS[::order])
    message = str(caught.value)
    assert "Grid.from_wavelength" in message and "vacuum noise" in message


DOCS_PAGE = pathlib.Path(__file__).resolve().parents[1] / "docs" / "propagation_codes.md"


@pytest.mark.skipif(not DOCS_PAGE.exists(), reason="the docs are not in this tree")
def test_the_propagation_codes_page_runs_as_shown():
    # Its blocks run in order in one namespace and check their own claims with assert.
    blocks = re.findall(r"```python\n(.*?)```", DOCS_PAGE.read_text(encoding="utf-8"),
                        flags=re.DOTALL)
    assert len(blocks) >= 3
    namespace = {}
    for block in blocks:
        exec(compile(block, str(DOCS_PAGE), "exec"), namespace)
