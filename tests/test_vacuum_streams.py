"""The unseeded vacuum noise of the ensemble functions: one key per call, a stream
per (realisation, mask), vector sine and cosine. Defined only in distribution, so
these tests look at statistics, with tolerances of several standard errors."""

import json
import os
import textwrap

import numpy as np
import pytest

import _lib_vexlume as vx
from conftest import HALF_HBAR


def test_rows_and_masks_of_one_call_draw_independent_noise():
    """Identical realisations behind two identical masks: if two rows or two masks
    shared a stream (or overlapping parts of one), their energies would correlate."""
    points, realisations = 64, 6000
    w = np.linspace(1.2e15, 1.3e15, points)
    a = np.sqrt(np.abs(w) / (w[1] - w[0]) * HALF_HBAR)
    spectra = np.tile(3 * a.astype(complex), (realisations, 1))
    masks = np.full((2, points), 0.6)
    for signal in (vx.noise_signal, vx.jitter_signal):
        rows, _ = signal(spectra, w, masks)
        first, second = rows[1], rows[2]
        bound = 5 / np.sqrt(realisations)  # five standard errors of a correlation
        assert abs(np.corrcoef(first, second)[0, 1]) < bound, signal.__name__
        assert abs(np.corrcoef(first[:-1], first[1:])[0, 1]) < bound, signal.__name__
        assert abs(np.corrcoef(first[:-64], first[64:])[0, 1]) < bound, signal.__name__
        assert np.unique(first).size == realisations


def test_unseeded_phases_are_uniform_on_the_circle():
    """A wrong quadrant or a phase that covers only part of the circle shows up
    in the histogram of the angles and in the low moments."""
    w = np.linspace(1.0e15, 1.0e15 + 2**20, 2**20)
    for kind in ("variable_phase_only", "constant_phse_only"):
        field = vx.shot_noise(w, kind, None)
        amplitude = np.abs(field)
        np.testing.assert_allclose(amplitude, np.sqrt(np.abs(w) / (w[1] - w[0]) * HALF_HBAR)
                                   if kind == "variable_phase_only" else amplitude[0], rtol=1e-15)
        unit = field / amplitude
        n = unit.size
        for moment in (unit, unit**2, unit**3):
            assert abs(moment.mean()) < 6 / np.sqrt(n)
        counts, _ = np.histogram(np.angle(unit), bins=64, range=(-np.pi, np.pi))
        chi2 = np.sum((counts - n / 64) ** 2 / (n / 64))
        assert chi2 < 63 + 8 * np.sqrt(2 * 63)  # mean 63, far in the tail at +8 sigma


SNL_CHILD = textwrap.dedent("""
    import json, numpy as np, _lib_vexlume as vx
    points, realisations = 48, 4000
    w = np.linspace(1.2e15, 1.3e15, points)
    dw = w[1] - w[0]
    mean = 3e-8 * np.exp(-((w - w.mean()) / (0.2 * (w[-1] - w[0]))) ** 2).astype(complex)
    spectra = np.stack([mean + vx.shot_noise(w, None, None) for _ in range(realisations)])
    masks = np.stack([np.full(points, np.sqrt(0.5)), np.linspace(0.2, 0.9, points),
                      np.zeros(points)])
    energies, _ = vx.noise_signal(spectra, w, masks)
    ratios = [float(np.var(energies[j + 1], ddof=1)
                    / (2 * HALF * np.sum(m**2 * np.abs(mean) ** 2 * np.abs(w)) * dw))
              for j, m in enumerate(masks[:2])]
    vacuum = float(np.max(np.abs(energies[3] / (HALF * np.sum(np.abs(w))) - 1)))
    print(json.dumps({"ratios": ratios, "vacuum": vacuum}))
""").replace("HALF", repr(HALF_HBAR))


@pytest.mark.parametrize("level", ["baseline", "avx2", "avx512"])
def test_shot_noise_limit_and_vacuum_energy_hold_on_every_simd_path(python_subprocess, level):
    result = python_subprocess(SNL_CHILD, env={"VEXLUME_SIMD": level})
    if "cannot run on this processor" in result.stderr:
        pytest.skip(f"{level} does not run here")
    assert result.returncode == 0, result.stderr
    figures = json.loads(result.stdout)
    for ratio in figures["ratios"]:
        assert abs(ratio - 1) < 0.15  # the standard error of a variance is about 2.2 %
    assert figures["vacuum"] < 1e-12  # a blocking mask admits exactly half a photon per mode


MEMORY_CHILD = textwrap.dedent("""
    import resource, numpy as np, _lib_vexlume as vx
    resource.setrlimit(resource.RLIMIT_AS, (6 << 30, 6 << 30))
    def attempt(call):
        try:
            call()
            print("ran")
        except BaseException as error:
            print(type(error).__name__, error)
    big = 2**30
    one = np.broadcast_to(np.complex128(1), (1, big))
    grid = np.broadcast_to(np.float64(1e15), (big,))
    attempt(lambda: vx.jitter_signal(one, np.array([1e15, 1.1e15]), np.zeros((0, big))))
    attempt(lambda: vx.noise_signal(one, grid, np.broadcast_to(np.float64(0.5), (1, big))))
    attempt(lambda: vx.mask_noise(grid, one[0], grid))
    attempt(lambda: vx.shot_noise(grid, None, 1))
    fits = 2**24
    attempt(lambda: vx.jitter_signal(np.broadcast_to(np.complex128(1), (1, fits)),
                                     np.linspace(1e15, 2e15, fits), np.zeros((0, fits))))
""")


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer reserves more address space than the limit")
def test_calls_larger_than_memory_are_refused_and_calls_that_fit_run(python_subprocess):
    """Run under an address-space limit, so that a wrong estimate fails an
    allocation instead of calling the out-of-memory killer."""
    result = python_subprocess(MEMORY_CHILD, timeout=300)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 5, result.stdout
    for line, name in zip(lines[:4], ["jitter_signal", "noise_signal", "mask_noise", "shot_noise"]):
        assert line.startswith(f"InternalError not enough memory: {name} "), line
        assert " needs about " in line and " are available to this process" in line
    assert lines[4] == "ran"


SEEDED_MEASURE_CHILD = textwrap.dedent("""
    import hashlib, numpy as np, vexlume
    rng = np.random.default_rng(4)
    for realisations, points in ((37, 16), (9, 100), (5, 1024)):
        w = np.linspace(1.2e15, 1.3e15, points)
        spectra = 1e-9 * (rng.standard_normal((realisations, points))
                          + 1j * rng.standard_normal((realisations, points)))
        masks = rng.uniform(0, 1, (3, points))
        m = vexlume.measure(spectra, w, masks, seed=11, zero_point=True, progress=False)
        print(hashlib.sha256(m.energy.tobytes() + m.centre.tobytes()).hexdigest())
        # Complex masks and a gate per row take the kernel's other paths.
        phases = masks * np.exp(1j * rng.uniform(0, 2 * np.pi, masks.shape))
        gates = [None, (-1e-13, 1e-13), (0.0, 2e-13), (-4e-14, 4e-14)]
        for mask_values in (masks, phases):
            energy, centre = vexlume._native.measure(spectra, w, mask_values, 11, 0, gates, True,
                                                     None, None)
            print(hashlib.sha256(energy.tobytes() + centre.tobytes()).hexdigest())
""")


def test_seeded_measure_gives_the_same_bits_on_every_simd_path(python_subprocess):
    """Lengths below, at and above the 32-point chunks of the vacuum's words; real and
    complex masks, one gate or one per row."""
    digests = {}
    for level in ("baseline", "avx2", "avx512"):
        result = python_subprocess(SEEDED_MEASURE_CHILD, env={"VEXLUME_SIMD": level})
        assert result.returncode == 0, result.stderr
        digests[level] = result.stdout
    assert len(set(digests.values())) == 1, digests


@pytest.mark.parametrize("points", [16, 31, 40])
def test_seeded_measure_of_short_rows_does_not_depend_on_the_split(points):
    """Rows shorter than the generator's chunk are drawn a block at a time; a row's noise
    must still depend on (seed, row, mask) only: not on the rows beside it, the number
    of threads, or a partial last block."""
    import vexlume

    rng = np.random.default_rng(points)
    w = np.linspace(1.2e15, 1.3e15, points)
    spectra = 1e-9 * (rng.standard_normal((75, points)) + 1j * rng.standard_normal((75, points)))
    masks = rng.uniform(0, 1, (2, points))
    whole = vexlume.measure(spectra, w, masks, seed=5, threads=1, progress=False)
    assert np.array_equal(whole.energy,
                          vexlume.measure(spectra, w, masks, seed=5, threads=2, progress=False).energy)
    for a, b in [(0, 1), (1, 34), (34, 75)]:
        part = vexlume.measure(spectra[a:b], w, masks, seed=5, first_row=a, progress=False)
        assert np.array_equal(part.energy, whole.energy[:, a:b])
        assert np.array_equal(part.centre, whole.centre[:, a:b])
