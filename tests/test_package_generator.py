"""coherent_ensemble(): seeded realisations of a coherent pulse, generated natively."""

import math

import numpy as np
import pytest

import vexlume
from vexlume._grid import vacuum_amplitude_squared

from ensembles import grid, sech2, with_photons

POINTS = 96
W = grid(POINTS)
A2 = vacuum_amplitude_squared(W)
PULSE = with_photons(sech2(W, 100e-15)[0], W, 1000)


def generate(n, **options):
    return vexlume.coherent_ensemble(PULSE, W, n, **{"seed": 17, "progress": False, **options})


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
@pytest.mark.parametrize("bounds", [(0, 1, 300), (0, 16, 17, 33, 300), (0, 150, 299, 300)],
                         ids=["first-row-alone", "across-row-groups", "halves-and-last"])
def test_rows_reproduce_across_splits_and_thread_counts(vacuum, bounds):
    whole = generate(300, vacuum=vacuum)
    pieces = np.vstack([generate(b - a, first_row=a, vacuum=vacuum, threads=1 + a % 2)
                        for a, b in zip(bounds, bounds[1:])])
    assert np.array_equal(pieces, whole)
    assert not np.array_equal(generate(300, vacuum=vacuum, seed=18), whole)
    later = generate(10, vacuum=vacuum, first_row=2**64 - 10)   # the last rows exist
    assert np.isfinite(later).all() and not np.array_equal(later[0], later[1])


@pytest.fixture(scope="module", params=["phase", "gaussian"])
def noise(request):
    return request.param, generate(20000, vacuum=request.param) - PULSE


def test_the_mean_field_is_recovered(noise):
    _, vacuum = noise
    # the mean of n vacua has power a²/n per point: a z-score per point, pooled
    z = np.abs(vacuum.mean(axis=0)) ** 2 / (A2 / vacuum.shape[0])
    assert abs(z.mean() - 1) < 5 / math.sqrt(POINTS)


def test_vacuum_per_mode_is_as_documented(noise):
    kind, vacuum = noise
    power = np.abs(vacuum) ** 2 / A2          # |v_k|² / a_k²
    if kind == "phase":                       # fixed modulus a, a uniform phase
        np.testing.assert_allclose(power, 1, rtol=1e-12)
        phase = np.angle(vacuum[:, 10])
        histogram, _ = np.histogram(phase, bins=8, range=(-math.pi, math.pi))
        assert np.all(np.abs(histogram / len(phase) - 1 / 8) < 0.015)
    else:                                     # exponential with mean 1: P(> x) = e^{-x}
        count = power.size
        assert abs(power.mean() - 1) < 5 / math.sqrt(count)
        for x in (0.1, 1.0, 3.0):
            share = np.mean(power > x)
            assert abs(share - math.exp(-x)) < 5 * math.sqrt(math.exp(-x) / count)
        # circular: quadratures of equal variance a²/2, uncorrelated
        assert abs(np.mean(vacuum.real**2 / A2) - 0.5) < 0.01
        assert abs(np.mean(vacuum.real * vacuum.imag / A2)) < 0.01
    # no correlation between neighbouring points or rows
    for first, second in ((vacuum[:, :-1], vacuum[:, 1:]), (vacuum[:-1], vacuum[1:])):
        correlation = np.mean(first * np.conj(second) / np.sqrt(A2[: first.shape[1]]
                                                                * A2[-first.shape[1]:]))
        assert abs(correlation) < 0.01


@pytest.mark.parametrize("vacuum", ["phase", "gaussian"])
def test_streams_are_unrelated_to_measures_for_the_same_seed(vacuum):
    # Behind a flat mask m the energy of pure vacuum v is
    #   dw Σ_k |m v_k + c ν_k|² = dw Σ_k (m²|v_k|² + c² a_k² + 2mc Re(v_k* ν_k)),
    # with ν the filter's own vacuum. Shared streams (ν = v up to a mask key) would fix
    # the last term; independent ones give it variance 2m²c² dw² Σ a⁴.
    n, m = 4000, math.sqrt(0.5)
    vacuum_only = vexlume.coherent_ensemble(np.zeros(POINTS), W, n, seed=5, vacuum=vacuum,
                                            progress=False)
    result = vexlume.measure(vacuum_only, W, [np.full(POINTS, m)], seed=5, zero_point=False,
                             gate=None, mean_field=np.zeros(POINTS), progress=False)
    dw = W[1] - W[0]
    filtered = result.energy[1] - m**2 * result.energy[0]   # the part that holds ν
    cross = filtered - dw * (1 - m**2) * A2.sum()
    expected = 2 * m**2 * (1 - m**2) * dw**2 * np.sum(A2**2)
    assert abs(cross.mean()) < 5 * math.sqrt(expected / n)
    assert abs(cross.var() / expected - 1) < 0.15


def test_out_may_be_a_memmap_a_slice_or_unaligned(tmp_path):
    expected = generate(40)
    mapped = np.memmap(tmp_path / "out.dat", dtype=np.complex128, mode="w+", shape=(40, POINTS))
    assert generate(40, out=mapped) is mapped
    assert np.array_equal(np.asarray(mapped), expected)

    larger = np.full((90, 2 * POINTS), 7 + 7j)
    view = larger[10:90:2, ::2]                       # every other row and column
    generate(40, out=view)
    assert np.array_equal(view, expected)
    untouched = np.ones(larger.shape, bool)
    untouched[10:90:2, ::2] = False
    assert np.all(larger[untouched] == 7 + 7j)

    memory = bytearray(40 * POINTS * 16 + 1)           # misaligned: written through scratch
    odd = np.frombuffer(memory, np.complex128, count=40 * POINTS, offset=1).reshape(40, POINTS)
    assert not odd.flags.aligned
    generate(40, out=odd)
    assert np.array_equal(odd, expected)


def test_progress_reports_every_row():
    reports = []
    generate(500, progress=lambda done, total: reports.append((done, total)))
    assert reports[-1] == (500, 500)
    assert generate(0).shape == (0, POINTS)


@pytest.mark.parametrize("change, error, message", [
    (dict(n=-1), vexlume.VexlumeValueError, "n must be a non-negative integer"),
    (dict(n=2.5), vexlume.VexlumeTypeError, "n must be an integer"),
    (dict(mean_field=PULSE[:-1]), vexlume.VexlumeValueError, "95 points per spectrum"),
    (dict(mean_field=np.vstack([PULSE, PULSE])), vexlume.VexlumeValueError, "one spectrum"),
    (dict(mean_field=np.where(np.arange(POINTS) == 4, np.nan, PULSE)),
     vexlume.VexlumeValueError, "point 4"),
    (dict(vacuum="thermal"), vexlume.VexlumeValueError, "vacuum must be one of"),
    (dict(seed=-1), vexlume.VexlumeValueError, "seed"),
    (dict(first_row=2**64 - 2), vexlume.VexlumeValueError, "first_row"),
    (dict(out=np.zeros((3, POINTS), np.complex64)), vexlume.VexlumeTypeError, "complex128"),
    (dict(out=np.zeros((4, POINTS), complex)), vexlume.VexlumeValueError,
     r"shape \(3, 96\)"),
    (dict(out=[[0j] * POINTS] * 3), vexlume.VexlumeTypeError, "NumPy array"),
    (dict(out=np.broadcast_to(np.zeros(POINTS, complex), (3, POINTS))),
     vexlume.VexlumeValueError, "read-only"),
    (dict(threads=0), vexlume.VexlumeValueError, "threads"),
])
def test_bad_arguments_are_refused_before_any_work(change, error, message):
    arguments = dict(mean_field=PULSE, w=W, n=3, seed=1, progress=False)
    arguments.update(change)
    with pytest.raises(error, match=message):
        vexlume.coherent_ensemble(**arguments)


INTERRUPTED_GENERATOR = """
import os, signal, threading
import numpy as np
import vexlume

# Ctrl-C as an interactive session gets it: a child of the test process may inherit
# SIGINT ignored or blocked from whatever ran there before.
signal.signal(signal.SIGINT, signal.default_int_handler)
signal.pthread_sigmask(signal.SIG_UNBLOCK, {signal.SIGINT})

w = np.linspace(1.1e15, 1.3e15, 256)
# ten million rows written over one row of memory: minutes of work, no memory
row = np.zeros(256, complex)
out = np.lib.stride_tricks.as_strided(row, shape=(10**7, 256), strides=(0, 16), writeable=True)
sent = []

def interrupt():
    sent.append(True)
    os.kill(os.getpid(), signal.SIGINT)

def first_progress(done, total):
    if not sent and not timers:
        timers.append(threading.Timer(0.3, interrupt))
        timers[0].start()

timers = []
try:
    vexlume.coherent_ensemble(row, w, 10**7, seed=1, out=out, progress=first_progress)
    print("not interrupted", flush=True)
except KeyboardInterrupt:
    print("interrupted", flush=True)
print("next call", vexlume.coherent_ensemble(row, w, 3, seed=1, progress=False).shape)
"""


def test_ctrl_c_stops_the_generator_and_the_next_call_works(vexlume_child):
    result = vexlume_child(INTERRUPTED_GENERATOR, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "interrupted", result.stdout   # not minutes later, "not interrupted"
    assert lines[1] == "next call (3, 256)"
