"""The summary's standard errors cover the truth as often as they claim to: 1200
independent ensembles of 2000 coherent pulses, each measured and summarised on its own."""

import math

import numpy as np
import pytest

import vexlume

from ensembles import band_pass, gaussian, grid, shot_noise_limited, with_photons

RUNS = 1200
REALISATIONS = 2000


@pytest.fixture(scope="module")
def standardised_errors():
    """(figure name, (estimate − truth) / standard error over the runs) for every figure."""
    w = grid(64)
    pulse = with_photons(gaussian(w, 300e-15)[0], w, 1e4)
    masks = [np.full(w.size, math.sqrt(0.5)), band_pass(w, 1.2e13)]
    power = np.abs(pulse) ** 2 * w
    correlations = [math.sqrt(np.sum(m**2 * power) / np.sum(power)) for m in masks]
    rows = []
    for run in range(RUNS):
        spectra = shot_noise_limited(pulse, w, REALISATIONS, seed=10_000 + run)
        summary = vexlume.measure(spectra, w, masks, seed=run, mean_field=pulse,
                                  progress=False).summary()
        errors = {}
        for j, row in enumerate(summary):
            errors[f"rin_ratio {j}"] = (row["rin_ratio"] - 1) / row["rin_ratio_se"]
            errors[f"jitter {j}"] = (row["jitter"] - row["jitter_expected"]) / row["jitter_se"]
            if j:
                errors[f"energy_correlation {j}"] = ((row["energy_correlation"] - correlations[j - 1])
                                                     / row["energy_correlation_se"])
        rows.append(errors)
    return {name: np.array([errors[name] for errors in rows]) for name in rows[0]}


def test_every_standard_error_covers_the_truth_at_95_percent(standardised_errors):
    assert len(standardised_errors) == 8
    for name, z in standardised_errors.items():
        coverage = np.mean(np.abs(z) <= 1.959964)
        assert 0.93 <= coverage <= 0.97, (name, coverage)


def test_estimates_are_unbiased_and_errors_have_the_right_size(standardised_errors):
    # (a standard error estimated from the same sample shifts the mean of z by about
    # 2r/sqrt(n) = 0.03 for a correlation r)
    for name, z in standardised_errors.items():
        assert abs(np.mean(z)) < 5 / math.sqrt(RUNS), name
        assert 0.9 < np.std(z) < 1.1, name
