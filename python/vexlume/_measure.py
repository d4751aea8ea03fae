"""measure(): energies and temporal centres of an ensemble behind spectral filters.

One path for every ensemble: the arguments become a :class:`~vexlume._request.MeasureRequest`,
the rows come from a :class:`~vexlume._sources.RowSource` (an array read in place, or a
store read block by block), the mean field is the one aligned column sum, and the native
engine measures the rows.
"""

from __future__ import annotations

from collections.abc import Sequence
from typing import Any, Literal

import numpy as np
import numpy.typing as npt

from . import _engine
from . import _request as check
from ._engine import Progress, ProgressCallback
from ._errors import VexlumeValueError
from ._gate import auto_gates, spanning_gate
from ._measurement import Measurement
from ._request import MeasureRequest
from ._sources import AlignedSum, RowSource, is_store, row_source

__all__ = ["measure", "measure_source", "ensemble_source", "estimated_mean_field",
           "chosen_gate", "chosen_gates", "ProgressCallback"]


def ensemble_source(spectra: Any) -> RowSource:
    """`spectra` as a row source: an array-like is converted (read in place where the
    native code can read its element type), a store is read block by block."""
    if is_store(spectra):
        shape = check.ensemble_shape(spectra)
        dtype = check.check_ensemble_dtype(spectra.dtype)
        if len(spectra.shape) == 1:
            return row_source(np.asarray(spectra[:]).reshape(1, -1), shape)
        return RowSource(spectra, shape, dtype)
    array = check.as_rows(check.as_ensemble(spectra, "spectra"), "spectra", "realisation")
    return row_source(array, (array.shape[0], array.shape[1]))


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
        bits of the in-memory call, mean field and summary included. When the mean field
        is to be estimated and the gate is ``"auto"``, the gate needs the mean field
        first: the store is read once for the mean field and once to measure, and the
        second reading's sums must equal the first's bit for bit, or the call raises
        :class:`VexlumeValueError` ("spectra changed while they were read") instead of
        returning a result mixed from two ensembles. A non-finite value is found when its
        block is read.
    w : array_like, shape (P,)
        Angular-frequency grid in rad/s: absolute frequencies of light between 1e13 and
        1e17 rad/s (a carrier of ~1.2e15 rad/s at 1550 nm, not a detuning; 2π times the
        frequency in Hz: a grid of wavelengths in metres or nanometres is refused; a grid
        in Hz of visible light is a valid far-infrared grid, which the summary's first
        line shows by its carrier wavelength), at least 2 points,
        finite, strictly increasing, uniform (every step within a relative 1e-6 of
        ``dw = w[1] − w[0]``: ``max |Δw_k − dw| ≤ 1e-6·dw``) and entirely on one side of
        zero. Real dtypes that cast safely to float64; not boolean, not complex.
    masks : array_like, shape (M, P) or (P,), optional
        Amplitude transmissions, one filter per row (a 1-D array is one filter): real
        values within [−1, 1] (booleans too: True passes, False blocks), or complex
        values ``m = |m|·e^{iψ}`` with ``|m| ≤ 1`` (a phase filter such as
        :func:`vexlume.dispersion`): the field is multiplied by ``m`` and vacuum enters
        with ``sqrt(1 − |m|²)``, so the power transmission is ``|m|²``. None (the default)
        measures the unfiltered row only.
    seed : int, optional
        An integer in ``[0, 2**64)`` makes the vacuum noise reproducible bit for bit:
        the noise of realisation ``first_row + r`` behind mask ``j`` depends on
        ``(seed, first_row + r, j)`` only, whatever the number of threads and however the
        rows are split between calls, and on every SIMD level. None (the default) draws
        a seed from the operating system's entropy for the call and records it in
        ``Measurement.seed``, so that any result can be repeated. The vacuum comes from
        Philox4x32-10 (documentation, "The vacuum's generator"); seeded results differ from
        those of vexlume 0.1 and 0.2, and from 0.3 on grids of at most 16 points and in
        the centres of grids of 2**10 to 2**20 points.
    gate : "auto", (float, float) or None, default "auto"
        Which trace samples enter the centre. ``"auto"``: one gate for every row (the
        unfiltered one and each filter), from that row's own mean pulse
        ``|IDFT(m·s̄)|²`` of the mean field, given or estimated: the shortest interval
        that holds all but 1e-6 of its energy, widened by 4 samples on either side and
        clipped to the window. With the mean field estimated, the interval must hold the
        true pulse's energy despite the estimate's noise (five standard deviations to
        spare), so where the tails cannot be told from the noise the gate grows, up to
        the whole window; a row without light that stands out of the noise has no gate.
        The rows' gates are stored as ``Measurement.gates``, their span as
        ``Measurement.gate``. Because they depend on the mean field, calls that split
        one ensemble with `first_row` get the same gates only when they pass the same
        `mean_field` or an explicit gate. ``(t_min, t_max)`` in seconds,
        ``t_min < t_max``: the samples with ``t_min ≤ t ≤ t_max`` (a bound within
        rounding of a sample time, ``1e-9·dt`` plus a few ulps, counts that sample, so
        bounds taken from :func:`vexlume.time_axis` or computed as ``k·2π/(P·dw)`` hold
        the samples they name); the gate must hold at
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
    source = ensemble_source(spectra)
    request = check.measure_request(
        source.shape[0], w, masks, seed=seed, gate=gate, zero_point=zero_point,
        threads=threads, progress=progress, first_row=first_row, mean_field=mean_field,
        names=names, vacuum=vacuum, spectra_points=source.shape[1])
    return measure_source(request, source)


def _mean_field_sum(request: MeasureRequest, source: RowSource) -> AlignedSum:
    """The aligned column sum of a source, its blocks checked for non-finite values."""
    sums = AlignedSum(threads=request.threads)
    for start, block in source.blocks(source.block_rows(16)):
        values = np.asarray(block, np.complex128)
        if not source.in_memory:
            check.check_finite(values, "spectra", lambda where: (
                f"realisation {request.first_row + start + where[0]}, point {where[1]}"))
        sums.add(request.first_row + start, values)
    return sums


def estimated_mean_field(sums: AlignedSum, rows: int, points: int
                         ) -> npt.NDArray[np.complex128]:
    """The mean field from the aligned column sum of `rows` rows; zeros when there are
    none, or when a value is not finite (the measurement names it)."""
    total = sums.total()
    if total is None:
        return np.zeros(points, np.complex128)
    with np.errstate(all="ignore"):
        field: npt.NDArray[np.complex128] = np.asarray(total[0] / rows, np.complex128)
    if not np.isfinite(field).all():
        return np.zeros(points, np.complex128)
    return field


def chosen_gates(request: MeasureRequest, field: npt.NDArray[np.complex128] | None,
                 estimated_rows: int) -> list[tuple[float, float] | None]:
    """The gate of every row, the unfiltered one first: the explicit one (or None) for
    all, or each row's automatic gate from its own mean pulse (the mean field estimated
    from `estimated_rows` rows, 0 when given)."""
    rows = request.masks.shape[0] + 1
    if not request.auto_gate or field is None:
        return [request.gate] * rows
    return auto_gates(request.w, request.masks, field, estimated_rows)


def chosen_gate(request: MeasureRequest, field: npt.NDArray[np.complex128] | None,
                estimated_rows: int) -> tuple[float, float] | None:
    """One gate for every row: the explicit one, or the span of the rows' automatic
    gates."""
    if not request.auto_gate or field is None:
        return request.gate
    return spanning_gate(chosen_gates(request, field, estimated_rows))


def _same_sums(first: AlignedSum, second: AlignedSum) -> bool:
    one, other = first.total(), second.total()
    if one is None or other is None:
        return one is other
    return bool(np.array_equal(one[0].view(np.float64), other[0].view(np.float64),
                               equal_nan=True))


def measure_source(request: MeasureRequest, source: RowSource) -> Measurement:
    """Measures every row of `source` as `request` asks: the one path of :func:`measure`."""
    estimate = request.mean_field is None
    points, realisations = request.points, request.realisations
    sums: AlignedSum | None = None
    field = request.mean_field
    if estimate and (request.auto_gate or source.in_memory):
        sums = _mean_field_sum(request, source)
        field = estimated_mean_field(sums, realisations, points)
    gates = chosen_gates(request, field, realisations if estimate else 0)
    gate = spanning_gate(gates) if request.auto_gate else request.gate
    rows = len(request.names)
    progress = Progress(request.progress, realisations, "vexlume.measure")
    with progress:
        if source.in_memory:
            energy, centre = _engine.measure(
                source.data, request.w, request.masks, request.seed, request.first_row,
                gates, request.zero_point, request.threads, progress)
        else:
            energy, centre = np.empty((rows, realisations)), np.empty((rows, realisations))
            again = AlignedSum(threads=request.threads)
            for start, block in source.blocks():
                if estimate:
                    again.add(request.first_row + start, np.asarray(block, np.complex128))
                part_energy, part_centre = _engine.measure(
                    block, request.w, request.masks, request.seed,
                    request.first_row + start, gates, request.zero_point, request.threads,
                    progress, start)
                energy[:, start:start + block.shape[0]] = part_energy
                centre[:, start:start + block.shape[0]] = part_centre
            if estimate and sums is not None and not _same_sums(sums, again):
                raise VexlumeValueError(
                    "spectra changed while they were read: the rows measured are not the "
                    "rows whose mean field chose the gate; measure a store nobody writes "
                    "to, or pass mean_field or an explicit gate")
            if estimate and sums is None:
                sums = again
                field = estimated_mean_field(sums, realisations, points)
    assert field is not None
    return Measurement(
        energy=energy, centre=centre, w=request.w, masks=request.masks, mean_field=field,
        gate=gate, zero_point=request.zero_point, names=request.names, seed=request.seed,
        first_row=request.first_row, vacuum=request.vacuum, gate_mode=request.gate_mode,
        gates=tuple(gates),
        mean_field_rows=realisations if estimate else 0,
        mean_field_nodes=sums if estimate and realisations else None)
