"""vexlume.pulse and the figures of a field: closed forms, signs, and agreement with measure."""

import math

import numpy as np
import pytest

import vexlume
from vexlume import Grid, VexlumeTypeError, VexlumeValueError

FWHM = 100e-15
GAUSSIAN_T0 = FWHM / (2 * math.sqrt(math.log(2)))
SECH_TAU = FWHM / (2 * math.acosh(math.sqrt(2)))

# An odd and an even grid, with about 15 and 5 samples per FWHM.
GRIDS = {
    "fine": Grid.from_wavelength(1550e-9, 2048, time_window=14e-12),
    "coarse odd": Grid.from_frequency(375e12, 301, time_window=6e-12),
}


def in_time_order(grid, values):
    return np.fft.fftshift(grid.t), np.fft.fftshift(values)


def centre(field, grid):
    power = vexlume.intensity(field, grid)
    return float(np.sum(grid.t * power) / np.sum(power))


@pytest.mark.parametrize("grid", GRIDS.values(), ids=GRIDS.keys())
@pytest.mark.parametrize("shape, profile", [
    ("gaussian", lambda t: np.exp(-(t / GAUSSIAN_T0) ** 2)),
    ("sech2", lambda t: 1 / np.cosh(t / SECH_TAU) ** 2),
])
@pytest.mark.parametrize("delay", [0.0, 0.3e-12, -1.2345e-12])
def test_pulse_has_its_closed_form_intensity_and_fwhm(grid, shape, profile, delay):
    field = vexlume.pulse(grid, shape, fwhm=FWHM, energy=1e-12, delay=delay)
    power = vexlume.intensity(field, grid)
    # The sampled trace is the closed form, moved to t = +delay (the window wraps).
    shifted = (grid.t - delay + grid.time_window / 2) % grid.time_window - grid.time_window / 2
    expected = profile(shifted)
    np.testing.assert_allclose(power / power.max() * expected.max(), expected, atol=1e-5)
    assert vexlume.fwhm(field, grid) == pytest.approx(FWHM, rel=1e-5)
    assert centre(field, grid) == pytest.approx(delay, abs=1e-6 * FWHM)


@pytest.mark.parametrize("gdd_over_t0_squared", [0.5, -0.5, 2.0, -3.0])
def test_gaussian_chirp_broadens_as_the_closed_form(gdd_over_t0_squared):
    grid = Grid.from_wavelength(1030e-9, 4096, time_window=20e-12)
    chirp = gdd_over_t0_squared * GAUSSIAN_T0 ** 2
    field = vexlume.pulse(grid, "gaussian", fwhm=FWHM, photons=1e6, chirp=chirp)
    broadening = math.sqrt(1 + gdd_over_t0_squared ** 2)
    assert vexlume.fwhm(field, grid) == pytest.approx(FWHM * broadening, rel=1e-8)
    # A chirp changes only the phase: same spectrum, same photons.
    unchirped = vexlume.pulse(grid, "gaussian", fwhm=FWHM, photons=1e6)
    np.testing.assert_allclose(np.abs(field), np.abs(unchirped), rtol=1e-12,
                               atol=1e-12 * np.abs(unchirped).max())


@pytest.mark.parametrize("shape", ["gaussian", "sech2"])
@pytest.mark.parametrize("chirp", [2e-27, -2e-27])
def test_positive_chirp_puts_the_red_ahead(shape, chirp):
    grid = GRIDS["fine"]
    delay = 0.5e-12
    field = vexlume.pulse(grid, shape, fwhm=FWHM, energy=1e-12, delay=delay, chirp=chirp)
    red = centre(np.where(grid.w < grid.carrier, field, 0), grid)
    blue = centre(np.where(grid.w > grid.carrier, field, 0), grid)
    assert (red < delay < blue) == (chirp > 0)
    assert (blue < delay < red) == (chirp < 0)
    # The group delay of a narrow slice at detuning Ω is delay + chirp·Ω.
    detuning = 2e13
    band = np.exp(-((grid.w - grid.carrier - detuning) / 2e12) ** 2)
    assert centre(field * band, grid) == pytest.approx(delay + chirp * detuning, rel=1e-3)


@pytest.mark.parametrize("delay", [0.4e-12, -2.5e-12])
def test_delay_moves_the_pulse_to_later_times_in_measure(delay):
    grid = GRIDS["fine"]
    field = vexlume.pulse(grid, "sech2", fwhm=FWHM, energy=1e-12, delay=delay)
    # the field is its own mean field: the automatic gate from it is tight (estimated from
    # one row, it would allow for a vacuum this field does not carry and take the window)
    measured = vexlume.measure(field, grid, mean_field=field, progress=False)
    assert measured.centre[0, 0] == pytest.approx(delay, abs=1e-6 * FWHM)


@pytest.mark.parametrize("grid", GRIDS.values(), ids=GRIDS.keys())
@pytest.mark.parametrize("shape", ["gaussian", "sech2"])
def test_energy_and_photons_agree_with_measure(grid, shape):
    by_energy = vexlume.pulse(grid, shape, fwhm=FWHM, energy=2e-12, chirp=1e-27)
    assert vexlume.energy(by_energy, grid) == pytest.approx(2e-12, rel=1e-13)
    unfiltered = vexlume.measure(by_energy, grid, progress=False).energy[0, 0]
    assert unfiltered == pytest.approx(2e-12, rel=1e-13)
    # Parseval: the power in watts integrates to the energy.
    assert np.sum(vexlume.intensity(by_energy, grid)) * grid.dt == pytest.approx(2e-12, rel=1e-12)

    by_photons = vexlume.pulse(grid, shape, fwhm=FWHM, photons=1e7)
    assert vexlume.photons(by_photons, grid) == pytest.approx(1e7, rel=1e-13)
    photon_energy = vexlume.HBAR * np.abs(grid.w)
    per_point = np.abs(by_photons) ** 2 * grid.dw
    assert vexlume.measure(by_photons, grid, progress=False).energy[0, 0] == pytest.approx(
        np.sum(per_point), rel=1e-13)
    assert np.sum(per_point / photon_energy) == pytest.approx(1e7, rel=1e-13)
    # Narrow-band pulse: its energy is about N ħω₀.
    assert vexlume.energy(by_photons, grid) == pytest.approx(
        1e7 * vexlume.HBAR * grid.carrier, rel=2e-3)


def test_field_figures_work_along_leading_axes():
    grid = GRIDS["coarse odd"]
    fields = np.stack([vexlume.pulse(grid, "gaussian", fwhm=FWHM * k, energy=k * 1e-12)
                       for k in (1, 1.5, 2)])
    np.testing.assert_allclose(vexlume.energy(fields, grid), [1e-12, 1.5e-12, 2e-12], rtol=1e-13)
    np.testing.assert_allclose(vexlume.fwhm(fields, grid), [FWHM, 1.5 * FWHM, 2 * FWHM],
                               rtol=1e-5)
    np.testing.assert_allclose(vexlume.photons(fields, grid),
                               [vexlume.photons(row, grid) for row in fields], rtol=1e-15)
    assert vexlume.intensity(fields, grid).shape == fields.shape
    assert isinstance(vexlume.energy(fields[0], grid), float)
    assert vexlume.fwhm(fields.reshape(3, 1, -1), grid).shape == (3, 1)


def test_pulse_accepts_an_array_grid_with_its_middle_point_as_carrier():
    grid = GRIDS["fine"]
    np.testing.assert_array_equal(vexlume.pulse(grid.w, fwhm=FWHM, energy=1e-12),
                                  vexlume.pulse(grid, fwhm=FWHM, energy=1e-12))


GRID = GRIDS["fine"]


@pytest.mark.parametrize("call, error, message", [
    (lambda: vexlume.pulse(GRID, "lorentzian", fwhm=FWHM, energy=1.0), VexlumeValueError,
     "shape must be one of"),
    (lambda: vexlume.pulse(GRID, fwhm=0.0, energy=1.0), VexlumeValueError,
     "fwhm must be positive"),
    (lambda: vexlume.pulse(GRID, fwhm="100 fs", energy=1.0), VexlumeTypeError,
     "fwhm must be a real number"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM), VexlumeTypeError, "exactly one of energy"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, energy=1.0, photons=1.0), VexlumeTypeError,
     "exactly one of energy"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, photons=-1.0), VexlumeValueError,
     "photons must not be negative"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, energy=1.0, chirp=float("nan")),
     VexlumeValueError, "chirp must be finite"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, energy=1.0, delay=7e-12), VexlumeValueError,
     "delay 7 ps lies outside the time window"),
    (lambda: vexlume.pulse(GRID, fwhm=5e-15, energy=1.0), VexlumeValueError,
     "spectrum does not fit the grid"),
    (lambda: vexlume.pulse(GRID, fwhm=3e-12, energy=1.0), VexlumeValueError,
     "does not fit the time window"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, energy=1.0, chirp=1e-24), VexlumeValueError,
     "does not fit the time window"),
    (lambda: vexlume.pulse(GRID, fwhm=FWHM, energy=1.0, delay=6.9e-12), VexlumeValueError,
     "would wrap around"),
    (lambda: vexlume.energy(np.ones(10), GRID), VexlumeValueError,
     "field has 10 points per spectrum but w has 2048"),
    (lambda: vexlume.photons(np.full(2048, np.inf), GRID), VexlumeValueError,
     "field must be finite, but has \\(inf\\+0j\\) at index 0"),
    (lambda: vexlume.fwhm(np.zeros(2048), GRID), VexlumeValueError, "field is zero"),
    (lambda: vexlume.fwhm(np.where(np.arange(2048) == 5, 1.0, 0.0), GRID), VexlumeValueError,
     "never falls to half its peak"),
])
def test_bad_pulses_and_fields_are_refused_with_the_reason(call, error, message):
    with pytest.raises(error, match=message):
        call()
