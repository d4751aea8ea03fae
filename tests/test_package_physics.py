"""Measurement.summary: noise statistics of shot-noise-limited pulses against their limits."""

import math
import warnings

import numpy as np
import pytest

import vexlume

from ensembles import (CARRIER, SPAN, gaussian, grid, sech2, shot_noise_limited, vacuum_noise,
                       with_photons, within)

# --- the centre ---

PHOTONS = 5e4
FWHM = 300e-15
GATE = (-3 * FWHM, 3 * FWHM)


@pytest.fixture(scope="module", params=[gaussian, sech2], ids=["Gaussian", "sech²"])
def centre_runs(request):
    """For one pulse shape on two grids of the same span (window 8 ps and 32 ps):
    ungated and gated measurements, zero point subtracted, unfiltered and behind a flat
    attenuator."""
    runs = {}
    for points in (256, 1024):
        w = grid(points)
        shape, rms = request.param(w, FWHM)
        pulse = with_photons(shape, w, PHOTONS)
        spectra = shot_noise_limited(pulse, w, 4000, seed=points)
        attenuator = np.full(points, math.sqrt(0.6))
        runs[points] = dict(rms=rms, ungated=vexlume.measure(
            spectra, w, attenuator, seed=1, zero_point=True, gate=None, mean_field=pulse,
            progress=False),
            gated=vexlume.measure(spectra, w, attenuator, seed=2, zero_point=True, gate=GATE,
                                  mean_field=pulse, progress=False))
    return runs


def test_quantum_limit_of_the_centre_is_the_rms_width_over_root_photon_number(centre_runs):
    for run in centre_runs.values():
        summary = run["gated"].summary()
        for transmission, row in zip((1.0, 0.6), summary):
            photons = PHOTONS * transmission
            assert row["photons"] == pytest.approx(photons, rel=1e-9, abs=0)
            assert row["jitter_limit"] == pytest.approx(run["rms"] / math.sqrt(photons), rel=2e-3, abs=0)


def test_gated_centre_jitter_is_at_the_coherent_pulse_limit(centre_runs):
    for run in centre_runs.values():
        for row in run["gated"].summary():
            assert within(row["jitter_limit_ratio"], 1.0, row["jitter_limit_ratio_se"]), row
            # the vacuum of the gate hardly adds anything
            assert row["vacuum_term"] < 0.15 * row["jitter_limit"]


def test_ungated_jitter_grows_with_the_window_as_the_vacuum_term_says(centre_runs):
    small, large = (centre_runs[p]["ungated"].summary() for p in (256, 1024))
    for short_row, long_row in zip(small, large):
        # same pulse, same limit; the window is 4 times longer
        assert short_row["jitter_limit"] == pytest.approx(long_row["jitter_limit"], rel=1e-3, abs=0)
        assert long_row["jitter"] > 3 * short_row["jitter"]
        for row in (short_row, long_row):
            assert within(row["jitter"], row["jitter_expected"], row["jitter_se"]), row
            # with the zero point the beat is the coherent limit (exactly so for a narrow band)
            assert row["jitter_expected"] == pytest.approx(
                math.hypot(row["jitter_limit"], row["vacuum_term"]), rel=1e-2, abs=0)
    # the whole window: P(P² − 1) dt² / (48 N²)
    for points, summary in ((256, small), (1024, large)):
        dt = 2 * math.pi / SPAN
        unfiltered = summary.rows[0]
        window_term = math.sqrt(points * (points**2 - 1) / 48) * dt / unfiltered["photons"]
        assert unfiltered["vacuum_term"] == pytest.approx(window_term, rel=0.02, abs=0)


@pytest.mark.parametrize("zero_point", [True, False])
def test_vacuum_term_dominates_the_jitter_of_a_weak_pulse(zero_point):
    points = 512
    w = grid(points)
    shape, _ = sech2(w, FWHM)
    pulse = with_photons(shape, w, 300.0)
    spectra = shot_noise_limited(pulse, w, 4000, seed=9)
    summary = vexlume.measure(spectra, w, [np.full(points, 0.8)], seed=4, zero_point=zero_point,
                              gate=None, mean_field=pulse, progress=False).summary()
    for row in summary:
        assert row["vacuum_term"] > 2 * row["jitter_limit"]
        assert within(row["jitter"], row["jitter_expected"], row["jitter_se"]), row


def test_jitter_of_vacuum_alone_behind_a_blocking_filter():
    """No light: the centre of the vacuum's intensity over the whole window, whose spread
    for P independent exponential weights is sqrt(Σ (t − t̄)²) / P."""
    points = 256
    w = grid(points)
    shape, _ = sech2(w, FWHM)
    pulse = with_photons(shape, w, 1e4)
    spectra = shot_noise_limited(pulse, w, 3000, seed=2)
    row = vexlume.measure(spectra, w, np.zeros(points), seed=8, mean_field=pulse, gate=None,
                          zero_point=False, progress=False).summary().rows[1]
    times = vexlume.time_axis(w)
    # (up to the slope of the vacuum power across the grid, 8 % here)
    assert row["vacuum_term"] == pytest.approx(np.std(times) / math.sqrt(points), rel=2e-3, abs=0)
    assert within(row["jitter"], row["vacuum_term"], row["jitter_se"])
    assert math.isnan(row["jitter_limit"]) and math.isnan(row["rin_limit"])


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_vacuum_jitter_on_a_wide_grid_follows_the_vacuum_power_of_every_mode(vacuum):
    """From 0.2e15 to 1.8e15 rad/s the vacuum power per mode rises ninefold, which
    correlates neighbouring trace samples: the centre of vacuum alone spreads 9 % more
    than P equal exponential weights would give."""
    w = np.linspace(0.2e15, 1.8e15, 128)
    spectra = vacuum_noise(w, 60000, seed=3, vacuum=vacuum)
    masks = [np.zeros(w.size), np.full(w.size, 0.6)]
    measurement = vexlume.measure(spectra, w, masks, seed=5, gate=None, zero_point=False,
                                  mean_field=np.zeros(w.size), vacuum=vacuum, progress=False)
    equal_weights = np.std(vexlume.time_axis(w)) / math.sqrt(w.size)
    with warnings.catch_warnings():
        warnings.simplefilter("error")    # energies of pure phase-only vacuum are all equal
        summary = measurement.summary()
    for row in summary:
        assert within(row["jitter"], row["jitter_expected"], row["jitter_se"]), row
        assert row["jitter_expected"] > equal_weights + 20 * row["jitter_se"]


# --- the energy ---

@pytest.fixture(scope="module")
def filtered_ensemble():
    points = 256
    w = grid(points)
    shape, _ = sech2(w, 200e-15)
    pulse = with_photons(shape, w, 1e5)
    spectra = shot_noise_limited(pulse, w, 6000, seed=21)
    masks = [np.full(points, math.sqrt(0.3)),
             np.exp(-(((w - CARRIER) / 4e12) ** 4)),          # a super-Gaussian band-pass
             np.zeros(points)]
    result = vexlume.measure(spectra, w, masks, seed=6, zero_point=True, progress=False,
                             names=["attenuator 30%", "band-pass", "blocking"])
    return result, pulse


def test_rin_is_at_the_shot_noise_limit_behind_every_passing_filter(filtered_ensemble):
    result, pulse = filtered_ensemble
    summary = result.summary()
    assert [row["name"] for row in summary] == ["unfiltered", "attenuator 30%", "band-pass", "blocking"]
    for row in summary.rows[:3]:
        assert within(row["rin_ratio"], 1.0, row["rin_ratio_se"]), row
        assert row["rin_ratio_se"] == pytest.approx(1 / math.sqrt(2 * 6000), rel=0.1, abs=0)
    # RIN of a coherent pulse of N photons: 1/sqrt(N)
    attenuated = summary.row("attenuator 30%")
    assert attenuated["rin_limit"] == pytest.approx(1 / math.sqrt(0.3e5), rel=0.01, abs=0)


def test_energy_correlation_with_the_unfiltered_pulse(filtered_ensemble):
    result, _ = filtered_ensemble
    summary = result.summary()
    assert summary.rows[0]["energy_correlation"] == pytest.approx(1.0)
    attenuated = summary.row("attenuator 30%")
    assert within(attenuated["energy_correlation"], math.sqrt(0.3),
                  attenuated["energy_correlation_se"])


def test_blocking_filter_passes_no_energy_with_the_zero_point_subtracted(filtered_ensemble):
    result, _ = filtered_ensemble
    blocked = result.summary().row("blocking")
    assert abs(blocked["mean_energy"]) < 1e-12 * result.summary().rows[0]["mean_energy"]
    assert blocked["photons"] == 0 and math.isnan(blocked["rin"]) and math.isnan(blocked["rin_ratio"])


def test_mean_field_defaults_to_the_ensemble_mean(filtered_ensemble):
    result, pulse = filtered_ensemble
    assert np.allclose(result.mean_field, pulse, rtol=0, atol=4 * np.abs(pulse).max() / math.sqrt(1e5))


def test_reported_standard_errors_match_the_spread_over_independent_ensembles():
    points = 128
    w = grid(points)
    shape, _ = gaussian(w, 300e-15)
    pulse = with_photons(shape, w, 1e4)
    masks = [np.full(points, math.sqrt(0.5))]
    ratios, errors, expected = [], [], []
    for seed in range(30):
        spectra = shot_noise_limited(pulse, w, 300, seed=1000 + seed)
        summary = vexlume.measure(spectra, w, masks, seed=seed, zero_point=True,
                                  gate=(-1e-12, 1e-12), mean_field=pulse,
                                  progress=False).summary()
        ratios.append([row[key] for row in summary
                       for key in ("rin_ratio", "jitter_limit_ratio")])
        expected.append([1.0 if key == "rin" else row["jitter_expected"] / row["jitter_limit"]
                         for row in summary for key in ("rin", "jitter")])
        errors.append([row[key] for row in summary
                       for key in ("rin_ratio_se", "jitter_limit_ratio_se")])
    spread = np.std(ratios, axis=0, ddof=1)
    reported = np.mean(errors, axis=0)
    assert np.all((spread > 0.5 * reported) & (spread < 2.0 * reported)), (spread, reported)
    # and the ratios scatter about 1 (RIN) and the vacuum-term prediction (jitter)
    assert np.all(np.abs(np.mean(ratios, axis=0) - np.mean(expected, axis=0))
                  < 4 * reported / math.sqrt(30))


# --- how the summary shows itself ---

def test_summary_table_dataframe_and_html(filtered_ensemble):
    result, _ = filtered_ensemble
    summary = result.summary()
    text = str(summary)
    lines = text.splitlines()
    # every filter's own automatic gate; the blocking filter's is the whole window
    assert lines[0].startswith("gates (auto): unfiltered ") and "blocking whole window" in lines[0]
    assert "; zero point subtracted; phase-only vacuum" in lines[0]
    assert lines[1].split()[:3] == ["filter", "mean", "energy"]
    assert [line.split()[0] for line in lines[3:7]] == ["unfiltered", "attenuator", "band-pass", "blocking"]
    assert "± " in lines[3] and "—" in lines[6]
    assert summary._repr_html_().count("<tr>") == 5
    assert summary["rin_ratio"].shape == (4,)
    with pytest.raises(KeyError, match="no column 'rin ratio'"):
        summary["rin ratio"]
    pandas = pytest.importorskip("pandas")
    frame = summary.to_dataframe()
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.index) == ["unfiltered", "attenuator 30%", "band-pass", "blocking"]
    assert frame.loc["band-pass", "rin_ratio"] == summary.row("band-pass")["rin_ratio"]


def test_summary_of_a_single_realisation_has_no_spreads():
    w = np.linspace(1.1e15, 1.3e15, 32)
    summary = vexlume.measure(np.ones(32), w, np.full(32, 0.5), progress=False).summary()
    assert len(summary) == 2
    assert all(math.isnan(row[column]) for row in summary
               for column in ("jitter", "rin_ratio", "jitter_robust", "energy_correlation"))
    str(summary)
