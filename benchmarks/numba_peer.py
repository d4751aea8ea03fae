"""The strongest peer an expert writes: the ensemble statistics in numba.

One `@njit(parallel=True, fastmath=True)` kernel runs `prange` over realisations and takes
each realisation through every mask while it is in cache. The vacuum phase of point k of
realisation r behind mask j is the SplitMix64 finaliser of key_j + (r·P + k)·γ (γ the
golden-ratio increment); its sine and cosine come from a branch-free fdlibm-style
polynomial on [−π/4, π/4) with a quadrant rotation that LLVM vectorises. Centres call FFTW
from the numba threads themselves: one shared out-of-place FFTW_MEASURE plan, aligned
scratch per thread, field → transform → centre while in cache.

The results have the shapes and meaning of vexlume's (row 0 unfiltered, row j + 1 behind
mask j), so the benchmark checks their statistics against each other.
"""

import ctypes
import ctypes.util
import math

import numba
import numpy as np
from numba import njit, prange

HALF_HBAR = 5.272859085e-35
FFTW_BACKWARD = 1
FFTW_MEASURE = 0
ALIGNMENT = 64

_fftw = ctypes.CDLL(ctypes.util.find_library("fftw3") or "libfftw3.so.3")
_fftw.fftw_plan_dft_1d.restype = ctypes.c_void_p
_fftw.fftw_plan_dft_1d.argtypes = [ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                   ctypes.c_uint]
_fftw.fftw_destroy_plan.argtypes = [ctypes.c_void_p]
fftw_execute_dft = _fftw.fftw_execute_dft
fftw_execute_dft.restype = None
fftw_execute_dft.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]


def aligned_complex(shape):
    """A zeroed complex128 array whose rows start on 64-byte boundaries (for FFTW)."""
    rows, points = shape
    stride = -(-points * 16 // ALIGNMENT) * ALIGNMENT // 16
    raw = np.zeros(rows * stride + ALIGNMENT // 16, np.complex128)
    offset = (-raw.ctypes.data % ALIGNMENT) // 16
    return raw[offset:offset + rows * stride].reshape(rows, stride)[:, :points]


_plans = {}


def inverse_plan(points):
    """One measured, out-of-place backward plan per length, made once and kept."""
    if points not in _plans:
        buffers = aligned_complex((2, points))
        plan = _fftw.fftw_plan_dft_1d(points, buffers[0].ctypes.data, buffers[1].ctypes.data,
                                      FFTW_BACKWARD, FFTW_MEASURE)
        if not plan:
            raise RuntimeError(f"FFTW could not plan a transform of {points} points")
        _plans[points] = (plan, buffers)
    return _plans[points][0]


GOLDEN = np.uint64(0x9E3779B97F4A7C15)
MIX1 = np.uint64(0xBF58476D1CE4E5B9)
MIX2 = np.uint64(0x94D049BB133111EB)


@njit(inline="always", fastmath=True)
def mix64(z):
    z = (z ^ (z >> np.uint64(30))) * MIX1
    z = (z ^ (z >> np.uint64(27))) * MIX2
    return z ^ (z >> np.uint64(31))


@njit(inline="always", fastmath=True)
def unit_phasor(h):
    """cos and sin of 2π h / 2^64: quadrant from the top bits, polynomial of the rest."""
    q = (h + np.uint64(1 << 61)) >> np.uint64(62)
    f = np.int64(h << np.uint64(2))                   # the rest of the turn, signed
    x = np.float64(f) * (math.pi / 2 * 2.0**-64)      # in [-π/4, π/4)
    z = x * x
    s = x + x * z * (-1.66666666666666324348e-01 + z * (8.33333333332248946124e-03 + z * (
        -1.98412698298579493134e-04 + z * (2.75573137070700676789e-06 + z * (
            -2.50507602534068634195e-08 + z * 1.58969099521155010221e-10)))))
    c = 1.0 - 0.5 * z + z * z * (4.16666666666666019037e-02 + z * (-1.38888888888741095749e-03 + z * (
        2.48015872894767294178e-05 + z * (-2.75573143513906633035e-07 + z * (
            2.08757232129817482790e-09 + z * -1.13596475577881948265e-11)))))
    odd = (q & np.uint64(1)) == np.uint64(1)
    re = s if odd else c
    im = c if odd else s
    re_sign = 1.0 - np.float64((q + np.uint64(1)) & np.uint64(2))
    im_sign = 1.0 - np.float64(q & np.uint64(2))
    return re * re_sign, im * im_sign


@njit(parallel=True, fastmath=True)
def _kernel(spectra, masks, transmitted, keys, dw, want_energy, energy_offset,
            plan, fields, traces, runs, dt, intensity_floor, energy, centre):
    realisations, points = spectra.shape
    want_centre = plan != 0
    # `transmitted` holds sqrt(1 - m²)·a(w), the noise amplitude behind each mask.
    for r in prange(realisations):
        thread = numba.get_thread_id()
        field = fields[thread]
        trace = traces[thread]
        s = spectra[r]
        for row in range(masks.shape[0] + 1):
            total = 0.0
            if row == 0:
                for k in range(points):
                    v = s[k]
                    if want_centre:
                        field[k] = v
                    total += v.real * v.real + v.imag * v.imag
            else:
                m = masks[row - 1]
                b = transmitted[row - 1]
                base = keys[row - 1] + np.uint64(r) * np.uint64(points) * GOLDEN
                if want_centre:
                    for k in range(points):
                        c, sn = unit_phasor(mix64(base + np.uint64(k) * GOLDEN))
                        fr = b[k] * c + m[k] * s[k].real
                        fi = b[k] * sn + m[k] * s[k].imag
                        field[k] = complex(fr, fi)
                        total += fr * fr + fi * fi
                else:
                    for k in range(points):
                        c, sn = unit_phasor(mix64(base + np.uint64(k) * GOLDEN))
                        fr = b[k] * c + m[k] * s[k].real
                        fi = b[k] * sn + m[k] * s[k].imag
                        total += fr * fr + fi * fi
            if want_energy:
                energy[row, r] = total * dw - energy_offset
            if want_centre:
                fftw_execute_dft(plan, field.ctypes.data, trace.ctypes.data)
                weight = 0.0
                moment = 0.0
                for run in range(runs.shape[0]):
                    begin = np.int64(runs[run, 0])
                    end = np.int64(runs[run, 1])
                    offset = runs[run, 2]
                    for k in range(begin, end):
                        v = trace[k]
                        intensity = v.real * v.real + v.imag * v.imag - intensity_floor
                        weight += intensity
                        moment += (k - offset) * intensity
                centre[row, r] = moment * dt / weight


def _mask_keys(masks, seed):
    return np.array([(seed + (j + 1) * 0x632BE59BD9B4E019) % (1 << 64) for j in range(len(masks))],
                    dtype=np.uint64)


def measure(spectra, w, masks, energy=True, centre=True, axis="middle", gate=None,
            zero_point=False, seed=0):
    """(energy, centre) matrices of (M + 1) × N, either None when not asked for.

    axis "middle": t_k = (k − P/2)·dt, as noise_signal and jitter_signal; "centred": the
    window [−P/2, P/2)·dt, as vexlume.measure. With zero_point the vacuum's energy and mean
    intensity are subtracted from the masked rows, as vexlume.measure does for realisations
    that carry their own vacuum (and from row 0 too).
    """
    realisations, points = spectra.shape
    dw = w[1] - w[0]
    dt = 1.0 / (points * (dw * 0.5 / math.pi))
    amplitude = np.sqrt(np.abs(w) / dw * HALF_HBAR)
    transmitted = np.sqrt(1.0 - masks * masks)
    rows = len(masks) + 1
    energy_out = np.empty((rows, realisations)) if energy else np.empty((0, 0))
    centre_out = np.empty((rows, realisations)) if centre else np.empty((0, 0))
    if axis == "middle":
        runs = [(0, points, points / 2)]
    else:
        half = (points + 1) // 2
        runs = [(0, half, 0.0), (half, points, float(points))]
    if gate is not None:
        cut = []
        for begin, end, offset in runs:
            k = np.arange(begin, end)
            inside = k[((k - offset) * dt >= gate[0]) & ((k - offset) * dt <= gate[1])]
            cut.append((inside[0], inside[-1] + 1, offset) if len(inside) else (begin, begin, offset))
        runs = cut
    plan = inverse_plan(points) if centre else 0
    threads = numba.get_num_threads()
    scratch = aligned_complex((2 * threads, points))
    vacuum_energy = float(np.sum(HALF_HBAR * np.abs(w))) if zero_point else 0.0
    floor = float(np.sum(amplitude * amplitude)) if zero_point else 0.0
    _kernel(np.ascontiguousarray(spectra), np.ascontiguousarray(masks), transmitted * amplitude,
            _mask_keys(masks, seed), dw, energy, vacuum_energy, plan, scratch[:threads],
            scratch[threads:], np.array(runs, dtype=np.float64), dt, floor, energy_out, centre_out)
    return (energy_out if energy else None), (centre_out if centre else None)


def noise_signal(spectra, w, masks, seed=0):
    return measure(spectra, w, masks, centre=False, seed=seed)[0]


def jitter_signal(spectra, w, masks, seed=0):
    return measure(spectra, w, masks, energy=False, seed=seed)[1]
