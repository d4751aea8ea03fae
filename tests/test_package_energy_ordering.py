"""Normally ordered energy statistics: a coherent pulse is shot-noise limited at every
photon number, whichever vacuum its realisations carry."""

import math

import numpy as np
import pytest

import vexlume

from ensembles import band_pass, gaussian, grid, shot_noise_limited, with_photons

POINTS = 256
REALISATIONS = 4000
TRANSMISSIONS = (0.5, 0.1)


def masks(w):
    return [np.full(w.size, math.sqrt(t)) for t in TRANSMISSIONS] + [band_pass(w)]


def correlation_of_a_coherent_pulse(pulse, w, mask):
    """sqrt(σ_j² / σ_0²) of the shot-noise variances: √T for a flat mask."""
    power = np.abs(pulse) ** 2 * w
    return math.sqrt(np.sum(mask**2 * power) / np.sum(power))


ENSEMBLES = [(photons, vacuum) for vacuum in ("phase", "gaussian") for photons in (30, 300, 1e5)]


def named(ensemble):
    return f"{ensemble[0]:g} photons, {ensemble[1]} vacuum"


@pytest.fixture(scope="module", params=ENSEMBLES, ids=named)
def coherent(request):
    photons, vacuum = request.param
    w = grid(POINTS)
    pulse = with_photons(gaussian(w, 300e-15)[0], w, photons)
    spectra = shot_noise_limited(pulse, w, REALISATIONS, seed=int(photons), vacuum=vacuum)
    measurement = vexlume.measure(spectra, w, masks(w), seed=1, mean_field=pulse, vacuum=vacuum,
                                  progress=False)
    return dict(photons=photons, vacuum=vacuum, w=w, pulse=pulse, measurement=measurement,
                summary=measurement.summary())


def test_rin_is_at_the_shot_noise_limit_and_correlations_are_root_transmission(coherent):
    summary, w = coherent["summary"], coherent["w"]
    assert coherent["measurement"].vacuum == summary.vacuum == coherent["vacuum"]
    for row, mask in zip(summary, [np.ones(w.size)] + masks(w)):
        assert abs(row["rin_ratio"] - 1) <= 3 * row["rin_ratio_se"], row
        expected = correlation_of_a_coherent_pulse(coherent["pulse"], w, mask)
        assert abs(row["energy_correlation"] - expected) <= 3 * max(row["energy_correlation_se"], 1e-12), row


@pytest.mark.parametrize("coherent", [e for e in ENSEMBLES if e[1] == "phase"], ids=named,
                         indirect=True)
def test_symmetric_figures_keep_the_beat_of_the_two_vacua(coherent):
    """Behind a flat mask of transmission T, a phase-only vacuum adds P(1 − T)/(2N) of
    the shot-noise variance (Var_vv = dw² Σ 2T(1 − T) a⁴ for N photons before the mask);
    the figures as sampled show it, the normally ordered ones do not."""
    summary, photons = coherent["summary"], coherent["photons"]
    for row, transmission in zip(summary.rows[1:], TRANSMISSIONS):
        excess = POINTS * (1 - transmission) / (2 * photons)
        expected = math.sqrt(1 + excess)
        assert abs(row["rin_ratio_symmetric"] - expected) <= 3 * row["rin_ratio_symmetric_se"] + 0.01 * excess
        if excess > 1:
            assert row["energy_correlation_symmetric"] < 0.8 * row["energy_correlation"]


def test_a_corrected_variance_below_zero_is_reported_as_a_ratio_of_zero():
    """Phase-only realisations declared Gaussian: the model subtracts a vacuum variance
    (dw² Σ a⁴, four times the shot noise of 30 photons on 256 points) that the
    realisations do not have."""
    w = grid(POINTS)
    pulse = with_photons(gaussian(w, 300e-15)[0], w, 30)
    spectra = shot_noise_limited(pulse, w, 2000, seed=4, vacuum="phase")
    summary = vexlume.measure(spectra, w, masks(w)[:1], seed=2, mean_field=pulse,
                              vacuum="gaussian", progress=False).summary()
    row = summary.rows[0]
    assert row["energy_variance"] < -10 * row["energy_variance_se"]
    sigma_snl = row["rin_limit"] * row["mean_energy"]
    assert row["rin_ratio"] == 0 and row["rin"] == 0
    assert row["rin_ratio_se"] == pytest.approx(math.sqrt(row["energy_variance_se"]) / sigma_snl)
    assert math.isnan(summary.rows[1]["energy_correlation"])
    assert summary.rows[1]["energy_correlation_symmetric"] > 0


@pytest.mark.parametrize("vacuum, error, message", [
    ("coherent", vexlume.VexlumeValueError, "vacuum must be one of 'phase', 'gaussian', got 'coherent'"),
    (None, vexlume.VexlumeTypeError, "vacuum must be one of 'phase', 'gaussian', got NoneType"),
])
def test_unknown_vacuum_kind_is_refused(vacuum, error, message):
    w = grid(16)
    with pytest.raises(error) as caught:
        vexlume.measure(np.ones((2, 16)), w, vacuum=vacuum, progress=False)
    assert str(caught.value) == message
