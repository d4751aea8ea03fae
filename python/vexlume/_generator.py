"""coherent_ensemble(): realisations of a coherent pulse, generated in parallel."""

from __future__ import annotations

from typing import Literal

import numpy as np
import numpy.typing as npt

from . import _engine
from . import _request as check
from ._engine import Progress, ProgressCallback
from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError

__all__ = ["coherent_ensemble"]

#: Rows generated at a time into scratch when `out` cannot be written in place.
SCRATCH_ROWS = 4096


def _writable_in_place(out: np.ndarray) -> bool:
    """Whether the native code can address `out` directly: aligned whole elements."""
    return (out.ctypes.data % 8 == 0
            and all(stride % out.itemsize == 0 for stride in out.strides))


def coherent_ensemble(
    mean_field: npt.ArrayLike,
    w: npt.ArrayLike,
    n: int,
    *,
    seed: int | None = None,
    first_row: int = 0,
    vacuum: Literal["phase", "gaussian"] = "phase",
    out: np.ndarray | None = None,
    threads: int | None = None,
    progress: bool | ProgressCallback | None = None,
) -> npt.NDArray[np.complex128]:
    """`n` realisations of a coherent pulse: the mean field plus vacuum noise of half a
    photon per mode, generated on all cores.

    Row ``r`` is ``mean_field + v`` with, at every point ``k``, vacuum noise of mean
    power ``a_k² = ħ|w_k| / (2 dw)`` (``|v_k|² dw = ħ|w_k|/2`` on average), independent
    between points and rows. This is what :func:`measure` takes a coherent pulse to be:
    its summary of such an ensemble gives ratios of 1 to the quantum limits.

    Parameters
    ----------
    mean_field : array_like, shape (P,)
        The noiseless field, normalised as :func:`measure`'s spectra; finite.
    w : array_like or Grid, shape (P,)
        The angular-frequency grid in rad/s, as for :func:`measure`.
    n : int
        Number of realisations, at least 0.
    seed : int, optional
        An integer in ``[0, 2**64)`` makes the noise reproducible: row ``r``
        depends only on ``(seed, first_row + r)``, so rows ``a..b`` of any split into
        calls (with ``first_row=a``) and any number of threads are the same bits. Its
        streams are unrelated to those :func:`measure` draws behind its filters for the
        same seed, so one seed may serve both. None (the default) draws fresh entropy.
    first_row : int, default 0
        Global index of the first row, for generating one ensemble in pieces.
    vacuum : {"phase", "gaussian"}, default "phase"
        ``"phase"``: fixed modulus ``a_k`` and a uniformly random phase (the phase-only
        vacuum, whose energy does not fluctuate); ``"gaussian"``: the Wigner vacuum,
        circular complex Gaussian with ``E|v_k|² = a_k²`` (``|v_k|²/a_k²`` exponential with
        mean 1). Pass the same name to :func:`measure` as its `vacuum`.
    out : ndarray of complex128, shape (n, P), optional
        Where to write the realisations: any writable complex128 array of that shape,
        e.g. a ``numpy.memmap``, a slice of a larger array or a non-contiguous view.
        None allocates a new C-contiguous array.
    threads : int, optional
        At most this many worker threads; None uses the whole pool. Seeded results do
        not depend on it.
    progress : bool or callable, optional
        As for :func:`measure`: a ``tqdm.auto`` bar, a callable receiving
        ``(done, total)`` in realisations, or None (a bar on a terminal or in Jupyter).

    Returns
    -------
    ndarray of complex128, shape (n, P)
        `out` when given, else a new array.

    Notes
    -----
    The workers run with the interpreter lock released; Ctrl-C stops them within about
    0.1 s (rows not yet written keep their old contents). The noise is defined by the
    package's vacuum generator (Philox4x32-10 words under a key of the generator's own,
    from the seed; the phase's sine and cosine within 1.25e-16; the Gaussian
    quadratures, each of variance ``a²/2``, from a Ziggurat sampler); seeded rows are
    reproducible on one machine and build.

    Examples
    --------
    >>> import numpy as np, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 256)
    >>> pulse = np.exp(-((w - 1.2e15) / 2e13) ** 2) * 1e-8
    >>> spectra = vexlume.coherent_ensemble(pulse, w, 1000, seed=1, progress=False)
    >>> spectra.shape
    (1000, 256)
    >>> m = vexlume.measure(spectra, w, seed=1, mean_field=pulse, progress=False)
    """
    w_array = check.as_grid(w)
    points = w_array.shape[0]
    field = check.as_mean_field(mean_field, points)
    realisations = check.check_count(n, "n", points)
    seed = check.check_seed(seed)
    first_row = check.check_first_row(first_row, realisations)
    kind = check.check_vacuum(vacuum)
    threads = check.check_threads(threads)
    check.check_progress(progress)
    if out is not None:
        if not isinstance(out, np.ndarray):
            raise VexlumeTypeError(f"out must be a NumPy array, got {type(out).__name__}")
        if out.dtype != np.complex128:
            raise VexlumeTypeError(f"out must have dtype complex128, got {out.dtype}")
        if out.shape != (realisations, points):
            raise VexlumeValueError(
                f"out must have shape ({realisations}, {points}), got {out.shape}")
        if not out.flags.writeable:
            raise VexlumeValueError("out is read-only")
        target = out
    else:
        try:
            target = np.empty((realisations, points), np.complex128)
        except MemoryError:
            raise VexlumeRuntimeError(
                f"not enough memory for {realisations} realisations × {points} points "
                f"({realisations * points * 16 / 2**30:.3g} GiB); generate them in pieces "
                f"with first_row, or into a numpy.memmap given as out") from None

    progress_of_call = Progress(progress, realisations, "vexlume.coherent_ensemble")
    gaussian = kind == "gaussian"
    with progress_of_call:
        if _writable_in_place(target):
            _engine.generate(field, w_array, target, seed, first_row, gaussian, threads,
                             progress_of_call)
        else:  # through aligned scratch, a block of rows at a time
            for start in range(0, realisations, SCRATCH_ROWS):
                block = np.empty((min(SCRATCH_ROWS, realisations - start), points),
                                 np.complex128)
                _engine.generate(field, w_array, block, seed, first_row + start, gaussian,
                                 threads, progress_of_call, start)
                target[start:start + block.shape[0]] = block
    return target
