"""The automatic gate: one per row, from that row's own mean pulse, holding the true pulse
even when the mean field is estimated from a few photons."""

import numpy as np
import pytest

import vexlume
from vexlume import _gate

GRID = vexlume.Grid.from_wavelength(1550e-9, 1024, time_window=20e-12)
ROWS = 2000


def true_gate_samples(field, gate):
    """Which samples of the trace (time order) `gate` holds, and the true intensity."""
    times = np.sort(GRID.t)
    intensity = np.fft.fftshift(np.abs(np.fft.ifft(field) * GRID.points) ** 2)
    inside = (times >= gate[0]) & (times <= gate[1])
    return inside, intensity


@pytest.fixture(scope="module")
def filters():
    return {"unfiltered": np.ones(GRID.points),
            "2 nm band-pass": vexlume.band_pass(GRID, 1550e-9, 2e-9, "gaussian"),
            "attenuator": vexlume.attenuator(GRID, 0.3),
            "dispersion": vexlume.dispersion(GRID, gdd=3e-26)}


@pytest.mark.parametrize("photons", [10, 1e3])
@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_gate_from_a_noisy_mean_holds_the_true_pulse(photons, vacuum, filters, monkeypatch):
    """At most 1e-6 of the true filtered pulse's energy outside the gate (before the
    margin), and never narrower than the gate the true mean field gives."""
    monkeypatch.setattr(_gate, "AUTO_GATE_MARGIN", 0)
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=photons)
    masks = np.stack(list(filters.values())[1:])
    true_gates = _gate.auto_gates(GRID.w, masks, field, 0)
    for seed in range(3):
        ensemble = vexlume.coherent_ensemble(field, GRID, ROWS, seed=seed, vacuum=vacuum,
                                             progress=False)
        gates = _gate.auto_gates(GRID.w, masks, ensemble.mean(axis=0), ROWS)
        for name, mask, gate, true_gate in zip(filters, [np.ones(GRID.points), *masks], gates,
                                               true_gates):
            if gate is None:        # the whole window
                continue
            inside, intensity = true_gate_samples(mask * field, gate)
            outside = intensity[~inside].sum() / intensity.sum()
            assert outside <= 1e-6, (name, seed, outside)
            assert gate[0] <= true_gate[0] and gate[1] >= true_gate[1], (name, seed)


def test_gate_from_the_true_mean_field_holds_all_but_the_bound(filters, monkeypatch):
    monkeypatch.setattr(_gate, "AUTO_GATE_MARGIN", 0)
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e4)
    masks = np.stack(list(filters.values())[1:])
    for mask, gate in zip([np.ones(GRID.points), *masks],
                          _gate.auto_gates(GRID.w, masks, field, 0)):
        inside, intensity = true_gate_samples(mask * field, gate)
        outside = intensity[~inside].sum() / intensity.sum()
        assert outside <= 1e-6
        # the shortest such run: one sample less on either side leaves out too much
        edges = np.flatnonzero(inside)[[0, -1]]
        for edge in edges:
            fewer = inside.copy()
            fewer[edge] = False
            assert intensity[~fewer].sum() / intensity.sum() > 1e-6 or edges[0] == edges[1]


def test_a_row_without_light_has_no_gate():
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e4)
    masks = np.stack([np.zeros(GRID.points), np.ones(GRID.points)])
    for rows in (0, 100):
        gates = _gate.auto_gates(GRID.w, masks, field, rows)
        assert gates[1] is None and gates[0] is not None and gates[0] == gates[2]


def test_gate_from_well_measured_mean_is_close_to_the_true_one():
    """With many photons the noise allowance costs little: the gate from the estimated mean
    is the true one to within a few samples."""
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e8)
    ensemble = vexlume.coherent_ensemble(field, GRID, ROWS, seed=1, progress=False)
    (estimated,) = _gate.auto_gates(GRID.w, np.zeros((0, GRID.points)),
                                    ensemble.mean(axis=0), ROWS)
    (true,) = _gate.auto_gates(GRID.w, np.zeros((0, GRID.points)), field, 0)
    assert true[0] - 4 * GRID.dt <= estimated[0] <= true[0]
    assert true[1] <= estimated[1] <= true[1] + 4 * GRID.dt
