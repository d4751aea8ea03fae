"""vexlume.measure on the native module: reproducibility, agreement with the NumPy model,
progress, other threads, Ctrl-C."""

import math
import sys
import threading
import time

import numpy as np
import pytest

import measure_model
import vexlume
from conftest import HALF_HBAR, native_is_model


def grid(points=64):
    return np.linspace(1.15e15, 1.25e15, points)


@pytest.fixture(scope="module")
def ensemble():
    """24 noisy pulses on 64 points and three masks (a flat attenuator, a band-pass, a block)."""
    w = grid()
    dw = w[1] - w[0]
    rng = np.random.default_rng(11)
    pulse = np.exp(-(((w - 1.2e15) / 1e13) ** 2)) * 3e-16
    noise = np.sqrt(HALF_HBAR * w / dw) * np.exp(2j * np.pi * rng.random((24, w.size)))
    masks = np.array([np.full(w.size, 0.6), np.exp(-(((w - 1.2e15) / 5e12) ** 4)),
                      np.zeros(w.size)])
    return pulse + noise, w, masks


KEYWORDS = [dict(gate=None, zero_point=False), dict(gate=None, zero_point=True),
            dict(gate=(-2e-13, 3e-13), zero_point=False),
            dict(gate=(-2e-13, 3e-13), zero_point=True)]


@pytest.mark.parametrize("keywords", KEYWORDS)
def test_seeded_rows_depend_on_seed_row_and_mask_only(ensemble, keywords):
    spectra, w, masks = ensemble
    whole = vexlume.measure(spectra, w, masks, seed=99, threads=1, progress=False, **keywords)
    other_threads = vexlume.measure(spectra, w, masks, seed=99, threads=2, progress=False, **keywords)
    assert np.array_equal(whole.energy, other_threads.energy)
    assert np.array_equal(whole.centre, other_threads.centre, equal_nan=True)
    for a, b in [(0, 7), (7, 8), (8, 24)]:
        part = vexlume.measure(spectra[a:b], w, masks, seed=99, first_row=a, progress=False, **keywords)
        assert np.array_equal(part.energy, whole.energy[:, a:b])
        assert np.array_equal(part.centre, whole.centre[:, a:b], equal_nan=True)
    # the first masks' noise does not depend on which masks follow
    fewer = vexlume.measure(spectra, w, masks[:2], seed=99, progress=False, **keywords)
    assert np.array_equal(fewer.energy, whole.energy[:3])


def test_seed_and_entropy_change_the_noise(ensemble):
    spectra, w, masks = ensemble
    runs = [vexlume.measure(spectra, w, masks[:1], seed=seed, progress=False).energy
            for seed in (1, 2, None, None)]
    for i in range(len(runs)):
        for j in range(i):
            assert np.array_equal(runs[i][0], runs[j][0])          # row 0 has no added noise
            assert not np.array_equal(runs[i][1], runs[j][1])


@pytest.mark.parametrize("keywords", KEYWORDS)
def test_unfiltered_row_matches_the_numpy_model(ensemble, keywords):
    spectra, w, masks = ensemble
    result = vexlume.measure(spectra, w, masks, seed=3, progress=False, **keywords)
    energy, centre = measure_model.measure(
        spectra, w, masks, 3, 0, keywords["gate"], keywords["zero_point"], None, None)
    assert np.allclose(result.energy[0], energy[0], rtol=1e-12, atol=0)
    dt = 2 * math.pi / (w.size * (w[1] - w[0]))
    assert np.allclose(result.centre[0], centre[0], rtol=0, atol=1e-9 * dt)


def test_filtered_rows_match_the_numpy_model_in_distribution():
    """Means and spreads of the filtered energies and centres agree with the model's."""
    w = grid(128)
    pulse = np.exp(-(((w - 1.2e15) / 1e13) ** 2)) * 3e-15 + 0j   # about 1000 photons
    spectra = np.tile(pulse, (3000, 1))
    masks = np.array([np.full(w.size, 0.5), np.exp(-(((w - 1.2e15) / 5e12) ** 2))])
    arguments = (spectra, w, masks, 5, 0, (-5e-13, 5e-13), True, None, None)
    model_energy, model_centre = measure_model.measure(*arguments)
    result = vexlume.measure(*arguments[:3], seed=5, gate=(-5e-13, 5e-13), zero_point=True,
                             progress=False)
    n = spectra.shape[0]
    for ours, theirs in ((result.energy[1:], model_energy[1:]), (result.centre[1:], model_centre[1:])):
        for a, b in zip(ours, theirs):
            sigma = np.sqrt((a.var() + b.var()) / n)
            assert abs(a.mean() - b.mean()) < 5 * sigma
            assert abs(a.std() / b.std() - 1) < 5 / math.sqrt(n)


def test_blocking_mask_with_zero_point_gives_zero_energy(ensemble):
    spectra, w, masks = ensemble
    result = vexlume.measure(spectra, w, masks, zero_point=True, progress=False)
    vacuum = np.sum(HALF_HBAR * np.abs(w))
    assert np.all(np.abs(result.energy[3]) < 1e-9 * vacuum)
    without = vexlume.measure(spectra, w, masks, zero_point=False, progress=False)
    assert np.allclose(without.energy[3], vacuum, rtol=1e-12)
    assert np.allclose(without.energy[0] - result.energy[0], vacuum, rtol=1e-9)


def test_delayed_pulse_is_centred_at_its_delay():
    """A linear spectral phase −ω·τ moves the pulse to t = +τ, inside and outside a gate."""
    w = grid(256)
    delay = 4e-13
    pulse = np.exp(-(((w - 1.2e15) / 2e13) ** 2)) * np.exp(-1j * w * delay) * 1e-12
    for gate in (None, (1e-13, 7e-13), (-1e-12, 1e-12)):
        result = vexlume.measure(pulse, w, zero_point=True, gate=gate, progress=False)
        assert result.centre[0, 0] == pytest.approx(delay, rel=1e-6, abs=0)


# --- progress ---

def test_progress_callable_reaches_the_total(ensemble):
    spectra, w, masks = ensemble
    calls = []
    vexlume.measure(spectra, w, masks, progress=lambda done, total: calls.append((done, total)))
    assert calls and calls[-1] == (24, 24)
    assert all(0 <= done <= total == 24 for done, total in calls)
    assert [done for done, _ in calls] == sorted(done for done, _ in calls)


def test_progress_bar_is_drawn_on_request_and_only_on_terminals_by_default(ensemble, capsys):
    spectra, w, masks = ensemble
    vexlume.measure(spectra, w, masks, progress=True)
    assert "24/24" in capsys.readouterr().err
    for progress in (None, False):  # pytest's captured stderr is no terminal
        vexlume.measure(spectra, w, masks, progress=progress)
        assert capsys.readouterr().err == ""


# --- other threads and Ctrl-C ---

def long_call_arguments(realisations=4000, points=2048, masks=32):
    w = np.linspace(1.1e15, 1.3e15, points)
    return np.ones((realisations, points), complex), w, np.full((masks, points), 0.5)


def test_other_python_threads_run_during_a_call():
    """With a switch interval far longer than the call, the counting thread gets the
    interpreter lock only when the caller gives it up: a call that kept the lock while
    it computes would let it count nothing, whatever the machine's speed or load."""
    # the NumPy model is much slower: a smaller call lasts as long
    spectra, w, masks = (long_call_arguments(400, 512, 2) if native_is_model()
                         else long_call_arguments(masks=8))
    counter = [0]
    running = threading.Event()
    stop = threading.Event()

    def count():
        running.set()
        while not stop.is_set():
            counter[0] += 1
            time.sleep(0)  # hands the lock back as soon as the caller wants it

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=count)
    thread.start()
    running.wait()
    sys.setswitchinterval(100.0)
    try:
        before = counter[0]
        vexlume.measure(spectra, w, masks, progress=False)
        during = counter[0] - before
    finally:
        sys.setswitchinterval(interval)
        stop.set()
        thread.join()
    assert during > 0


def test_two_threads_measuring_at_once_both_get_their_own_results(ensemble):
    """The worker pool runs one call at a time; a second caller waits its turn (and
    keeps its own key, gate and threads) instead of mixing its rows with the first."""
    spectra, w, masks = ensemble
    calls = [dict(seed=1, gate=(-2e-13, 3e-13)), dict(seed=2, zero_point=True, threads=1)]
    expected = [vexlume.measure(spectra, w, masks, progress=False, **c) for c in calls]
    results = [None, None]
    start = threading.Barrier(2)

    def run(i):
        start.wait()
        for _ in range(20):
            results[i] = vexlume.measure(spectra, w, masks, progress=False, **calls[i])

    threads = [threading.Thread(target=run, args=(i,)) for i in range(2)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got.energy, want.energy)
        np.testing.assert_array_equal(got.centre, want.centre)


INTERRUPTED_CALL = """
import os, signal, sys, threading, traceback
import numpy as np
import vexlume

# Ctrl-C as an interactive session gets it: a child of the test process may inherit
# SIGINT ignored or blocked from whatever ran there before.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {{signal.SIGINT}})

# A call of minutes (128 masks over 4000 realisations of 32768 points, read from one
# broadcast row): interrupted, it never gets near its end.
points = 32768
w = np.linspace(1.1e15, 1.3e15, points)
spectra = np.broadcast_to(np.ones(points, complex), (4000, points))
masks = np.full((128, points), 0.5)
sender = sys.argv[1] if len(sys.argv) > 1 else {sender!r}
main = threading.main_thread().ident
sent = []
reports = []

def interrupt():
    sent.append(True)
    if sender == "pthread_kill":
        signal.pthread_kill(main, signal.SIGINT)
    else:
        os.kill(os.getpid(), signal.SIGINT)

def first_progress(done, total):
    reports.append((done, total))
    # the workers are running: interrupt them a little later
    if not sent and not timers:
        timers.append(threading.Timer(0.3, interrupt))
        timers[0].start()

timers = []
if sender == "other process":
    print("ready", flush=True)
try:
    vexlume.measure(spectra, w, masks, progress=None if sender == "other process" else first_progress)
    print("not interrupted", flush=True)
except KeyboardInterrupt as interruption:
    # raised inside measure, not at the line that called it once it had returned
    inside = len(traceback.extract_tb(interruption.__traceback__)) > 1
    ended = bool(reports) and reports[-1][0] == reports[-1][1]
    print("interrupted", "inside the call" if inside and not ended else "after the call",
          flush=True)
small = vexlume.measure(spectra[:3, :16], w[:16], masks[:2, :16], seed=1, progress=False)
print("next call", small.energy.shape, flush=True)
"""


@pytest.mark.parametrize("sender", ["os.kill from a timer", "pthread_kill"])
def test_ctrl_c_from_a_thread_stops_the_call_and_the_next_call_works(vexlume_child, sender):
    result = vexlume_child(INTERRUPTED_CALL.format(sender=sender), timeout=120)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "interrupted inside the call", result.stdout
    assert lines[1] == "next call (3, 3)"


def test_ctrl_c_from_another_process_stops_the_call(tmp_path):
    import subprocess
    import sys

    from conftest import VEXLUME_PRELUDE

    script = tmp_path / "interrupted.py"
    script.write_text(VEXLUME_PRELUDE + INTERRUPTED_CALL.format(sender="other process"))
    child = subprocess.Popen([sys.executable, str(script), "other process"],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        time.sleep(1.0)  # inside the call by now (the call takes minutes)
        child.send_signal(subprocess.signal.SIGINT)
        line = child.stdout.readline().strip()
        # read on through the same buffered file: communicate() reads the pipe beneath
        # it and misses a line that readline() has already buffered
        rest = child.stdout.read()
        errors = child.stderr.read()
        child.wait(timeout=60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        child.stdout.close()
        child.stderr.close()
    assert line == "interrupted inside the call", errors
    assert rest.strip() == "next call (3, 3)" and child.returncode == 0


@pytest.mark.parametrize("threads", [1, 64, 10**30])
def test_any_positive_thread_cap_gives_the_same_seeded_results(ensemble, threads):
    spectra, w, masks = ensemble
    whole_pool = vexlume.measure(spectra, w, masks, seed=5, progress=False)
    capped = vexlume.measure(spectra, w, masks, seed=5, threads=threads, progress=False)
    np.testing.assert_array_equal(capped.energy, whole_pool.energy)
    np.testing.assert_array_equal(capped.centre, whole_pool.centre)


def test_masks_too_large_to_share_give_the_bits_of_masks_computed_once():
    # Five masks of 2^20 points (80 MiB with their vacuum factors) are computed by each
    # worker block by block; one mask is computed once for the whole call. Mask 0 behind
    # either gives the same bits.
    points = 1 << 20
    w = np.linspace(1.1e15, 1.3e15, points)
    rng = np.random.default_rng(3)
    spectra = np.exp(-((w - 1.2e15) / 1e13) ** 2) * 1e-8 + 1e-10 * rng.standard_normal((2, points))
    masks = np.linspace(0.2, 0.9, 5)[:, None] * np.exp(-((w - 1.2e15) / 3e13) ** 2)
    many = vexlume.measure(spectra, w, masks, seed=5, progress=False)
    one = vexlume.measure(spectra, w, masks[:1], seed=5, progress=False)
    np.testing.assert_array_equal(many.energy[:2], one.energy)
    np.testing.assert_array_equal(many.centre[:2], one.centre)
