"""The centre's model: the vacuum term for a pulse anywhere in the window and for both
vacuum kinds, where the linearised figures stop holding, and the limit from an estimated
mean field."""

import math

import numpy as np
import pytest

import vexlume

from ensembles import SPAN, delayed, gaussian, grid, sech2, shot_noise_limited, with_photons

DT = 2 * math.pi / SPAN


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_ungated_jitter_of_an_off_centre_pulse_is_as_expected(vacuum):
    """10⁴ photons at +3 ps in a 16 ps window: the vacuum term is 3.4 times the coherent
    limit, and for a phase-only vacuum it is 30 % smaller than a vacuum term centred on
    the pulse would say (the window's total vacuum power does not fluctuate)."""
    w = grid(512)
    pulse = delayed(with_photons(sech2(w, 300e-15)[0], w, 1e4), w, 3e-12)
    spectra = shot_noise_limited(pulse, w, 4000, seed=3, vacuum=vacuum)
    summary = vexlume.measure(spectra, w, [np.full(w.size, math.sqrt(0.5))], seed=1, gate=None,
                              mean_field=pulse, vacuum=vacuum, progress=False).summary()
    for row in summary:
        assert row["vacuum_term"] > 3 * row["jitter_limit"]
        assert abs(row["jitter"] / row["jitter_expected"] - 1) <= 3 * row["jitter_se"] / row["jitter_expected"], row
        assert abs(row["mean_centre"] - 3e-12) <= 4 * row["jitter"] / math.sqrt(4000)
        assert not row["jitter_nonlinear"]


@pytest.fixture(scope="module")
def dim_and_bright():
    """A pulse of 10 and of 10⁵ photons in a gate of 51 samples, zero point subtracted."""
    w = grid(256)
    shape, _ = gaussian(w, 300e-15)
    gate = (-25.5 * DT, 25.5 * DT)
    runs = {}
    for photons in (10, 1e5):
        pulse = with_photons(shape, w, photons)
        spectra = shot_noise_limited(pulse, w, 8000, seed=5)
        runs[photons] = vexlume.measure(
            spectra, w, [np.full(w.size, math.sqrt(0.5))], seed=1, gate=gate, mean_field=pulse,
            progress=False).summary()
    return runs


def test_few_photons_in_the_gate_are_flagged_and_the_robust_width_holds(dim_and_bright):
    dim = dim_and_bright[10]
    assert all(dim["jitter_nonlinear"])
    unfiltered = dim.rows[0]
    assert unfiltered["denominator_snr"] < 3
    # the sample spread runs away with the tails; the robust width stays near first order
    assert unfiltered["jitter"] > 3 * unfiltered["jitter_expected"]
    assert abs(unfiltered["jitter_robust"] / unfiltered["jitter_expected"] - 1) < 0.1
    assert "*" in str(dim) and "too few photons in the gate" in str(dim)


def test_bright_pulse_is_not_flagged_and_both_widths_agree(dim_and_bright):
    bright = dim_and_bright[1e5]
    assert not any(bright["jitter_nonlinear"])
    assert all(bright["denominator_snr"] > 100)
    for row in bright:
        assert abs(row["jitter_robust"] - row["jitter_expected"]) <= 3 * row["jitter_robust_se"]
    assert "*" not in str(bright)


def test_estimated_mean_field_gives_the_limit_of_the_true_one():
    """Without a gate, the averaged vacuum of an estimated mean field spreads z/n of
    intensity over the whole window; left in, it raises the limit by 6 % here."""
    w = grid(1024)
    pulse = with_photons(gaussian(w, 300e-15)[0], w, 1e4)
    spectra = shot_noise_limited(pulse, w, 2000, seed=8)
    masks = [np.full(w.size, math.sqrt(0.5))]
    true = vexlume.measure(spectra, w, masks, seed=1, gate=None, mean_field=pulse,
                           progress=False).summary()
    estimated = vexlume.measure(spectra, w, masks, seed=1, gate=None, progress=False).summary()
    for exact, row in zip(true, estimated):
        assert exact["jitter_limit_se"] == 0
        # the statistical error of a limit from 2000 realisations: 0.3 %
        assert 0.001 < row["jitter_limit_se"] / row["jitter_limit"] < 0.01
        assert abs(row["jitter_limit"] - exact["jitter_limit"]) <= 3 * row["jitter_limit_se"]
        assert row["photons"] == pytest.approx(exact["photons"], rel=3 / math.sqrt(1e4 * 2000))
        assert row["jitter_limit_ratio_se"] > exact["jitter_limit_ratio_se"]
