"""The automatic gate: one per row, from that row's own mean pulse, holding the true pulse
even when the mean field is estimated from a few photons."""

import math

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


# --- a gate per row in measure ----------------------------------------------------------

@pytest.fixture(scope="module")
def narrow_filter_case():
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e5)
    ensemble = vexlume.coherent_ensemble(field, GRID, 1500, seed=8, progress=False)
    wide = np.stack([vexlume.attenuator(GRID, 0.5)])
    narrow = np.stack([vexlume.attenuator(GRID, 0.5), vexlume.band_pass(GRID, 1550e-9, 1e-9)])
    return field, ensemble, wide, narrow


@pytest.mark.parametrize("options", [
    dict(),                                    # automatic gates from the estimated mean field
    dict(mean_field="true"),                   # ... from the true mean field
    dict(gate=(-1e-12, 1.5e-12)),              # one explicit gate for every row
    dict(gate=None),
], ids=["auto-estimated", "auto-true", "explicit", "none"])
def test_a_rows_figures_do_not_depend_on_the_other_filters(narrow_filter_case, options):
    field, ensemble, wide, narrow = narrow_filter_case
    if options.get("mean_field") == "true":
        options = dict(options, mean_field=field)
    alone = vexlume.measure(ensemble, GRID, wide, seed=3, progress=False, **options)
    shared = vexlume.measure(ensemble, GRID, narrow, seed=3, progress=False, **options)
    assert alone.gates == shared.gates[:2]
    for row in (0, 1):
        np.testing.assert_array_equal(alone.energy[row], shared.energy[row])
        np.testing.assert_array_equal(alone.centre[row], shared.centre[row])
    for mine, theirs in zip(alone.summary(), shared.summary()):
        assert mine.keys() == theirs.keys()
        for key in mine:
            assert mine[key] == theirs[key] or (mine[key] != mine[key]
                                                and theirs[key] != theirs[key]), key


def test_each_row_has_its_own_automatic_gate_and_an_explicit_one_serves_all(
        narrow_filter_case):
    field, ensemble, _, narrow = narrow_filter_case
    auto = vexlume.measure(ensemble, GRID, narrow, seed=3, mean_field=field, progress=False)
    unfiltered, attenuated, band = auto.gates
    assert unfiltered == attenuated                  # the same pulse, scaled
    # a 1 nm band-pass stretches the pulse: its gate is wider, the others keep theirs
    assert band[0] < unfiltered[0] and band[1] > unfiltered[1]
    assert unfiltered[1] - unfiltered[0] < 2e-12
    assert auto.gate == (band[0], band[1]) and auto.gate_mode == "auto"
    summary = auto.summary()
    assert summary.gates == auto.gates
    header = summary.describe()
    for name in auto.names:
        assert name in header
    given = vexlume.measure(ensemble, GRID, narrow, seed=3, gate=(-1e-12, 1e-12),
                            progress=False)
    assert given.gates == ((-1e-12, 1e-12),) * 3 and given.gate == (-1e-12, 1e-12)
    assert str(given.summary()).splitlines()[0].startswith("gate -1 to 1 ps;")


def test_gates_are_saved_and_loaded(narrow_filter_case, tmp_path):
    field, ensemble, _, narrow = narrow_filter_case
    measured = vexlume.measure(ensemble[:100], GRID, narrow, seed=3, mean_field=field,
                               progress=False)
    measured.save(tmp_path / "m.npz")
    loaded = vexlume.load(tmp_path / "m.npz")
    assert loaded.gates == measured.gates and loaded.gate == measured.gate


# --- what the table prints where there is no number -------------------------------------

def test_table_prints_no_ratio_for_dark_rows_and_no_jitter_ratio_for_flagged_ones():
    field = vexlume.pulse(GRID, "sech2", fwhm=100e-15, photons=1e5)
    ensemble = vexlume.coherent_ensemble(field, GRID, 800, seed=4, progress=False)
    masks = np.stack([np.zeros(GRID.points),               # blocks everything: no light
                      vexlume.attenuator(GRID, 3e-4)])     # 30 photons: beyond linear
    summary = vexlume.measure(ensemble, GRID, masks, seed=5, mean_field=field,
                              names=["dark", "faint"], progress=False).summary()
    dark, faint = summary.row("dark"), summary.row("faint")
    assert faint["jitter_nonlinear"] and math.isfinite(faint["jitter_ratio"])
    lines = {line.split()[0]: line for line in str(summary).splitlines()[3:6]}
    header = str(summary).splitlines()[1]
    cells = lambda line: [cell for cell in line.split("  ") if cell.strip()]   # noqa: E731
    columns = [cell.strip() for cell in cells(header)]
    dark_cells = dict(zip(columns, (cell.strip() for cell in cells(lines["dark"]))))
    faint_cells = dict(zip(columns, (cell.strip() for cell in cells(lines["faint"]))))
    for column in ("RIN/SNL", "jitter/expected", "r(E, E₀)"):
        assert dark_cells[column] == "—", column
    assert faint_cells["jitter/expected"] == "— *"
    assert faint_cells["RIN/SNL"] != "—" and faint_cells[columns[-2]] != "—"   # robust width
    assert "±" in lines["unfiltered"]
    assert math.isnan(dark["rin_ratio"]) and math.isnan(dark["jitter_ratio"])


def test_an_ensemble_without_light_says_so():
    vacuum = vexlume.coherent_ensemble(np.zeros(GRID.points, np.complex128), GRID, 500, seed=2,
                                       progress=False)
    with pytest.warns(vexlume.VexlumeWarning, match="holds no light") as caught:
        summary = vexlume.measure(vacuum, GRID, seed=1, progress=False).summary()
    assert not any("no vacuum" in str(warning.message) for warning in caught)
    line = str(summary).splitlines()[3]
    assert math.isnan(summary.row("unfiltered")["rin_ratio"]) and "±" not in line
