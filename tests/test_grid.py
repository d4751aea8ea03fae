"""vexlume.Grid: grids from wavelengths and frequencies, their time axis, and their checks."""

import math
import pickle
import re

import numpy as np
import pytest

import vexlume
from vexlume import Grid, VexlumeTypeError, VexlumeValueError

C = vexlume.SPEED_OF_LIGHT


@pytest.mark.parametrize("points", [2, 5, 1024, 4096])
@pytest.mark.parametrize("build, carrier", [
    (lambda points: Grid.from_wavelength(1550e-9, points, time_window=20e-12),
     2 * math.pi * C / 1550e-9),
    (lambda points: Grid.from_frequency(193.4e12, points, time_window=20e-12),
     2 * math.pi * 193.4e12),
    (lambda points: Grid.from_wavelength(800e-9, points, time_step=20e-12 / points),
     2 * math.pi * C / 800e-9),
], ids=["wavelength", "frequency", "time step"])
def test_grid_round_trips_between_wavelength_angular_frequency_and_hertz(build, carrier, points):
    grid = build(points)
    assert grid.points == len(grid) == points
    assert grid.carrier_index == points // 2
    assert grid.w[points // 2] == grid.carrier == carrier        # exactly on a grid point
    assert grid.dw == pytest.approx(2 * math.pi / 20e-12, rel=1e-9)
    assert np.allclose(np.diff(grid.w), grid.dw, rtol=1e-9, atol=0)
    assert grid.time_window == pytest.approx(20e-12, rel=1e-9)
    assert grid.dt * points == pytest.approx(grid.time_window, rel=1e-15)
    assert np.allclose(grid.frequency * 2 * np.pi, grid.w, rtol=1e-15, atol=0)
    assert np.allclose(grid.wavelength * grid.frequency, C, rtol=1e-15, atol=0)
    assert grid.carrier_wavelength == pytest.approx(2 * math.pi * C / carrier, rel=1e-15)
    assert grid.carrier_frequency * 2 * math.pi == pytest.approx(carrier, rel=1e-15)
    assert Grid(grid.w) == grid and Grid(grid) == grid
    assert Grid(list(grid.w)) == grid


def test_time_axis_is_the_package_time_axis_in_its_order():
    grid = Grid.from_wavelength(1030e-9, 5, time_window=10e-12)
    np.testing.assert_array_equal(grid.t, vexlume.time_axis(grid.w))
    np.testing.assert_array_equal(vexlume.time_axis(grid), grid.t)
    np.testing.assert_allclose(grid.t / grid.dt, [0, 1, 2, -2, -1], atol=1e-12)


def test_grid_is_immutable_and_owns_its_values():
    w = np.linspace(1.1e15, 1.3e15, 16)
    grid = Grid(w)
    w[:] = 0                                    # the caller's array changes...
    assert grid.w[0] == 1.1e15                  # ...the grid does not
    for name in ("w", "t"):
        with pytest.raises(ValueError):
            getattr(grid, name)[0] = 1.0
    with pytest.raises(AttributeError, match="immutable"):
        grid.w = w
    with pytest.raises(AttributeError, match="immutable"):
        grid.anything = 1
    copy = pickle.loads(pickle.dumps(grid))
    assert copy == grid and hash(copy) == hash(grid)
    assert grid != Grid(grid.w + 1e12)


def test_repr_shows_carrier_wavelength_span_and_time_window():
    grid = Grid.from_wavelength(1550e-9, 4096, time_window=20e-12)
    text = repr(grid)
    assert "4096 points" in text
    assert "carrier 1550 nm" in text
    assert "193.4 THz" in text
    assert "time window 20 ps" in text and "dt = 4.883 fs" in text
    low, high = (float(x) for x in re.search(r"span ([\d.]+)–([\d.]+) nm", text).groups())
    assert low == pytest.approx(grid.wavelength[-1] * 1e9, rel=1e-4)
    assert high == pytest.approx(grid.wavelength[0] * 1e9, rel=1e-4)


def test_a_grid_in_hertz_given_as_angular_frequency_shows_in_its_repr():
    right = Grid.from_frequency(193.4e12, 1024, time_window=10e-12)
    wrong = Grid(right.frequency)               # forgot the factor 2π
    assert "carrier 1550" in repr(right)
    assert "carrier 9739" in repr(wrong)        # 2π times the wavelength
    assert "time window 62.83 ps" in repr(wrong)


@pytest.mark.parametrize("w, error, message", [
    (np.linspace(-1e14, 1e14, 8), VexlumeValueError, "includes or crosses zero"),
    (np.array([1e15]), VexlumeValueError, "at least 2 points"),
    (np.array([1e15, 2e15, 2.5e15]), VexlumeValueError, "must be uniform"),
    (np.array([2e15, 1e15]), VexlumeValueError, "strictly increasing"),
    (np.array([1e15, np.nan]), VexlumeValueError, "must be finite"),
    (np.ones((2, 4)), VexlumeValueError, "one-dimensional"),
    (np.array([1e15, 2e15], complex), VexlumeTypeError, "must be real"),
    (np.array([True, False]), VexlumeTypeError, "boolean"),
])
def test_grid_from_an_array_is_checked_as_measure_checks_w(w, error, message):
    with pytest.raises(error, match=message) as from_grid:
        Grid(w)
    with pytest.raises(error) as from_measure:
        vexlume.measure(np.zeros((1, w.shape[-1]), complex), w, progress=False)
    assert str(from_grid.value) == str(from_measure.value)


@pytest.mark.parametrize("build, error, message", [
    (lambda: Grid.from_wavelength(-1550e-9, 64, time_window=1e-12), VexlumeValueError,
     "carrier must be positive"),
    (lambda: Grid.from_wavelength("1550 nm", 64, time_window=1e-12), VexlumeTypeError,
     "carrier must be a real number"),
    (lambda: Grid.from_wavelength(1550e-9, 1, time_window=1e-12), VexlumeValueError,
     "points must be at least 2"),
    (lambda: Grid.from_wavelength(1550e-9, 64.0, time_window=1e-12), VexlumeTypeError,
     "points must be an integer"),
    (lambda: Grid.from_wavelength(1550e-9, True, time_window=1e-12), VexlumeTypeError,
     "points must be an integer"),
    (lambda: Grid.from_wavelength(1550e-9, 64), VexlumeTypeError, "exactly one of"),
    (lambda: Grid.from_wavelength(1550e-9, 64, time_window=1e-12, time_step=1e-14),
     VexlumeTypeError, "exactly one of"),
    (lambda: Grid.from_frequency(193e12, 64, time_window=0.0), VexlumeValueError,
     "time_window must be positive"),
    (lambda: Grid.from_frequency(193e12, 64, time_step=float("inf")), VexlumeValueError,
     "time_step must be positive and finite"),
    (lambda: Grid.from_wavelength(1550e-9, 1024, time_step=1e-15), VexlumeValueError,
     r"below zero frequency.*must exceed π/carrier = 2.585 fs"),
    (lambda: Grid.from_wavelength(1550e-9, 64, time_window=1e-3), VexlumeValueError,
     "too fine"),
])
def test_grid_constructors_refuse_bad_values(build, error, message):
    with pytest.raises(error, match=message):
        build()


def test_measure_takes_a_grid_wherever_it_takes_w():
    grid = Grid.from_wavelength(1550e-9, 64, time_window=5e-12)
    spectra = np.random.default_rng(3).normal(size=(20, 64)) * 1e-12 + 0j
    mask = np.full(64, 0.5)
    by_grid = vexlume.measure(spectra, grid, mask, seed=5, progress=False)
    by_array = vexlume.measure(spectra, grid.w, mask, seed=5, progress=False)
    np.testing.assert_array_equal(by_grid.energy, by_array.energy)
    np.testing.assert_array_equal(by_grid.centre, by_array.centre)
    np.testing.assert_array_equal(np.asarray(grid), grid.w)
