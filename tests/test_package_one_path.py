"""One measurement path: the same checks, errors, gates and bits whichever way an
ensemble reaches the package."""

import math
import signal
import threading

import numpy as np
import pytest

import vexlume
from vexlume import Grid, VexlumeValueError

POINTS = 128
W = np.linspace(1.15e15, 1.25e15, POINTS)
PULSE = np.exp(-((W - 1.2e15) / 1e13) ** 2) * 3e-12


def ensemble(rows, seed=3):
    return vexlume.coherent_ensemble(PULSE, W, rows, seed=seed, progress=False)


# --- grids in other units --------------------------------------------------------------

C = 299_792_458.0
WAVELENGTHS_M = np.linspace(1.5e-6, 1.6e-6, POINTS)
GRIDS_IN_OTHER_UNITS = {
    "wavelengths in metres": (WAVELENGTHS_M, "wavelength axis in metres"),
    "wavelengths in nanometres": (WAVELENGTHS_M * 1e9, "wavelengths in nanometres"),
    "detunings": (np.linspace(1e11, 2e11, POINTS), "detunings from a carrier"),
    "far beyond light": (np.linspace(1e18, 2e18, POINTS), "rad/s"),
}
PUBLIC_CALLS = {
    "measure": lambda w: vexlume.measure(np.ones((2, POINTS), complex), w, progress=False),
    "coherent_ensemble": lambda w: vexlume.coherent_ensemble(np.ones(POINTS), w, 2,
                                                             progress=False),
    "Grid": Grid,
    "time_axis": vexlume.time_axis,
    "energy": lambda w: vexlume.energy(np.ones(POINTS), w),
    "pulse": lambda w: vexlume.pulse(w, fwhm=1e-13, energy=1e-12),
    "coherence": lambda w: vexlume.coherence(np.ones((2, POINTS), complex), w),
}


@pytest.mark.parametrize("call", PUBLIC_CALLS.values(), ids=PUBLIC_CALLS)
@pytest.mark.parametrize("grid, hint", GRIDS_IN_OTHER_UNITS.values(), ids=GRIDS_IN_OTHER_UNITS)
def test_grids_in_other_units_are_refused_everywhere(call, grid, hint):
    with pytest.raises(VexlumeValueError, match="rad/s") as raised:
        call(grid)
    assert str(raised.value).startswith("w must be absolute angular frequencies")
    assert hint in str(raised.value)


def test_a_grid_converted_from_a_wavelength_axis_is_named():
    w = np.sort(2 * math.pi * C / WAVELENGTHS_M)
    with pytest.raises(VexlumeValueError, match="uniform wavelength axis"):
        vexlume.measure(np.ones((2, POINTS), complex), w, progress=False)


def test_a_grid_in_hz_of_light_is_a_valid_grid():
    """2π is missing, but the values are far-infrared angular frequencies: accepted."""
    grid = W / (2 * math.pi)
    assert vexlume.time_axis(grid).shape == (POINTS,)


# --- gates on sample times -------------------------------------------------------------

@pytest.mark.parametrize("points, carrier, step", [
    (64, 1.2e15, 3.1e11), (100, 2.3e15, 1.7e12), (255, 4.1e14, 2.9e11), (1000, 1.9e15, 7.3e10),
])
def test_a_gate_on_textbook_sample_times_holds_exactly_those_samples(points, carrier, step):
    w = carrier + step * (np.arange(points) - points // 2)
    field = np.exp(-((w - carrier) / (points * step / 8)) ** 2)
    spectra = field + 0.1 * field * np.exp(1j * np.arange(6)[:, None] * np.linspace(0, 3, points))
    dt_textbook = 2 * math.pi / (points * step)   # another order of operations than the code's
    for first, last in [(-7, 5), (-3, 3), (1, 9)]:
        on_samples = vexlume.measure(spectra, w, gate=(first * dt_textbook, last * dt_textbook),
                                     seed=1, progress=False)
        between = vexlume.measure(spectra, w, gate=((first - 0.5) * dt_textbook,
                                                    (last + 0.5) * dt_textbook),
                                  seed=1, progress=False)
        np.testing.assert_array_equal(on_samples.centre, between.centre)
        assert on_samples.gate == (first * dt_textbook, last * dt_textbook)


# --- errors ----------------------------------------------------------------------------

class Alarm(Exception):
    pass


@pytest.mark.parametrize("raised", [TimeoutError, RuntimeError, ValueError, Alarm])
@pytest.mark.parametrize("call", [
    lambda: vexlume.measure(np.broadcast_to(PULSE, (100_000, POINTS)), W, progress=False,
                            seed=1),
    lambda: vexlume.coherent_ensemble(PULSE, W, 100_000, progress=False, seed=1),
], ids=["measure", "coherent_ensemble"])
def test_an_exception_from_a_signal_handler_reaches_the_caller_unchanged(call, raised):
    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signals reach the main thread only")

    def handler(signum, frame):
        raise raised("the handler's own")

    previous = signal.signal(signal.SIGALRM, handler)
    signal.setitimer(signal.ITIMER_REAL, 0.05)
    try:
        with pytest.raises(raised, match="the handler's own") as caught:
            for _ in range(1000):   # most of the time is spent inside the native call
                call()
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    assert type(caught.value) is raised


@pytest.mark.parametrize("call, message", [
    (lambda: vexlume.coherent_ensemble(PULSE, W, 2**62, seed=1), "more than any machine"),
    (lambda: Grid.from_wavelength(1550e-9, points=2**40, time_window=1e-9), "points = "),
    (lambda: vexlume.coherent_ensemble(PULSE, W, -1, seed=1), "non-negative"),
])
def test_impossible_requests_are_value_errors(call, message):
    with pytest.raises(VexlumeValueError, match=message):
        call()


# --- stores ----------------------------------------------------------------------------

class RewrittenStore:
    """A store whose rows change after the first complete reading."""

    def __init__(self, spectra):
        self.spectra, self.shape, self.dtype = spectra, spectra.shape, spectra.dtype
        self.chunks = (16, spectra.shape[1])
        self.rows_read = 0

    def __getitem__(self, rows):
        block = self.spectra[rows]
        self.rows_read += block.shape[0]
        if self.rows_read > self.shape[0]:
            block = block * 1.0000001
        return block


def test_a_store_rewritten_between_its_readings_is_refused():
    with pytest.raises(VexlumeValueError, match="spectra changed while they were read"):
        vexlume.measure(RewrittenStore(ensemble(100)), W, seed=1, progress=False)


@pytest.mark.parametrize("mean_field, gate", [(PULSE, "auto"), (None, None)])
def test_a_store_is_read_once_when_the_gate_needs_no_mean_field_first(mean_field, gate):
    store = RewrittenStore(ensemble(100))
    vexlume.measure(store, W, seed=1, progress=False, mean_field=mean_field, gate=gate)
    assert store.rows_read == 100


def test_streamed_and_in_memory_mean_fields_are_the_same_bits(monkeypatch):
    spectra = ensemble(1000)
    whole = vexlume.measure(spectra, W, seed=2, progress=False)
    for block_rows in (1, 7, 256, 300):
        store = RewrittenStore(spectra)
        store.chunks = (block_rows, POINTS)
        monkeypatch.setattr(vexlume._sources, "BLOCK_BYTES", block_rows * POINTS * 16)
        streamed = vexlume.measure(store, W, seed=2, progress=False, gate=whole.gate)
        np.testing.assert_array_equal(streamed.mean_field, whole.mean_field)
        np.testing.assert_array_equal(streamed.energy, whole.energy)


# --- seeds and renamed arguments ------------------------------------------------------

def test_an_unseeded_measurement_records_a_seed_that_repeats_it():
    spectra = ensemble(50)
    first = vexlume.measure(spectra, W, [np.full(POINTS, 0.5)], progress=False)
    assert isinstance(first.seed, int)
    again = vexlume.measure(spectra, W, [np.full(POINTS, 0.5)], seed=first.seed, progress=False)
    np.testing.assert_array_equal(first.energy, again.energy)
    np.testing.assert_array_equal(first.centre, again.centre)


@pytest.mark.parametrize("old, new", [
    (lambda: Grid.from_wavelength(centre=1550e-9, points=64, time_window=1e-12),
     lambda: Grid.from_wavelength(carrier=1550e-9, points=64, time_window=1e-12)),
    (lambda: Grid.from_frequency(centre=193e12, points=64, time_window=1e-12),
     lambda: Grid.from_frequency(193e12, 64, time_window=1e-12)),
    (lambda: vexlume.energy(PULSE, grid=W), lambda: vexlume.energy(PULSE, W)),
    (lambda: vexlume.fwhm(PULSE, grid=W), lambda: vexlume.fwhm(PULSE, w=W)),
])
def test_old_argument_names_keep_working_with_a_warning_naming_the_new(old, new):
    with pytest.warns(DeprecationWarning, match="deprecated.*use (carrier|w)="):
        result = old()
    np.testing.assert_array_equal(np.asarray(result), np.asarray(new()))
