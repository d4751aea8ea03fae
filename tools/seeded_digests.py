"""Digests of seeded results of the installed vexlume, one line per workload and SIMD level.

Two builds give the same bits when their outputs are the same lines: run it with each
build's interpreter and compare, e.g.

    diff <(venv-a/bin/python tools/seeded_digests.py) <(venv-b/bin/python tools/seeded_digests.py)

The workloads cover grids of 2 to 65,536 points (short rows, the transform lengths FFTW
estimates and those the shipped plans cover), both vacuum kinds, the generator, the
shot noise of every kind and the noiseless rows of the low-level signals, at every SIMD
level the processor runs.
"""

from __future__ import annotations

import hashlib
import os
import subprocess
import sys

GRIDS = (2, 5, 16, 17, 100, 1000, 1024, 2048, 3000, 4096, 16384, 65536)
LEVELS = ("baseline", "avx2", "avx512")


def digest(*arrays: object) -> str:
    import numpy as np

    hashed = hashlib.sha256()
    for array in arrays:
        hashed.update(np.ascontiguousarray(array).tobytes())
    return hashed.hexdigest()[:16]


def workloads() -> list[tuple[str, str]]:
    import numpy as np

    import _lib_vexlume
    import vexlume

    lines = []
    for points in GRIDS:
        w = np.linspace(1.15e15, 1.25e15, points)
        dw = w[1] - w[0]
        rng = np.random.default_rng(points)
        pulse = np.exp(-(((w - 1.2e15) / 1e13) ** 2)) * 3e-16
        noise = np.sqrt(5.3e-35 * w / dw) * np.exp(2j * np.pi * rng.random((3, points)))
        masks = np.array([np.full(points, 0.6), np.exp(-(((w - 1.2e15) / 5e12) ** 4))])
        for vacuum in ("phase", "gaussian"):
            m = vexlume.measure(pulse + noise, w, masks, seed=2024, vacuum=vacuum,
                                progress=False)
            lines.append((f"measure {points} {vacuum}", digest(m.energy, m.centre)))
            ensemble = vexlume.coherent_ensemble(pulse, w, 4, seed=7, vacuum=vacuum)
            lines.append((f"coherent_ensemble {points} {vacuum}", digest(ensemble)))
        for kind in ("variable_phase_only", "constant_phse_only", "variable_both",
                     "constant_both"):
            lines.append((f"shot_noise {points} {kind}",
                          digest(_lib_vexlume.shot_noise(w, kind, 99))))
        spectra = np.ascontiguousarray(pulse + noise)
        ones = np.ones((1, points))
        energy, _ = _lib_vexlume.noise_signal(spectra, w, ones)
        centre, _ = _lib_vexlume.jitter_signal(spectra, w, ones)
        lines.append((f"signals {points} noiseless", digest(energy, centre)))
    return lines


def main() -> None:
    if len(sys.argv) == 2:
        for name, value in workloads():
            print(f"{sys.argv[1]:8} {name:42} {value}")
        return
    import vexlume._native

    print(f"fftw_wisdom_accepted {vexlume._native.fftw_wisdom_accepted()}")
    for level in LEVELS:
        done = subprocess.run([sys.executable, __file__, level], capture_output=True, text=True,
                              env=dict(os.environ, VEXLUME_SIMD=level), check=True)
        sys.stdout.write(done.stdout)


if __name__ == "__main__":
    main()
