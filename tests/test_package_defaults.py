"""What measure does without options: the zero point, an automatic gate around the pulse,
warnings for gates in the wrong unit and for ensembles without vacuum."""

import math
import warnings

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeWarning

from ensembles import SPAN, delayed, grid, sech2, shot_noise_limited, with_photons

DELAY = 3e-12


@pytest.fixture(scope="module")
def off_centre():
    """2000 coherent sech² pulses of 10⁴ photons at +3 ps on 1024 points (32 ps window),
    behind a flat attenuator and a band-pass."""
    w = grid(1024)
    pulse = delayed(with_photons(sech2(w, 300e-15)[0], w, 1e4), w, DELAY)
    spectra = shot_noise_limited(pulse, w, 2000, seed=12)
    masks = [np.full(w.size, math.sqrt(0.3)), np.exp(-(((w - w[512]) / 2e13) ** 2))]
    return w, pulse, spectra, masks


@pytest.mark.parametrize("given_mean_field", [False, True])
def test_defaults_gate_the_pulse_and_subtract_the_zero_point(off_centre, given_mean_field):
    """With the mean field estimated from 2000 realisations of 10⁴ photons, the pulse's
    tails below 1e-6 of its energy hide in the estimate's noise, and the gate takes most of
    the window to be sure it holds them; with the true mean field it is tight."""
    w, pulse, spectra, masks = off_centre
    measurement = vexlume.measure(spectra, w, masks, seed=4, progress=False,
                                  mean_field=pulse if given_mean_field else None)
    assert measurement.zero_point is True and measurement.vacuum == "phase"
    assert measurement.gate_mode == "auto"
    assert measurement.mean_field_rows == (0 if given_mean_field else 2000)
    t_min, t_max = measurement.gate
    assert t_min < DELAY - 1e-12 and DELAY + 1e-12 < t_max
    if given_mean_field:
        assert t_max - t_min < 8e-12          # a quarter of the window at most
    else:
        assert t_max - t_min > 16e-12
    summary = measurement.summary()
    assert summary.gate == measurement.gate and summary.gate_mode == "auto"
    # each row's own gate: the unfiltered one first
    header = str(summary).splitlines()[0]
    first = measurement.gates[0]
    assert header.startswith(f"gates (auto): unfiltered {first[0] * 1e12:.4g} to "
                             f"{first[1] * 1e12:.4g} ps, ") or header.startswith(
        f"gate {t_min * 1e12:.4g} to {t_max * 1e12:.4g} ps (auto); ")
    assert "zero point subtracted" in header
    for row in summary:
        error = math.hypot(row["jitter_se"] / row["jitter_expected"], row["jitter_limit_se"] / row["jitter_limit"])
        assert abs(row["jitter"] / row["jitter_expected"] - 1) <= 3 * error, row
        assert abs(row["mean_centre"] - DELAY) <= 3 * row["jitter"] / math.sqrt(2000), row
        assert not row["jitter_nonlinear"]
        if given_mean_field:
            assert row["vacuum_term"] < 0.5 * row["jitter_limit"]   # 10 to 18 times more ungated


def test_automatic_gate_follows_a_given_mean_field_across_row_splits(off_centre):
    """With the same mean field, every part of a split ensemble gets the same gate, so the
    parts equal the whole."""
    w, pulse, spectra, masks = off_centre
    whole = vexlume.measure(spectra[:300], w, masks, seed=9, mean_field=pulse, progress=False)
    parts = [vexlume.measure(spectra[a:b], w, masks, seed=9, first_row=a, mean_field=pulse,
                             progress=False) for a, b in ((0, 100), (100, 300))]
    for part in parts:
        assert part.gate == whole.gate
    np.testing.assert_array_equal(np.hstack([p.centre for p in parts]), whole.centre)


def test_automatic_gate_holds_every_filtered_pulse():
    """A narrow band-pass stretches the pulse: the gate grows to hold it, up to the
    window."""
    w = grid(256)
    pulse = with_photons(sech2(w, 300e-15)[0], w, 1e6)
    narrow = np.exp(-(((w - w[128]) / 1e12) ** 2))
    alone = vexlume.measure(pulse, w, seed=1, mean_field=pulse, progress=False).gate
    with_filter = vexlume.measure(pulse, w, narrow, seed=1, mean_field=pulse, progress=False).gate
    assert with_filter[1] - with_filter[0] > 2.5 * (alone[1] - alone[0])
    times = vexlume.time_axis(w)
    assert times.min() <= with_filter[0] and with_filter[1] <= times.max()


def test_no_light_means_no_automatic_gate():
    w = grid(32)
    measurement = vexlume.measure(np.zeros((3, 32)), w, progress=False)
    assert measurement.gate is None and measurement.gate_mode == "auto"


WINDOW = 1024 * 2 * math.pi / SPAN   # 32 ps


@pytest.mark.parametrize("gate, message", [
    ((-5, 5), "reaches beyond the time window"),                  # meant as ps
    ((-5e-12, 5e-9), "reaches beyond the time window"),
    ((0.0, 1e-15), "holds only 1 sample"),                        # meant as s, given as fs
    ((-1e-14, 4e-14), "holds only 2 samples"),
])
def test_a_gate_that_looks_like_a_wrong_unit_warns(off_centre, gate, message):
    w, pulse, spectra, _ = off_centre
    with pytest.warns(VexlumeWarning, match=message) as caught:
        vexlume.measure(spectra[:4], w, gate=gate, mean_field=pulse, progress=False)
    assert "seconds" in str(caught[0].message)
    assert caught[0].filename == __file__


@pytest.mark.parametrize("gate", [(-WINDOW / 2, WINDOW / 2), (-1e-12, 1e-12), None, "auto"])
def test_a_sensible_gate_does_not_warn(off_centre, gate):
    w, pulse, spectra, _ = off_centre
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vexlume.measure(spectra[:4], w, gate=gate, mean_field=pulse, progress=False)


@pytest.mark.parametrize("spectra, message", [
    (lambda pulse, w: np.tile(pulse, (500, 1)), "all realisations are identical"),
    (lambda pulse, w: pulse * (1 + 1e-5 * np.random.default_rng(1).standard_normal((500, 1))),
     "times the shot-noise variance"),
], ids=["identical", "classical noise far below shot noise"])
def test_an_ensemble_without_vacuum_warns(off_centre, spectra, message):
    w, pulse, _, masks = off_centre
    measurement = vexlume.measure(spectra(pulse, w), w, masks, seed=1, mean_field=pulse,
                                  progress=False)
    with pytest.warns(VexlumeWarning, match=message) as caught:
        measurement.summary()
    assert "ratios to the quantum limits mean nothing" in str(caught[0].message)
    assert caught[0].filename == __file__


def test_a_coherent_ensemble_does_not_warn(off_centre):
    w, pulse, spectra, masks = off_centre
    measurement = vexlume.measure(spectra[:500], w, masks, seed=1, progress=False)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        measurement.summary()


def test_warning_is_a_user_warning():
    assert issubclass(VexlumeWarning, UserWarning) and vexlume.VexlumeWarning.__module__ == "vexlume"
