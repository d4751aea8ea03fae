"""Seeded centres are the same bits in every process, whatever transforms the process
planned before and however many threads it runs: FFTW's plans come from its estimate and
the wisdom vexlume ships, never from timing."""

import json
from pathlib import Path

import pytest

from conftest import VEXLUME_PRELUDE, native_is_model, run_python

# Estimated (3,000), shipped with the wisdom (2,048, 16,384, 65,536).
GRIDS = (3000, 16384, 65536, 2048)

CHILD = """
import hashlib, json
import numpy as np
import _lib_vexlume
import vexlume

warm_up, grids = json.loads(ARGUMENTS)

def grid(points):
    return np.linspace(1.15e15, 1.25e15, points)

# Transforms planned before the seeded calls, by either module.
for module, points in warm_up:
    w = grid(points)
    spectra = np.ones((1, points), complex)
    if module == "measure":
        vexlume.measure(spectra, w, progress=False)
    else:
        _lib_vexlume.jitter_signal(spectra, w, np.empty((0, points)))

hashes = {}
for points in grids:
    w = grid(points)
    dw = w[1] - w[0]
    rng = np.random.default_rng(points)
    pulse = np.exp(-(((w - 1.2e15) / 1e13) ** 2)) * 3e-16
    noise = np.sqrt(5.3e-35 * w / dw) * np.exp(2j * np.pi * rng.random((3, points)))
    masks = np.array([np.full(points, 0.6), np.exp(-(((w - 1.2e15) / 5e12) ** 4))])
    centre = vexlume.measure(pulse + noise, w, masks, seed=2024, progress=False).centre
    assert np.isfinite(centre).all(), centre
    hashes[points] = hashlib.sha256(centre.tobytes()).hexdigest()
print(json.dumps(hashes))
"""

# Per process: VEXLUME_NUM_THREADS, the transforms it plans first (in this order), and
# the order of the seeded grids.
PROCESSES = [
    ("1", [], GRIDS),
    ("2", [("measure", 65536), ("jitter", 3000), ("measure", 1 << 17), ("jitter", 2048)],
     GRIDS[::-1]),
    ("2", [("jitter", 16384), ("measure", 1000), ("measure", 6000), ("jitter", 1 << 18),
           ("measure", 4096)], GRIDS[1:] + GRIDS[:1]),
    ("1", [("jitter", 1 << 15), ("measure", 1536), ("measure", 1 << 20)], GRIDS[::-1]),
]


def test_seeded_centres_do_not_depend_on_earlier_plans_or_threads():
    if native_is_model():
        pytest.skip("FFTW's plans belong to the native module")
    results = []
    for threads, warm_up, grids in PROCESSES:
        arguments = f"ARGUMENTS = {json.dumps([warm_up, grids])!r}\n"
        child = run_python(VEXLUME_PRELUDE + arguments + CHILD,
                           env={"VEXLUME_NUM_THREADS": threads}, timeout=120)
        assert child.returncode == 0, child.stderr
        results.append(json.loads(child.stdout))
    for (threads, warm_up, _), result in zip(PROCESSES, results):
        assert result == results[0], f"VEXLUME_NUM_THREADS={threads}, planned first: {warm_up}"


def test_this_fftw_takes_the_shipped_plans():
    # The wheel carries an FFTW built as Debian builds it, the kind the plans were made
    # with; a source build here links Debian's own. FFTW refuses them without AVX.
    if native_is_model():
        pytest.skip("FFTW's plans belong to the native module")
    if " avx " not in Path("/proc/cpuinfo").read_text():
        pytest.skip("FFTW refuses plans of AVX codelets on a processor without AVX")
    import vexlume._native as native

    assert native.fftw_wisdom_accepted()
