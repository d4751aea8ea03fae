"""Figures of a measurement, its summary and the coherence: drawn, labelled, to scale."""

import re

import numpy as np
import pytest

import vexlume

matplotlib = pytest.importorskip("matplotlib")
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

GATE = (-1e-12, 1e-12)
NAMES = ["attenuator", "band-pass", "blocking"]


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


@pytest.fixture(scope="module")
def ensemble():
    grid = vexlume.Grid.from_wavelength(1550e-9, points=256, time_window=5e-12)
    pulse = vexlume.pulse(grid, "sech2", fwhm=150e-15, photons=1e5)
    vacuum = np.sqrt(vexlume.HBAR * grid.w / (2 * grid.dw))
    rng = np.random.default_rng(5)
    spectra = pulse + vacuum * np.exp(2j * np.pi * rng.random((600, grid.points)))
    masks = [np.full(grid.points, np.sqrt(0.5)),
             np.exp(-((grid.wavelength - 1550e-9) / 8e-9) ** 4),
             np.zeros(grid.points)]
    measurement = vexlume.measure(spectra, grid, masks, seed=1, gate=GATE, zero_point=True,
                                  mean_field=pulse, names=NAMES, progress=False)
    return grid, spectra, measurement


PLOTS = {
    "Measurement.plot": lambda e: e[2].plot(),
    "Summary.plot": lambda e: e[2].summary().plot(),
    "plot_coherence": lambda e: vexlume.plot_coherence(e[1], e[0]),
}


def visible_axes(figure):
    """(axes, 'x' or 'y', label) for every axis that shows ticks."""
    for axes in figure.axes:
        for name, axis in (("x", axes.xaxis), ("y", axes.yaxis)):
            if axis.get_visible():
                yield axes, name, axis.get_label_text()


@pytest.mark.parametrize("draw", PLOTS.values(), ids=PLOTS.keys())
def test_every_plot_draws_and_names_quantity_and_unit(ensemble, draw):
    figure = draw(ensemble)
    assert isinstance(figure, matplotlib.figure.Figure)
    figure.canvas.draw()            # mathtext and layout fail only when drawn
    labels = list(visible_axes(figure))
    assert labels
    for axes, name, label in labels:
        assert label.strip(), f"unlabelled {name} axis in {axes.get_title()!r}"
        categorical = name == "x" and label == "filter"
        assert categorical or re.search(r"\[[^\]]+\]$", label), \
            f"{name} label {label!r} names no unit"


def integral(y, x):
    return float(np.sum((y[1:] + y[:-1]) * np.diff(x)) / 2)


def curve_moments(line):
    """Area and standard deviation of a plotted density."""
    x, y = (np.asarray(values, dtype=float) for values in line.get_data())
    area = integral(y, x)
    return area, np.sqrt(integral(x**2 * y, x) / area)


def unit_scale(label):
    prefix = re.search(r"\[(.?)[Js]\]$", label).group(1)
    return {"": 1.0, "m": 1e-3, "µ": 1e-6, "n": 1e-9, "p": 1e-12, "f": 1e-15, "a": 1e-18,
            "z": 1e-21}[prefix]


def test_measurement_gaussians_are_the_summary_widths_on_the_histogram_scale(ensemble):
    measurement = ensemble[2]
    summary = measurement.summary()
    figure = measurement.plot()
    axes = np.array(figure.axes).reshape(len(summary), 2)
    for row, (energy_axes, centre_axes) in zip(summary.rows[:-1], axes):  # the lit rows
        expected = {energy_axes: row["rin_limit"] * row["mean_energy"],
                    centre_axes: row["jitter_expected"]}
        for panel, sigma in expected.items():
            scale = unit_scale(panel.get_xlabel())
            area, width = curve_moments(panel.get_lines()[0])
            assert area == pytest.approx(1.0, abs=1e-3)     # a density on the axis's unit
            assert width * scale == pytest.approx(sigma, rel=1e-3)
            bars = panel.patches
            bar_area = sum(bar.get_height() * bar.get_width() for bar in bars)
            assert bar_area == pytest.approx(1.0, abs=0.02)  # the histogram too
    notes = " ".join(text.get_text() for text in axes[-1, 0].texts)
    assert "no light passes" in notes


def test_measurement_plot_selects_filters(ensemble):
    measurement = ensemble[2]
    figure = measurement.plot(["band-pass", 0], bins=10)
    assert len(figure.axes) == 4
    titles = [axes.texts[0].get_text().splitlines()[0] for axes in figure.axes[::2]]
    assert titles == ["band-pass", "unfiltered"]
    assert len(figure.axes[0].patches) == 10


@pytest.mark.parametrize("filters, bins, message", [
    (["notch"], 60, "no filter named 'notch'; filters: unfiltered, attenuator"),
    ([7], 60, "filter row 7 is out of range: there are 4 rows"),
    ([], 60, "filters is empty"),
    ([1.5], 60, "filters must be names or row numbers, got 1.5"),
    (None, 0, "bins must be a positive integer, got 0"),
    (None, True, "bins must be a positive integer, got True"),
])
def test_measurement_plot_refuses_bad_arguments(ensemble, filters, bins, message):
    with pytest.raises(vexlume.VexlumeValueError, match=re.escape(message)):
        ensemble[2].plot(filters, bins=bins)


@pytest.fixture(scope="module")
def few_photons():
    """About 300 photons: behind a 3 % attenuator too few are left for the linearised
    centre, so that row is flagged; the others are not."""
    grid = vexlume.Grid.from_wavelength(1550e-9, points=256, time_window=5e-12)
    pulse = vexlume.pulse(grid, "sech2", fwhm=150e-15, photons=300)
    vacuum = np.sqrt(vexlume.HBAR * grid.w / (2 * grid.dw))
    rng = np.random.default_rng(8)
    spectra = pulse + vacuum * np.exp(2j * np.pi * rng.random((800, grid.points)))
    masks = [np.full(grid.points, np.sqrt(0.5)), np.full(grid.points, np.sqrt(0.03))]
    measurement = vexlume.measure(spectra, grid, masks, seed=2, mean_field=pulse,
                                  names=["attenuator 50 %", "attenuator 3 %"], progress=False)
    summary = measurement.summary()
    assert list(summary["jitter_nonlinear"]) == [False, False, True]
    return measurement, summary


def test_flagged_centre_rows_are_marked_with_their_robust_width(few_photons):
    measurement, summary = few_photons
    figure = measurement.plot()
    figure.canvas.draw()
    centre_axes = figure.axes[1::2]
    notes = ["\n".join(text.get_text() for text in axes.texts) for axes in centre_axes]
    assert ["linearisation fails" in note for note in notes] == [False, False, True]
    assert centre_axes[2].get_facecolor() != centre_axes[1].get_facecolor()
    robust = summary.rows[2]["jitter_robust"]
    prefix_scale = unit_scale(centre_axes[2].get_xlabel())
    assert f"robust width {robust / prefix_scale:.3g}" in notes[2]


def test_summary_plot_shows_the_robust_width_where_the_jitter_fails(few_photons):
    _, summary = few_photons
    figure = summary.plot()
    jitter, robust = figure.axes[0].containers[1:]
    x, y = jitter.lines[0].get_data()
    # the jitter against what a coherent pulse gives in this gate; not where it fails
    np.testing.assert_allclose(y[:2], summary["jitter_expected_ratio"][:2])
    assert np.isnan(y[2])
    x, y = robust.lines[0].get_data()
    row = summary.rows[2]
    np.testing.assert_allclose(y, [row["jitter_robust"] / row["jitter_expected"]])
    assert "linearisation fails" in robust.get_label()


def test_summary_plot_points_are_the_ratios_with_their_errors(ensemble):
    summary = ensemble[2].summary()
    figure, axes = plt.subplots()
    assert summary.plot(axes) is figure
    rin = axes.containers[0]
    x, y = rin.lines[0].get_data()
    np.testing.assert_allclose(y, summary["rin_ratio"])
    heights = [segment[1, 1] - segment[0, 1] if len(segment) else np.nan
               for segment in rin.lines[2][0].get_segments()]
    np.testing.assert_allclose(heights, 2 * summary["rin_ratio_se"])  # none where unlit
    assert [tick.get_text() for tick in axes.get_xticklabels()] == ["unfiltered", *NAMES]
    assert any(np.allclose(line.get_ydata(), 1.0) for line in axes.get_lines())


def test_coherence_plot_shows_the_coherence_and_photons_per_mode(ensemble):
    grid, spectra, _ = ensemble
    figure = vexlume.plot_coherence(spectra, grid)
    coherence_axes, spectrum_axes = figure.axes
    wavelength_nm, g12 = coherence_axes.get_lines()[0].get_data()
    order = np.argsort(grid.wavelength)
    np.testing.assert_allclose(wavelength_nm, grid.wavelength[order] * 1e9)
    np.testing.assert_allclose(g12, vexlume.coherence(spectra, grid)[order])
    _, photons = spectrum_axes.get_lines()[0].get_data()
    # the wings hold the vacuum alone: half a photon per mode
    assert photons.min() == pytest.approx(0.5, abs=5e-3)
    low, high = coherence_axes.get_xlim()
    bright = grid.wavelength[np.abs(vexlume.pulse(grid, fwhm=150e-15, photons=1) ** 2
                                    ).argmax()] * 1e9
    assert low < bright < high and (low, high) != (wavelength_nm[0], wavelength_nm[-1])

    sums = vexlume.CoherenceSums.of(spectra)
    again = vexlume.plot_coherence(sums, grid, wavelength_range=(1500e-9, 1600e-9))
    np.testing.assert_allclose(again.axes[0].get_lines()[0].get_ydata(), g12)
    assert again.axes[0].get_xlim() == pytest.approx((1500, 1600))


@pytest.mark.parametrize("call, message", [
    (lambda g, s: vexlume.plot_coherence(s, g, wavelength_range=(1.6e-6, 1.5e-6)),
     "wavelength_range must be two positive wavelengths in metres in rising order"),
    (lambda g, s: vexlume.plot_coherence(s, g, wavelength_range="wide"),
     "wavelength_range must be two wavelengths in metres"),
    (lambda g, s: vexlume.plot_coherence(vexlume.CoherenceSums.of(s[:, :100]), g),
     "the sums have 100 points but w has 256"),
    (lambda g, s: vexlume.plot_coherence(s[:, :100], g),
     "spectra has 100 points per realisation but w has 256"),
])
def test_coherence_plot_refuses_bad_arguments(ensemble, call, message):
    grid, spectra, _ = ensemble
    with pytest.raises(vexlume.VexlumeValueError, match=re.escape(message)):
        call(grid, spectra)


def test_matplotlib_is_imported_only_to_draw(vexlume_child):
    done = vexlume_child(
        "import sys, numpy as np, vexlume\n"
        "w = np.linspace(1.1e15, 1.3e15, 64)\n"
        "vexlume.measure(np.ones((3, 64)) + 0j, w, progress=False, gate=None)\n"
        "print(sorted(name for name in sys.modules if name.startswith('matplotlib')))\n")
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "[]"


def test_without_matplotlib_the_plots_say_what_to_install(vexlume_child):
    done = vexlume_child(
        "import sys\n"
        "sys.modules['matplotlib'] = None\n"
        "import numpy as np, vexlume\n"
        "w = np.linspace(1.1e15, 1.3e15, 64)\n"
        "try:\n"
        "    vexlume.plot_coherence(np.ones((3, 64)), w)\n"
        "except vexlume.VexlumeRuntimeError as error:\n"
        "    print(error)\n")
    assert done.returncode == 0, done.stderr
    assert "pip install 'vexlume[plot]'" in done.stdout


def test_docstring_example_runs_as_shown():
    import doctest

    import vexlume._plots

    result = doctest.testmod(vexlume._plots, extraglobs=dict(np=np, vexlume=vexlume))
    assert result.attempted > 0 and result.failed == 0
