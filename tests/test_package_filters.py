"""Filters on a grid: band-passes, attenuators and dispersion."""

import math

import numpy as np
import pytest

import vexlume

GRID = vexlume.Grid.from_wavelength(1550e-9, 4096, time_window=40e-12)


def wavelengths():
    return 2 * np.pi * vexlume.SPEED_OF_LIGHT / GRID.w


def test_flat_band_pass_passes_exactly_the_band():
    mask = vexlume.band_pass(GRID, 1552e-9, 3e-9)
    inside = np.abs(wavelengths() - 1552e-9) <= 1.5e-9
    assert mask.dtype == np.float64 and set(np.unique(mask)) == {0.0, 1.0}
    assert np.array_equal(mask == 1, inside) and inside.sum() > 10


def test_gaussian_band_pass_has_its_power_fwhm_where_asked():
    power = vexlume.band_pass(GRID, 1548e-9, 4e-9, "gaussian") ** 2
    lam = wavelengths()
    above = lam[power >= 0.5]
    # the half-power points lie within one grid step (in wavelength) of centre ± width/2
    step = abs(lam[GRID.points // 2 + 1] - lam[GRID.points // 2])
    assert abs(above.max() - above.min() - 4e-9) <= 2 * step
    assert abs((above.max() + above.min()) / 2 - 1548e-9) <= step
    assert power.max() <= 1


def test_dispersion_is_the_chirp_of_pulse():
    """The sign convention of pulse(): its chirp is a GDD filter on the unchirped pulse."""
    gdd = 2e-26
    plain = vexlume.pulse(GRID, "gaussian", fwhm=80e-15, energy=1e-12)
    chirped = vexlume.pulse(GRID, "gaussian", fwhm=80e-15, energy=1e-12, chirp=gdd)
    filtered = plain * vexlume.dispersion(GRID, gdd=gdd)
    assert np.allclose(filtered, chirped, rtol=0, atol=1e-12 * abs(chirped).max())
    assert np.allclose(abs(vexlume.dispersion(GRID, gdd=gdd, tod=1e-39)), 1, rtol=0, atol=1e-15)


def centroid(field):
    intensity = np.abs(np.fft.ifft(field)) ** 2
    return float(np.sum(GRID.t * intensity) / np.sum(intensity))


@pytest.mark.parametrize("gdd, tod, offset", [
    (3e-26, 0.0, 2e13),       # GDD around a reference 20 Trad/s off the pulse's centre
    (-3e-26, 0.0, -1e13),
    (0.0, 2e-39, 0.0),        # TOD delays every frequency by tod·Ω²/2 > 0
    (1e-26, -1e-39, 5e12),
])
def test_dispersion_moves_the_centre_by_the_mean_group_delay(gdd, tod, offset):
    field = vexlume.pulse(GRID, "sech2", fwhm=60e-15, energy=1e-12)
    carrier = GRID.carrier + offset
    mask = vexlume.dispersion(GRID, gdd=gdd, tod=tod, carrier=carrier)
    weight = np.abs(field) ** 2
    detuning = GRID.w - carrier
    expected = np.sum(weight * (gdd * detuning + tod * detuning**2 / 2)) / np.sum(weight)
    assert abs(expected) > 10e-15
    # the sampled trace's centroid follows the continuous one to discretisation error
    assert centroid(field * mask) - centroid(field) == pytest.approx(expected, rel=1e-3)


@pytest.mark.parametrize("call, error, text", [
    (lambda: vexlume.band_pass(GRID, 1550e-9, 2e-9, "box"), vexlume.VexlumeValueError,
     "shape must be one of"),
    (lambda: vexlume.band_pass(GRID, 1550e-9, 0.0), vexlume.VexlumeValueError,
     "width must be positive"),
    (lambda: vexlume.band_pass(GRID, 1550, 2), vexlume.VexlumeValueError, "metres"),
    (lambda: vexlume.band_pass(GRID, "1550e-9", 2e-9), vexlume.VexlumeTypeError, "centre"),
    (lambda: vexlume.attenuator(GRID, 1.5), vexlume.VexlumeValueError, "in [0, 1]"),
    (lambda: vexlume.dispersion(GRID, gdd=math.nan), vexlume.VexlumeValueError, "gdd"),
])
def test_bad_filter_arguments_are_refused(call, error, text):
    with pytest.raises(error, match=text.replace("[", r"\[").replace("]", r"\]")):
        call()


def test_attenuator_gives_the_shot_noise_of_the_light_it_passes():
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e6)
    ensemble = vexlume.coherent_ensemble(field, GRID, 4000, seed=3, progress=False)
    masks = np.stack([vexlume.attenuator(GRID, 0.3),
                      vexlume.band_pass(GRID, 1551e-9, 6e-9, "gaussian")])
    summary = vexlume.measure(ensemble, GRID, masks, seed=4, mean_field=field,
                              progress=False).summary()
    for row in list(summary)[1:]:
        assert row["rin_ratio"] == pytest.approx(1, abs=5 * row["rin_ratio_se"])


# --- complex (phase) masks in measure ---------------------------------------------------

@pytest.fixture(scope="module")
def coherent():
    field = vexlume.pulse(GRID, "sech2", fwhm=80e-15, photons=1e6)
    return field, vexlume.coherent_ensemble(field, GRID, 3000, seed=21, progress=False)


@pytest.mark.parametrize("gdd, tod, offset", [
    (3e-26, 0.0, 2e13),
    (-2e-26, 1e-39, -1e13),
])
def test_pure_phase_keeps_the_energies_and_moves_the_centre_by_the_group_delay(
        coherent, gdd, tod, offset):
    field, ensemble = coherent
    carrier = GRID.carrier + offset
    mask = vexlume.dispersion(GRID, gdd=gdd, tod=tod, carrier=carrier)
    measured = vexlume.measure(ensemble, GRID, mask, seed=2, mean_field=field, gate=None,
                               progress=False)
    # |m| = 1 admits no vacuum: every energy is the unfiltered one to rounding
    np.testing.assert_allclose(measured.energy[1], measured.energy[0], rtol=1e-12, atol=0)
    weight = np.abs(field) ** 2
    detuning = GRID.w - carrier
    delay = np.sum(weight * (gdd * detuning + tod * detuning**2 / 2)) / np.sum(weight)
    shift = measured.centre[1] - measured.centre[0]
    assert abs(delay) > 50e-15
    assert np.mean(shift) == pytest.approx(delay, rel=2e-3)


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_lossy_complex_masks_give_the_shot_noise_of_coherent_light(vacuum):
    field = vexlume.pulse(GRID, "sech2", fwhm=80e-15, photons=1e5)
    ensemble = vexlume.coherent_ensemble(field, GRID, 4000, seed=5, vacuum=vacuum,
                                         progress=False)
    masks = np.stack([vexlume.attenuator(GRID, 0.4) * vexlume.dispersion(GRID, gdd=2e-26),
                      vexlume.band_pass(GRID, 1551e-9, 8e-9, "gaussian")
                      * vexlume.dispersion(GRID, gdd=-1e-26, tod=5e-40)])
    summary = vexlume.measure(ensemble, GRID, masks, seed=6, mean_field=field, vacuum=vacuum,
                              progress=False).summary()
    for row in list(summary)[1:]:
        assert row["rin_ratio"] == pytest.approx(1, abs=5 * row["rin_ratio_se"]), row["name"]
        assert row["jitter_expected_ratio"] == pytest.approx(
            1, abs=5 * row["jitter_expected_ratio_se"]), row["name"]


def test_complex_masks_of_real_values_give_the_real_masks_bits(coherent):
    field, ensemble = coherent
    masks = np.stack([vexlume.attenuator(GRID, 0.5), vexlume.band_pass(GRID, 1550e-9, 5e-9)])
    real = vexlume.measure(ensemble[:200], GRID, masks, seed=3, progress=False)
    complex_ = vexlume.measure(ensemble[:200], GRID, masks.astype(np.complex128), seed=3,
                               progress=False)
    np.testing.assert_array_equal(real.energy, complex_.energy)
    np.testing.assert_array_equal(real.centre, complex_.centre)


@pytest.mark.parametrize("value, accepted", [
    (np.exp(0.3j), True),
    (np.exp(0.3j) * (1 + 1e-15), True),      # a phase computed in floating point
    (1.01 * np.exp(0.3j), False),
    (complex(np.nan, 0), False),
])
def test_complex_masks_are_checked(coherent, value, accepted):
    field, ensemble = coherent
    mask = np.full(GRID.points, value, dtype=np.complex128)
    call = lambda: vexlume.measure(ensemble[:10], GRID, mask, seed=1, progress=False)  # noqa: E731
    if accepted:
        call()
    else:
        with pytest.raises(vexlume.VexlumeValueError, match="masks"):
            call()
