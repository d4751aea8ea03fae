"""measure(): energies and temporal centres of an ensemble behind spectral filters."""

from __future__ import annotations

import sys
from collections.abc import Callable, Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _native
from . import _validate as check
from ._errors import VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError
from ._gate import auto_gate, is_auto, warn_about_gate
from ._grid import grid_values
from ._measurement import Measurement
from ._physics import check_vacuum
from ._streaming import column_sums, is_row_source, measure_rows

__all__ = ["measure"]

ProgressCallback = Callable[[int, int], Any]


def _in_notebook() -> bool:
    """True inside a Jupyter (IPython kernel) session."""
    if "IPython" not in sys.modules:
        return False
    try:
        from IPython import get_ipython
    except ImportError:  # pragma: no cover - IPython half-imported
        return False
    shell = get_ipython()
    return shell is not None and "IPKernelApp" in getattr(shell, "config", {})


def _wants_bar(progress: bool | ProgressCallback | None) -> bool:
    if progress is None:
        stderr = sys.stderr
        try:
            terminal = stderr is not None and stderr.isatty()
        except (AttributeError, ValueError):  # replaced or closed stream
            terminal = False
        return terminal or _in_notebook()
    return bool(progress) and not callable(progress)


class _Reporter:
    """The callable handed to the native module: forwards (done, total) to the caller's
    callback or a tqdm bar, and remembers an exception the callback raised so that it
    reaches the caller unchanged."""

    def __init__(self, progress: bool | ProgressCallback | None, total: int,
                 description: str = "vexlume.measure") -> None:
        self.raised: BaseException | None = None
        self.total = total
        self.callback: ProgressCallback | None = None
        self.bar = None
        if callable(progress) and not isinstance(progress, bool):
            self.callback = progress
        elif _wants_bar(progress):
            from tqdm.auto import tqdm

            self.bar = tqdm(total=total, unit="pulse", desc=description, leave=True)

    @property
    def active(self) -> bool:
        return self.callback is not None or self.bar is not None

    def __call__(self, done: int, total: int) -> None:
        try:
            if self.callback is not None:
                self.callback(done, total)
            elif self.bar is not None:
                self.bar.update(done - self.bar.n)
        except BaseException as error:
            self.raised = error
            raise

    def close(self) -> None:
        if self.bar is not None:
            self.bar.close()


def _translated(error: BaseException, spectra: np.ndarray, first_row: int) -> BaseException:
    """The package's exception for one the native module raised. The native module
    raises built-in exceptions only: RuntimeError (a failure inside the computation),
    MemoryError, TypeError, and ValueError(message, realisation, point) for a non-finite
    value of `spectra`, met while the realisations were read."""
    if isinstance(error, ValueError) and len(error.args) == 3:
        _, row, point = error.args
        value = spectra[row - first_row, point].item()
        return VexlumeValueError(
            f"spectra must be finite, but has {value!r} at realisation {row}, point {point}")
    if isinstance(error, ValueError):
        return VexlumeValueError(str(error))
    if isinstance(error, TypeError):
        return VexlumeTypeError(str(error))
    if isinstance(error, MemoryError):
        return VexlumeRuntimeError(f"out of memory: {error}")
    if isinstance(error, Exception):
        return VexlumeRuntimeError(str(error))
    return error


def measure(
    spectra: npt.ArrayLike,
    w: npt.ArrayLike,
    masks: npt.ArrayLike | None = None,
    *,
    seed: int | None = None,
    gate: tuple[float, float] | Literal["auto"] | None = "auto",
    zero_point: bool = True,
    threads: int | None = None,
    progress: bool | ProgressCallback | None = None,
    first_row: int = 0,
    mean_field: npt.ArrayLike | None = None,
    names: Sequence[str] | None = None,
    vacuum: Literal["phase", "gaussian"] = "phase",
) -> Measurement:
    """Energy and temporal centre of every realisation, unfiltered and behind every mask.

    Each realisation (row of `spectra`) is measured as it is (row 0 of the results) and
    behind every mask ``m`` (row ``j + 1`` for ``masks[j]``), where the filtered field is

        F_k = sqrt(1 − m_k²)·ν_k + m_k·s_k,

    ``ν_k`` being the vacuum noise the filter lets in where it removes light: modulus
    ``a_k = sqrt(ħ|w_k| / (2 dw))`` (half a photon per mode, ``|ν_k|² dw = ħ|w_k|/2``)
    and a uniformly random phase, drawn afresh for every realisation and mask. Both
    statistics of one realisation behind one mask come from the same ``F``:

    * energy ``E = Σ_k |F_k|² dw``, in joules when ``Σ_k |s_k|² dw`` is the pulse
      energy in joules;
    * centre: the intensity-weighted mean time ``Σ t·(I_t − z) / Σ (I_t − z)`` of the
      trace ``I_t = |X_t|²``, ``X_t = Σ_k F_k exp(+2πi k t / P)``, on the centred time
      axis of :func:`vexlume.time_axis` (seconds for ``w`` in rad/s), summed over the
      samples inside `gate` (all samples without one).

    Parameters
    ----------
    spectra : array_like, shape (N, P) or (P,)
        Complex spectral fields, one realisation per row (a 1-D array is one
        realisation), normalised so that ``Σ_k |s_k|² dw`` is the energy in joules.
        Any real or complex dtype that NumPy casts safely to complex128 is accepted
        (integers, float32, complex64, ...); booleans, strings, objects, float128 and
        complex256 raise :class:`VexlumeTypeError`. The array is read where it lies,
        never copied whole: complex128, complex64, float64, float32 and integer data of
        any layout (strided, reversed, broadcast, Fortran order, a ``numpy.memmap``
        larger than memory) is converted row by row as the workers reach it. Every
        value must be finite: the first NaN or infinity met raises
        :class:`VexlumeValueError` naming its realisation (counted from `first_row`) and
        point, and nothing is returned.

        An ensemble in a store may be given as any object with ``.shape``, ``.dtype``
        and row slicing that returns NumPy arrays (a zarr array, an h5py dataset). It is
        read in blocks of rows (whole chunks of the store where it has them, else about
        8 MB), the next block on a reader thread while the current one is measured, so
        memory holds the results plus about two blocks whatever N; the results are the
        bits of the in-memory call. When the mean field is to be estimated and the gate
        is ``"auto"``, the gate needs the mean field first, so the store is read twice:
        once for the mean field, once to measure. A non-finite value is found when its
        block is read, after earlier blocks were measured. Without a `seed`, one is
        drawn for the call and recorded in ``Measurement.seed``.
    w : array_like, shape (P,)
        Angular-frequency grid in rad/s: absolute frequencies (a carrier of ~1.2e15 rad/s
        at 1550 nm, not a detuning; 2π times the frequency in Hz), at least 2 points,
        finite, strictly increasing, uniform (every step within a relative 1e-6 of
        ``dw = w[1] − w[0]``: ``max |Δw_k − dw| ≤ 1e-6·dw``) and entirely on one side of
        zero. Real dtypes that cast safely to float64; not boolean, not complex.
    masks : array_like, shape (M, P) or (P,), optional
        Real amplitude transmissions within [−1, 1], one filter per row (a 1-D array is
        one filter). The power transmission is ``m²``. Boolean masks are accepted
        (True passes, False blocks); complex masks raise :class:`VexlumeTypeError`.
        None (the default) measures the unfiltered row only.
    seed : int, optional
        An integer in ``[0, 2**64)`` makes the vacuum noise reproducible bit for bit:
        the noise of realisation ``first_row + r`` behind mask ``j`` depends on
        ``(seed, first_row + r, j)`` only, whatever the number of threads and however the
        rows are split between calls, and on every SIMD level. None (the default) draws
        fresh entropy from the operating system for every call. The vacuum comes from
        Philox4x32-10 (documentation, "The vacuum's generator"); seeded results differ from
        those of vexlume 0.1 and 0.2, and from 0.3 on grids of at most 16 points and in
        the centres of grids of 2**10 to 2**20 points.
    gate : "auto", (float, float) or None, default "auto"
        Which trace samples enter the centre. ``"auto"``: one gate for the call, the
        shortest interval that holds all but 1e-6 of the energy of the mean pulse
        unfiltered and behind every mask (``|IDFT(m·s̄)|²`` of the mean field, given or
        estimated), widened by 4 samples on either side and clipped to the window; it is
        stored as ``Measurement.gate``. Because it depends on the mean field, calls that
        split one ensemble with `first_row` get the same gate only when they pass the
        same `mean_field` or an explicit gate. ``(t_min, t_max)`` in seconds,
        ``t_min < t_max``: the samples with ``t_min ≤ t ≤ t_max``; the gate must hold at
        least one sample of the window ``[−π/dw, π/dw)``, and a gate that holds fewer
        than 3 samples or reaches beyond the window warns (:class:`VexlumeWarning`),
        since it is most likely given in the wrong unit. None uses the whole window, whose
        vacuum then adds to the jitter (see :meth:`Measurement.summary`).
    zero_point : bool, default True
        Subtract the vacuum's zero-point contribution: ``Σ_k ħ|w_k|/2`` from every energy
        (row 0 included) and its mean intensity per sample ``z = Σ_k a_k²`` from every
        sample of the trace before the centre is formed. With it, a blocking filter gives
        zero mean energy and the centre of a pulse is not pulled towards the middle of
        the gate by the vacuum. It takes every realisation to carry its own half photon
        per mode, as ``mean + shot_noise(...)`` does.
    threads : int, optional
        Compute on at most this many threads (at least 1), the calling thread counted:
        ``threads=1`` runs on the calling thread alone, without the worker pool. None
        allows as many as the pool has workers (one per processor the process may run
        on, or ``VEXLUME_NUM_THREADS``); calls running at the same time share the
        workers. Seeded results do not depend on it.
    progress : bool or callable, optional
        True draws a ``tqdm.auto`` progress bar (a widget in Jupyter); a callable
        receives ``(done, total)`` in realisations, at most about ten times a second and
        once at the end with ``done == total``; False shows nothing. None (the default)
        draws a bar only when standard error is a terminal or in a Jupyter kernel.
    first_row : int, default 0
        Global index of the first row, for splitting one seeded ensemble into several
        calls: rows ``a..b`` measured with ``first_row=a`` equal rows ``a..b`` of a call
        on the whole ensemble.
    mean_field : array_like, shape (P,), optional
        The noiseless field the ensemble scatters around, used by
        :meth:`Measurement.summary` for the quantum limits and by ``gate="auto"``. None
        estimates it as the ensemble mean of `spectra`; the summary then removes the
        bias that the averaged vacuum leaves in its power.
    names : sequence of str, optional
        Names of the M filters (row 0 is then "unfiltered"), or of all M + 1 rows.
        Default: "unfiltered", "mask 0", "mask 1", ...
    vacuum : {"phase", "gaussian"}, default "phase"
        The kind of vacuum noise the realisations carry, which the summary's model
        needs: ``"phase"``, modulus ``a_k`` and a uniform phase (``_lib_vexlume``'s
        phase-only shot-noise kinds), or ``"gaussian"``, the Wigner vacuum, circular
        Gaussian with ``E|v_k|² = a_k²``. The vacuum the filters let in is phase-only
        either way. Recorded as ``Measurement.vacuum``.

    Returns
    -------
    Measurement
        ``energy`` and ``centre``, float64 arrays of shape (M + 1, N), with what the
        physics of :meth:`Measurement.summary` needs.

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        A bad argument (also ValueError / TypeError), before any computation; a
        non-finite value of `spectra`, when the realisation holding it is read.
    VexlumeRuntimeError
        A failure inside the computation, for example memory exhausted.

    Warns
    -----
    VexlumeWarning
        An explicit gate that holds fewer than 3 samples or reaches beyond the window.
    KeyboardInterrupt
        Ctrl-C: the workers stop within about 0.1 s and nothing is returned.

    Notes
    -----
    The computation runs on the calling thread and worker threads with the interpreter
    lock released, so other Python threads keep running; the calling thread checks for
    Ctrl-C and reports progress between blocks of realisations. Inputs are never
    modified. The progress callback may change or replace the inputs' memory only in
    the sense that the call then fails with :class:`VexlumeRuntimeError`; changing an
    input from another thread while a call runs is undefined, as for NumPy's own
    routines that release the interpreter lock.

    Examples
    --------
    >>> import numpy as np, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 256)                       # rad/s
    >>> pulse = np.exp(-((w - 1.2e15) / 2e13) ** 2) * 1e-8          # √(J·s) per rad/s
    >>> spectra = np.tile(pulse, (100, 1))
    >>> m = vexlume.measure(spectra, w, [np.full(256, np.sqrt(0.5))], seed=1,
    ...                     progress=False)
    >>> m.energy.shape
    (2, 100)
    """
    if is_row_source(spectra):
        return measure_rows(spectra, w, masks, seed=seed, gate=gate, zero_point=zero_point,
                            threads=threads, progress=progress, first_row=first_row,
                            mean_field=mean_field, names=names, vacuum=vacuum)
    spectra_array = check.as_ensemble(spectra, "spectra")
    w_array = check.as_grid(grid_values(w))
    masks_given = masks is not None
    masks_array = (check.as_array(masks, "masks", np.float64, allow_bool=True)
                   if masks_given else None)
    points = w_array.shape[0]
    spectra_array = check.as_rows(spectra_array, "spectra", "realisation")
    check.check_points(spectra_array, "spectra", "realisation", points)
    if masks_array is None:
        masks_array = np.zeros((0, points))
    else:
        masks_array = check.as_rows(masks_array, "masks", "mask")
        check.check_points(masks_array, "masks", "mask", points)
    check.check_masks(masks_array)
    if mean_field is not None:
        mean_field_array = check.as_mean_field(mean_field, points)
    auto = is_auto(gate)
    gate_bounds = None if auto else check.check_gate(gate, w_array)
    if gate_bounds is not None:
        warn_about_gate(gate_bounds, w_array)
    vacuum_kind = check_vacuum(vacuum)
    zero_point = check.check_flag(zero_point, "zero_point")
    threads = check.check_threads(threads)
    seed = check.check_seed(seed)
    realisations = spectra_array.shape[0]
    first_row = check.check_first_row(first_row, realisations)
    check.check_progress(progress)
    row_names = check.check_names(names, masks_array.shape[0])

    mean_field_rows = 0
    mean_field_sums = None
    if mean_field is None:
        # in blocks of rows copied to complex128, whatever the layout, so that the bits
        # do not depend on it (nor on how a store is read); a non-finite value is
        # reported by the call
        mean_field_sums = column_sums(spectra_array)
        with np.errstate(all="ignore"):
            mean_field_array = (mean_field_sums / realisations if realisations
                                else mean_field_sums.copy())
        mean_field_rows = realisations
    if auto:
        gate_bounds = auto_gate(w_array, masks_array, mean_field_array, mean_field_rows)

    reporter = _Reporter(progress, realisations)
    try:
        energy, centre = _native.measure(
            spectra_array, w_array, masks_array, seed, first_row, gate_bounds, zero_point,
            threads, reporter if reporter.active else None)
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        if error is reporter.raised:
            raise
        raise _translated(error, spectra_array, first_row) from None
    finally:
        reporter.close()
    if reporter.raised is not None:
        raise reporter.raised

    return Measurement(
        energy=energy, centre=centre, w=w_array, masks=masks_array,
        mean_field=mean_field_array, gate=gate_bounds, zero_point=zero_point,
        names=row_names, seed=seed, first_row=first_row, vacuum=vacuum_kind,
        gate_mode="auto" if auto else ("none" if gate_bounds is None else "given"),
        mean_field_rows=mean_field_rows, mean_field_sums=mean_field_sums)
