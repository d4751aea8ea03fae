"""Prints numba's assembly of the peer's masked-energy loop (benchmarks/numba_peer.py's own
mix64 and unit_phasor, as its kernel runs them per point and mask) for the processor model
NUMBA_CPU_NAME names; benchmarks/mca_loops.py reads it."""
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
from numba import njit  # noqa: E402

import numba_peer as peer  # noqa: E402


@njit(fastmath=True)
def masked_energy(s, b, m, base):
    total = 0.0
    for k in range(s.shape[0]):
        c, sn = peer.unit_phasor(peer.mix64(base + np.uint64(k) * peer.GOLDEN))
        fr = b[k] * c + m[k] * s[k].real
        fi = b[k] * sn + m[k] * s[k].imag
        total += fr * fr + fi * fi
    return total


masked_energy(np.ones(64, np.complex128), np.ones(64), np.ones(64), np.uint64(5))
print(next(iter(masked_energy.inspect_asm().values())))
