"""The summary's standard errors cover the truth as often as they claim to: many
independent ensembles of 2000 coherent pulses, each measured and summarised on its own."""

import math

import numpy as np
import pytest

import vexlume

from ensembles import band_pass, gaussian, grid, shot_noise_limited, with_photons

REALISATIONS = 2000
Z_95 = 1.959964

# name: (runs, vacuum kind, whether the true mean field is given)
SETUPS = {
    "phase vacuum": (1200, "phase", True),
    "Gaussian vacuum": (300, "gaussian", True),
    "estimated mean field": (300, "phase", False),
}


@pytest.fixture(scope="module", params=list(SETUPS))
def standardised_errors(request):
    """{figure: (estimate − truth) / standard error over the runs} for one setup."""
    runs, vacuum, given = SETUPS[request.param]
    w = grid(64)
    pulse = with_photons(gaussian(w, 300e-15)[0], w, 1e4)
    masks = [np.full(w.size, math.sqrt(0.5)), band_pass(w, 1.2e13)]
    power = np.abs(pulse) ** 2 * w
    correlations = [math.sqrt(np.sum(m**2 * power) / np.sum(power)) for m in masks]
    rows = []
    for run in range(runs):
        spectra = shot_noise_limited(pulse, w, REALISATIONS, seed=10_000 + run, vacuum=vacuum)
        summary = vexlume.measure(spectra, w, masks, seed=run, vacuum=vacuum,
                                  mean_field=pulse if given else None, progress=False).summary()
        errors = {}
        for j, row in enumerate(summary):
            errors[f"rin_ratio {j}"] = (row["rin_ratio"] - 1) / row["rin_ratio_se"]
            errors[f"jitter {j}"] = (row["jitter"] - row["jitter_expected"]) / row["jitter_se"]
            if j:
                errors[f"energy_correlation {j}"] = (
                    (row["energy_correlation"] - correlations[j - 1]) / row["energy_correlation_se"])
        rows.append(errors)
    return {name: np.array([errors[name] for errors in rows]) for name in rows[0]}


@pytest.mark.parametrize("standardised_errors", ["phase vacuum"], indirect=True)
def test_every_standard_error_covers_the_truth_at_95_percent(standardised_errors):
    assert len(standardised_errors) == 8
    for name, z in standardised_errors.items():
        coverage = np.mean(np.abs(z) <= Z_95)
        assert 0.93 <= coverage <= 0.97, (name, coverage)


def test_all_standard_errors_together_cover_the_truth_at_95_percent(standardised_errors):
    coverage = np.mean(np.abs(np.concatenate(list(standardised_errors.values()))) <= Z_95)
    assert 0.93 <= coverage <= 0.97, coverage


def test_estimates_are_unbiased_and_errors_have_the_right_size(standardised_errors):
    # (a standard error estimated from the same sample shifts the mean of z by about
    # 2r/sqrt(n) = 0.03 for a correlation r)
    for name, z in standardised_errors.items():
        assert abs(np.mean(z)) < 5 / math.sqrt(z.size), name
        assert abs(np.std(z) - 1) < 5 / math.sqrt(2 * z.size), name
