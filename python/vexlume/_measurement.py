"""Measurement: the result of :func:`vexlume.measure`, and its physics summary."""

from __future__ import annotations

import html
import math
import os
import warnings
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from . import _plots
from ._errors import VexlumeRuntimeError, VexlumeWarning
from ._grid import HBAR, grid_step, time_axis, time_step, vacuum_amplitude_squared
from ._physics import (energy_vacuum_terms, mode_power_variance, normal_quantile_width_error,
                       power_kurtosis, weighted_intensity_variance)
from ._statistics import EnsembleStatistics
from ._version import VERSION

if TYPE_CHECKING:  # pragma: no cover - typing only
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["Measurement", "Summary"]

FloatArray = npt.NDArray[np.float64]


class Measurement:
    """Energies and temporal centres of an ensemble, unfiltered and behind every mask.

    Returned by :func:`vexlume.measure`; not normally built by hand.

    Attributes
    ----------
    energy : ndarray of float64, shape (M + 1, N)
        Energy of every realisation (columns) in joules: row 0 unfiltered (the
        realisation as given, no added noise), row ``j + 1`` behind ``masks[j]`` with the
        vacuum noise it lets in. With `zero_point`, ``Σ_k ħ|w_k|/2`` is subtracted.
    centre : ndarray of float64, shape (M + 1, N)
        Temporal centre (intensity-weighted mean time) of every realisation in seconds,
        on the axis of :func:`vexlume.time_axis`, inside `gate` if there is one.
    w : ndarray of float64, shape (P,)
        The angular-frequency grid, rad/s.
    masks : ndarray of float64, shape (M, P)
        The amplitude transmissions.
    mean_field : ndarray of complex128, shape (P,)
        The noiseless field the ensemble scatters around (given to :func:`measure`, or
        the ensemble mean of the spectra).
    mean_field_rows : int
        Number of realisations the mean field was estimated from; 0 when it was given.
        The summary removes the bias this estimate leaves in ``|s̄|²``.
    gate : (float, float) or None
        The time gate in seconds that the centres were taken in (None: the whole window).
    gate_mode : str
        Where the gate came from: ``"auto"`` (computed from the mean field), ``"given"``
        or ``"none"``.
    zero_point : bool
        Whether the vacuum zero point was subtracted.
    vacuum : str
        The kind of vacuum the realisations carry, ``"phase"`` or ``"gaussian"``; it
        chooses the covariance model of the summary.
    names : tuple of str
        One name per row: "unfiltered" first, then the filters.
    seed : int or None
        The seed of the vacuum noise (None: fresh entropy).
    first_row : int
        Global index of the first realisation.
    version : str
        The version of vexlume that measured it.

    :meth:`save` writes it to one file that :func:`vexlume.load` reads back;
    :func:`vexlume.concatenate` joins the parts of one ensemble measured in pieces.
    """

    def __init__(self, *, energy: FloatArray, centre: FloatArray, w: FloatArray,
                 masks: FloatArray, mean_field: npt.NDArray[np.complex128],
                 gate: tuple[float, float] | None, zero_point: bool,
                 names: tuple[str, ...], seed: int | None, first_row: int,
                 vacuum: str = "phase", gate_mode: str | None = None,
                 mean_field_rows: int = 0,
                 mean_field_sums: npt.NDArray[np.complex128] | None = None,
                 version: str = VERSION) -> None:
        self.energy = energy
        self.centre = centre
        self.w = w
        self.masks = masks
        self.mean_field = mean_field
        self.mean_field_rows = mean_field_rows
        self.gate = gate
        self.gate_mode = gate_mode if gate_mode is not None else (
            "none" if gate is None else "given")
        self.zero_point = zero_point
        self.vacuum = vacuum
        self.names = names
        self.seed = seed
        self.first_row = first_row
        self.version = version
        # column sums of the realisations behind an estimated mean field, kept so that
        # parts join exactly; a given mean field has none
        if mean_field_rows > 0 and mean_field_sums is None:
            mean_field_sums = mean_field * mean_field_rows
        self.mean_field_sums = mean_field_sums if mean_field_rows > 0 else None

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the measurement to `path`, one file that :func:`vexlume.load` reads.

        The file is a NumPy ``.npz`` archive (no pickled objects; ``.npz`` is appended
        to a name without it, as :func:`numpy.savez` does): arrays ``energy``,
        ``centre``, ``w``, ``masks``, ``mean_field`` and ``mean_field_sums``, and
        ``header``, a JSON text with the format, the vexlume version, names, gate,
        gate mode, zero point, vacuum kind, seed, first row and the number of
        realisations the mean field was estimated from (0: given). Everything is
        stored exactly, so ``load(path).summary()`` equals ``summary()``.
        """
        from ._storage import save

        save(self, path)

    @property
    def realisations(self) -> int:
        """Number of realisations N."""
        return int(self.energy.shape[1])

    @property
    def dw(self) -> float:
        """Grid step in rad/s."""
        return grid_step(self.w)

    @property
    def dt(self) -> float:
        """Sample spacing of the temporal trace, ``2π / (P·dw)``, in seconds."""
        return time_step(self.w)

    @property
    def times(self) -> FloatArray:
        """Time of every trace sample in seconds (see :func:`vexlume.time_axis`)."""
        return time_axis(self.w)

    def __repr__(self) -> str:
        gate = "none" if self.gate is None else (
            f"({self.gate[0]:.4g}, {self.gate[1]:.4g}) s, {self.gate_mode}")
        return (f"<vexlume.Measurement: {self.realisations} realisations, "
                f"{len(self.names) - 1} filters, {self.w.shape[0]} points, gate {gate}, "
                f"zero_point={self.zero_point}, vacuum={self.vacuum!r}>")

    def _statistics(self) -> EnsembleStatistics:
        """The sample statistics the summary reads from the energies and centres."""
        return EnsembleStatistics.of(self.energy, self.centre)

    def summary(self) -> Summary:
        """Noise statistics per filter next to what a coherent pulse gives.

        One row per filter, "unfiltered" (row 0) first. The model is a coherent
        (shot-noise-limited) pulse: the mean field plus vacuum noise of half a photon
        per mode, of the kind given to :func:`measure` as `vacuum`; the ratios test the
        ensemble against it.

        Energies are reported normally ordered, as a photodetector measures them: the
        vacuum×vacuum part of every energy variance and covariance (which a detector
        does not see, but the sampled vacuum of the realisations and of the filters
        carries) is subtracted, so that a coherent pulse gives ``rin_ratio`` 1 and
        ``energy_correlation`` √T behind a flat mask of power transmission T at every
        photon number. The uncorrected (symmetrically ordered) figures are kept in the
        ``*_symmetric`` columns. The centre is not corrected: its vacuum term is part of
        ``jitter_expected``.

        Warns with :class:`vexlume.VexlumeWarning` when the unfiltered realisations carry
        no vacuum (all equal, or an energy variance below 1 % of the shot-noise
        variance): the ratios are then meaningless.

        Returns
        -------
        Summary
            Columns (SI units; times in seconds, energies in joules):

            ``name``
                The filter.
            ``mean_energy``
                ⟨E⟩ over the realisations.
            ``photons``
                Mean photon number through the filter,
                ``N = Σ_k m_k² |s̄_k|² dw / (ħ|w_k|)``, with ``s̄`` the mean field.
            ``energy_variance``, ``energy_variance_se``
                Normally ordered energy variance ``s² − V`` in J² (``s²`` the sample
                variance with N − 1, ``V`` the vacuum×vacuum variance of the model) and
                its standard error ``sqrt((m₄ − m₂²)/N)``; it may come out negative by
                chance when the true value is near 0.
            ``rin``
                Relative intensity noise ``sqrt(energy_variance) / ⟨E⟩``; NaN where no
                light passes (a blocking filter).
            ``rin_limit``
                Its shot-noise limit ``σ_SNL / ⟨E⟩``, ``σ_SNL² = ħ Σ_k m_k² |s̄_k|² |w_k| dw``
                (``m = 1`` for the unfiltered row). NaN where no light passes.
            ``rin_ratio``, ``rin_ratio_se``
                ``sqrt(energy_variance) / σ_SNL`` and its standard error
                ``SE(s²) / (2 sqrt(energy_variance) σ_SNL)``. Where the corrected
                variance is zero or negative, the ratio is reported as 0 and its
                standard error as ``sqrt(SE(s²)) / σ_SNL``, the ratio that one standard
                error of the variance allows.
            ``rin_symmetric``, ``rin_ratio_symmetric``, ``rin_ratio_symmetric_se``
                The same from the uncorrected sample variance ``s²``.
            ``mean_centre``
                ⟨t⟩, the mean temporal centre.
            ``jitter``, ``jitter_se``
                Timing jitter ``σ_t``, the standard deviation of the centre, and its
                standard error. NaN where no light passes and the zero point is
                subtracted: the centre is then a ratio of two zero-mean noises.
            ``jitter_limit``, ``jitter_limit_se``
                Quantum (coherent-pulse) limit of the centre:
                ``sqrt(⟨(t − t̄)²⟩ / N_gate)``, with the second moment taken over the
                intensity ``|IDFT(m·s̄)|²`` of the filtered mean pulse on the centred time
                axis, inside the gate, and ``N_gate`` the photon number through the filter
                times the fraction of that pulse's intensity inside the gate (for a gate
                that holds the pulse, the photon number). For a sech² pulse of intensity
                ``sech²(t/τ)`` this is ``πτ / sqrt(12 N)``. Its standard error comes from
                the noise of an estimated mean field (0 when the mean field was given).
            ``jitter_ratio``, ``jitter_ratio_se``
                ``jitter / jitter_limit`` and its standard error (both errors combined).
            ``vacuum_term``
                The jitter that the vacuum noise alone adds through the samples of the
                window (or gate), in seconds; see Notes.
            ``jitter_expected``
                The jitter a coherent pulse gives with this gate, zero point and vacuum
                to first order: beat and vacuum term together (see Notes). With a gate
                around the pulse and the zero point subtracted it is close to
                ``sqrt(jitter_limit² + vacuum_term²)``.
            ``jitter_expected_ratio``, ``jitter_expected_ratio_se``
                ``jitter / jitter_expected``: 1 for a coherent pulse under this gate, zero
                point and vacuum, and its standard error ``jitter_se / jitter_expected``.
                One gate serves all filters, so behind a narrow filter (a long pulse)
                the gate is long and the vacuum term of a short pulse grows; this ratio
                allows for that, ``jitter_ratio`` does not.
            ``jitter_robust``, ``jitter_robust_se``
                A width of the centre that ignores its tails: the interquartile range
                over 1.349 (σ for a normal distribution), with the standard error of that
                estimator for a normal sample, ``1.166 σ / sqrt(N)``. Where
                ``jitter_nonlinear`` is set, this is the figure to compare with
                ``jitter_expected``.
            ``denominator_snr``
                Mean over standard deviation of the centre's denominator
                ``Σ_gate (I_t − z)`` (or ``Σ_gate I_t`` without the zero point) for a
                coherent pulse: about ``2 N_gate / sqrt(4 N_gate + G)`` for ``N_gate``
                photons and ``G`` samples in the gate.
            ``jitter_nonlinear``
                True where ``denominator_snr < 10``: the centre is then no longer a
                linear function of the noise, its distribution has heavy tails (with the
                zero point the denominator may reach 0, and the variance is not finite),
                and ``jitter``, ``jitter_se`` and ``jitter_expected`` do not hold.
                Behind that threshold the linearised variance is off by about
                ``3/denominator_snr²``, under 3 %. In photons: the linearised figures hold
                for ``N_gate ≳ 50 + 5 sqrt(100 + G)``, about 110 photons for a gate of
                50 samples; with a phase-only vacuum and no gate from ``N ≈ 100``.
            ``energy_correlation``, ``energy_correlation_se``
                Normally ordered correlation of the filter's energies with the unfiltered
                energies of the same realisations,
                ``(c − C) / sqrt((s₀² − V₀)(s_j² − V_j))`` (``c`` the sample covariance,
                ``C``, ``V`` the model's vacuum×vacuum parts): √T for a flat mask of
                power transmission T on a coherent pulse, ``sqrt(N_j/N_0)`` in general,
                1 for the unfiltered row; NaN where a corrected variance is not
                positive. Its standard error by the delta method from the sample
                fourth-order moments.
            ``energy_correlation_symmetric``, ``energy_correlation_symmetric_se``
                The Pearson correlation of the energies as sampled, and its standard
                error by the same method.

        Notes
        -----
        *Standard errors.* The sample variance ``s²`` has ``SE ≈ sqrt((m₄ − m₂²)/N)`` and the
        standard deviation σ̂ ``SE(σ̂) ≈ σ̂·sqrt((κ − 1) / (4N))``, κ the sample kurtosis
        ``m₄/m₂²`` (3 for a normal distribution, giving ``σ̂/sqrt(2N)``). The limits are
        computed, not sampled, so a ratio's SE is the SE of its numerator divided by the
        limit (plus the limit's own SE when the mean field is estimated). The
        correlations' SEs come from the covariances of the three sample second moments,
        ``Cov(s_ab, s_cd) ≈ (μ_abcd − μ_ab μ_cd)/N``, through the gradient of the ratio.

        *An estimated mean field.* The ensemble mean ``s̄ + v̄`` holds the average of N
        vacua, ``E|v̄_k|² = a_k²/N``. The summary subtracts ``a_k²/N`` from ``|s̄_k|²``
        (photon number, shot-noise limit) and ``Σ_k m_k² a_k²/N`` from every sample of the
        mean pulse's intensity (the limit, the centre's model); the beat term's share of
        the same bias is removed too. Without this, a long window collects
        ``Σ (t − t̄)² z/N`` of spurious second moment.

        *The centre's noise.* Write the trace of a filtered realisation as
        ``X_t = x̄_t + δx_t`` with ``x̄ = IDFT(m·s̄)`` and ``δx_t = Σ_k u_k e^{2πikt/P}``, the
        noise ``u_k`` of every mode independent, ``E|u_k|² = a_k²``. The intensity moves
        by ``δI_t = 2 Re(x̄_t* δx_t) + (|δx_t|² − z)``, ``z = Σ_k a_k²``. With ``c = z`` (zero
        point subtracted) or ``c = 0`` (not), the centre's mean denominator is
        ``D = Σ_g (|x̄_t|² + z − c)`` and ``C`` the mean numerator over ``D``; to first order
        ``δC = Σ_g (t − C) δI_t / D``, whose variance (``vexlume._physics``'s
        ``weighted_intensity_variance``) is the beat ``2 Σ_k a_k² |G_k|²``,
        ``G = DFT((t − C)·x̄)`` over the gate, plus the vacuum×vacuum term

            Σ_{k≠l} a_k² a_l² |W(k − l)|² + W(0)² Σ_k ρ_k,   W(q) = Σ_g (t − C) e^{2πiqt/P},

        ``ρ_k = Var|u_k|²`` (0 for the unfiltered row of a phase-only ensemble). For a
        narrow band the beat is ``2z Σ_g (t − C)² |x̄_t|²``, which with the zero point is
        ``jitter_limit²·D²``; the vacuum term is ``z² Σ_g (t − C)²`` for a Gaussian vacuum and
        ``z² [Σ_g (t − C)² − (Σ_g (t − C))² / P]`` for a phase-only one, whose total power
        does not fluctuate: over the whole window of P samples that is
        ``z² Σ (t − t̄)²``, ``P(P² − 1) dt² / (48 N²)`` in photon units (``z/D = 1/(2N)``),
        wherever the pulse sits. It grows with the window as ``P^{3/2}``, while the
        coherent limit does not; a gate around the pulse removes most of it. Without the
        zero point, ``D`` also holds the vacuum's mean ``G·z`` over the G gate samples: it
        dilutes both terms and pulls ``C`` towards the middle of the gate.
        """
        statistics = EnsembleStatistics.merge([self._statistics()])
        summary = summarise(statistics, _Setup.of(self))
        _warn_without_vacuum(statistics, summary, self.dt)
        return summary

    def plot(self, filters: Sequence[str | int] | None = None, *, bins: int = 60) -> Figure:
        """Histograms of the energies and centres of every filter against a coherent pulse.

        One row of two panels per filter: the energies ``E − ⟨E⟩`` with the Gaussian of
        the shot noise (normally ordered, what a photodetector sees; where the sampled
        vacuum×vacuum term is noticeable, also the wider Gaussian the realisations carry),
        and the centres ``t − ⟨t⟩`` with the Gaussian of ``jitter_expected``. Rows whose
        centre the summary flags as beyond the linearised model are tinted and show the
        robust width. Each panel lists the figures it shows; a view wider than the bulk
        of the values counts what falls outside it. Needs matplotlib
        (``pip install 'vexlume[plot]'``).

        Parameters
        ----------
        filters : sequence of str or int, optional
            The rows to show, by filter name or row number (0 is "unfiltered"); all by
            default.
        bins : int, default 60
            Histogram bins per panel.

        Returns
        -------
        matplotlib.figure.Figure
        """
        return _plots.plot_measurement(self, filters, bins=bins)


@dataclass(frozen=True)
class _Setup:
    """What the model of the summary needs besides the sample statistics."""

    w: FloatArray
    masks: FloatArray              # (R, P), row 0 all ones
    mean_field: npt.NDArray[np.complex128]
    mean_field_rows: int
    gate: tuple[float, float] | None
    gate_mode: str
    zero_point: bool
    vacuum: str
    names: tuple[str, ...]

    @classmethod
    def of(cls, measurement: Measurement) -> _Setup:
        points = measurement.w.shape[0]
        masks = np.vstack([np.ones((1, points)), measurement.masks])
        return cls(measurement.w, masks, measurement.mean_field, measurement.mean_field_rows,
                   measurement.gate, measurement.gate_mode, measurement.zero_point,
                   measurement.vacuum, measurement.names)


#: Below this mean-to-spread ratio of the centre's denominator, the linearised centre
#: figures do not hold.
LINEAR_DENOMINATOR_SNR = 10.0


def _centre_model(setup: _Setup, mask: FloatArray, kappa: float) -> dict[str, float]:
    """Photon number, limits, vacuum term and denominator of the centre behind `mask`."""
    w = setup.w
    dw = grid_step(w)
    points = w.shape[0]
    times = time_axis(w)
    inside = (np.ones(points, dtype=bool) if setup.gate is None
              else (times >= setup.gate[0]) & (times <= setup.gate[1]))
    a2 = vacuum_amplitude_squared(w)
    z = float(np.sum(a2))
    estimated = setup.mean_field_rows > 0
    field = mask * setup.mean_field
    field_power = np.abs(field) ** 2
    trace_noise = mask**2 * a2 / setup.mean_field_rows if estimated else None
    if trace_noise is not None:
        field_power = field_power - trace_noise
    photons = float(np.sum(field_power * dw / (HBAR * np.abs(w))))
    snl_variance = HBAR * float(np.sum(field_power * np.abs(w))) * dw

    trace = points * np.fft.ifft(field)
    intensity = np.abs(trace) ** 2
    if trace_noise is not None:
        intensity = intensity - float(np.sum(trace_noise))
    t = times[inside]
    total, gated = float(intensity.sum()), float(intensity[inside].sum())
    result = dict(photons=photons, snl_variance=snl_variance, jitter_limit=math.nan,
                  jitter_limit_se=math.nan, vacuum_term=math.nan, jitter_expected=math.nan,
                  denominator_snr=math.nan)
    if gated > 0 and photons > 0:
        pulse_mean = float(np.sum(t * intensity[inside])) / gated
        second_moment = float(np.sum((t - pulse_mean) ** 2 * intensity[inside])) / gated
        if second_moment > 0:
            limit = math.sqrt(second_moment / (photons * gated / total))
            result["jitter_limit"] = limit
            result["jitter_limit_se"] = 0.0
            if trace_noise is not None:
                offsets = np.where(inside, (times - pulse_mean) ** 2 - second_moment, 0.0)
                beat, vacuum = weighted_intensity_variance(offsets, trace, trace_noise,
                                                           trace_noise**2, trace_noise)
                result["jitter_limit_se"] = (limit * math.sqrt(beat + vacuum)
                                             / (2 * second_moment * gated))

    level = intensity + (0.0 if setup.zero_point else z)
    denominator = float(level[inside].sum())
    rho = mode_power_variance(a2, mask, kappa)
    beat, vacuum = weighted_intensity_variance(inside.astype(np.float64), trace, a2, rho,
                                               trace_noise)
    spread = math.sqrt(beat + vacuum)
    result["denominator_snr"] = (denominator / spread if spread > 0
                                 else (math.inf if denominator > 0 else math.nan))
    if denominator <= 0:
        return result
    centre = float(np.sum(times[inside] * level[inside])) / denominator
    weights = np.where(inside, times - centre, 0.0)
    beat, vacuum = weighted_intensity_variance(weights, trace, a2, rho, trace_noise)
    result["vacuum_term"] = math.sqrt(vacuum) / denominator
    result["jitter_expected"] = math.sqrt(beat + vacuum) / denominator
    return result


def _ratio(value: FloatArray, limit: FloatArray) -> FloatArray:
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where((limit > 0) & np.isfinite(limit), value / limit, math.nan)


def _correlation(statistics: EnsembleStatistics, variance: FloatArray,
                 covariance: FloatArray) -> tuple[FloatArray, FloatArray]:
    """Correlation of every row's energy with row 0's from (possibly corrected) second
    moments, and its delta-method standard error."""
    first, other = variance[0], variance
    with np.errstate(invalid="ignore", divide="ignore"):
        valid = (first > 0) & (other > 0)
        root = np.sqrt(np.where(valid, first * other, math.nan))
        r = covariance / root
        moments = statistics.moment_covariances()
        g00, gjj, g0j = -r / (2 * first), -r / (2 * other), 1 / root
        var = (g00**2 * moments["s00"] + gjj**2 * moments["sjj"] + g0j**2 * moments["s0j"]
               + 2 * g00 * gjj * moments["s00_sjj"] + 2 * g00 * g0j * moments["s00_s0j"]
               + 2 * gjj * g0j * moments["sjj_s0j"])
        error = np.sqrt(np.maximum(var, 0.0))
    r, error = np.where(valid, r, math.nan), np.where(valid, error, math.nan)
    r[0] = 1.0 if valid[0] else math.nan   # exactly, not up to rounding
    error[0] = 0.0 if valid[0] else math.nan
    return r, error


def summarise(statistics: EnsembleStatistics, setup: _Setup) -> Summary:
    """The summary of a measurement from its sample statistics and its setup."""
    kappa = power_kurtosis(setup.vacuum)
    w = setup.w
    dw = grid_step(w)
    a2 = vacuum_amplitude_squared(w)
    count = statistics.count
    with np.errstate(invalid="ignore", over="ignore", divide="ignore"):
        models = [_centre_model(setup, mask, kappa) for mask in setup.masks]
        model = {key: np.array([m[key] for m in models]) for key in models[0]}
        lit = model["photons"] > 0
        snl = np.sqrt(np.where(lit, model["snl_variance"], math.nan))

        vacuum_variance, vacuum_covariance = energy_vacuum_terms(a2, dw, setup.masks, kappa)
        sample_variance, variance_se = statistics.energy_variance()
        variance = sample_variance - vacuum_variance
        positive = variance > 0
        root = np.sqrt(np.where(positive | np.isnan(variance), variance, 0.0))
        rin_ratio = np.where(lit, root / snl, math.nan)
        rin_ratio_se = np.where(positive, variance_se / (2 * root * snl),
                                np.sqrt(variance_se) / snl)
        sample_root = np.sqrt(sample_variance)
        mean_energy = statistics.energy_mean

        sample_covariance = statistics.energy_covariance()
        correlation, correlation_se = _correlation(
            statistics, variance, sample_covariance - vacuum_covariance)
        symmetric, symmetric_se = _correlation(statistics, sample_variance, sample_covariance)
        correlation[~lit] = correlation_se[~lit] = math.nan   # only rounding passes

        jitter, jitter_se = statistics.centre_deviation()
        robust = (statistics.centre_quartiles[1] - statistics.centre_quartiles[0]) / 1.349
        robust_se = normal_quantile_width_error() * robust / math.sqrt(max(count, 1))
        if setup.zero_point:  # no light: the centre is a ratio of two zero-mean noises
            for array in (jitter, jitter_se, robust, robust_se):
                array[~lit] = math.nan
        limit, limit_se = model["jitter_limit"], model["jitter_limit_se"]
        jitter_ratio = _ratio(jitter, limit)
        jitter_ratio_se = jitter_ratio * np.hypot(jitter_se / jitter, limit_se / limit)
        expected = model["jitter_expected"]
        expected_ratio, expected_ratio_se = _ratio(jitter, expected), _ratio(jitter_se, expected)
        nonlinear = ~(model["denominator_snr"] >= LINEAR_DENOMINATOR_SNR)

    rows = []
    for j, name in enumerate(setup.names):
        light = bool(lit[j])
        rows.append(dict(
            name=name,
            mean_energy=float(mean_energy[j]),
            photons=float(model["photons"][j]),
            energy_variance=float(variance[j]),
            energy_variance_se=float(variance_se[j]),
            rin=float(root[j] / mean_energy[j]) if light and mean_energy[j] != 0 else math.nan,
            rin_limit=float(snl[j] / mean_energy[j]) if light and mean_energy[j] != 0 else math.nan,
            rin_ratio=float(rin_ratio[j]),
            rin_ratio_se=float(rin_ratio_se[j]) if light else math.nan,
            rin_symmetric=(float(sample_root[j] / mean_energy[j])
                           if light and mean_energy[j] != 0 else math.nan),
            rin_ratio_symmetric=float(sample_root[j] / snl[j]) if light else math.nan,
            rin_ratio_symmetric_se=(float(variance_se[j] / (2 * sample_root[j] * snl[j]))
                                    if light else math.nan),
            mean_centre=float(statistics.centre_mean[j]),
            jitter=float(jitter[j]),
            jitter_se=float(jitter_se[j]),
            jitter_limit=float(limit[j]),
            jitter_limit_se=float(limit_se[j]),
            jitter_ratio=float(jitter_ratio[j]),
            jitter_ratio_se=float(jitter_ratio_se[j]),
            vacuum_term=float(model["vacuum_term"][j]),
            jitter_expected=float(expected[j]),
            jitter_expected_ratio=float(expected_ratio[j]),
            jitter_expected_ratio_se=float(expected_ratio_se[j]),
            jitter_robust=float(robust[j]),
            jitter_robust_se=float(robust_se[j]),
            denominator_snr=float(model["denominator_snr"][j]),
            jitter_nonlinear=bool(nonlinear[j]),
            energy_correlation=float(correlation[j]),
            energy_correlation_se=float(correlation_se[j]),
            energy_correlation_symmetric=float(symmetric[j]),
            energy_correlation_symmetric_se=float(symmetric_se[j]),
        ))
    return Summary(rows, realisations=count, gate=setup.gate, gate_mode=setup.gate_mode,
                   zero_point=setup.zero_point, vacuum=setup.vacuum)


#: Relative spread of the unfiltered energies below which the realisations count as equal.
IDENTICAL_SPREAD = 1e-10

#: An unfiltered energy variance below this fraction of the shot-noise variance means
#: the realisations carry no vacuum of their own.
VACUUM_FREE_FRACTION = 0.01


def _warn_without_vacuum(statistics: EnsembleStatistics, summary: Summary, dt: float) -> None:
    if statistics.count < 2:
        return
    unfiltered = summary.rows[0]
    snl_variance = (unfiltered["rin_limit"] * unfiltered["mean_energy"]) ** 2
    sample_variance = statistics.energy_sums[0, 0] / (statistics.count - 1)
    # equal rows give energies and centres equal up to the rounding of their sums
    centre_spread = math.sqrt(statistics.centre_sums[0, 0] / (statistics.count - 1))
    identical = ((math.sqrt(sample_variance) <= IDENTICAL_SPREAD * abs(statistics.energy_mean[0])
                  or sample_variance == 0)
                 and not centre_spread > IDENTICAL_SPREAD * dt)
    quiet = math.isfinite(snl_variance) and sample_variance < VACUUM_FREE_FRACTION * snl_variance
    if not (identical or quiet):
        return
    what = ("all realisations are identical" if identical else
            f"the unfiltered energy variance is {sample_variance / snl_variance:.2g} times the "
            f"shot-noise variance")
    warnings.warn(VexlumeWarning(
        f"the realisations carry no vacuum noise ({what}), so the ratios to the quantum "
        f"limits mean nothing; give every realisation its own vacuum, for example "
        f"mean_field + _lib_vexlume.shot_noise(w, seed=row)"), stacklevel=3)


def _prefixed(value: float, unit: str) -> str:
    """`value` with an SI prefix that puts it in [1, 1000), four significant digits."""
    if not math.isfinite(value):
        return "—"
    if value == 0:
        return f"0 {unit}"
    value = float(f"{value:.4g}")  # so that 999.96 becomes 1.000 k, not 1000.
    for prefix, scale in (("", 1.0), ("m", 1e-3), ("µ", 1e-6), ("n", 1e-9), ("p", 1e-12),
                          ("f", 1e-15), ("a", 1e-18), ("z", 1e-21), ("y", 1e-24)):
        if abs(value) >= scale:
            return f"{value / scale:#.4g} {prefix}{unit}"
    return f"{value:.3e} {unit}"


def _number(value: float, digits: str = ".3e") -> str:
    return "—" if not math.isfinite(value) else format(value, digits)


def _with_error(value: float, error: float) -> str:
    if not math.isfinite(value):
        return "—"
    return f"{value:.3f} ± {error:.3f}" if math.isfinite(error) else f"{value:.3f}"


def _time_unit(values: list[float]) -> tuple[str, float]:
    """The unit of time in which the largest of `values` is at least 1."""
    finite = [abs(v) for v in values if math.isfinite(v) and v != 0]
    largest = max(finite, default=1.0)
    for prefix, scale in (("s", 1.0), ("ms", 1e-3), ("µs", 1e-6), ("ns", 1e-9),
                          ("ps", 1e-12), ("fs", 1e-15)):
        if largest >= scale:
            return prefix, scale
    return "as", 1e-18


def _marked(row: dict[str, Any]) -> bool:
    """Whether the table marks the row's jitter as beyond the linearised model."""
    return bool(row["jitter_nonlinear"]) and math.isfinite(row["jitter"])


class Summary:
    """Per-filter noise statistics from :meth:`Measurement.summary`.

    One row per filter, "unfiltered" first; the columns are described in
    :meth:`Measurement.summary`. ``summary["rin_ratio"]`` gives a column as an array,
    ``summary.rows`` the rows as dicts, ``print(summary)`` a table (and Jupyter shows an
    HTML table), ``summary.to_dataframe()`` a pandas DataFrame indexed by filter name.
    ``gate``, ``gate_mode``, ``zero_point`` and ``vacuum`` record how the measurement was
    taken.
    """

    COLUMNS = ("name", "mean_energy", "photons", "energy_variance", "energy_variance_se",
               "rin", "rin_limit", "rin_ratio", "rin_ratio_se", "rin_symmetric",
               "rin_ratio_symmetric", "rin_ratio_symmetric_se", "mean_centre", "jitter",
               "jitter_se", "jitter_limit", "jitter_limit_se", "jitter_ratio",
               "jitter_ratio_se", "vacuum_term", "jitter_expected", "jitter_expected_ratio",
               "jitter_expected_ratio_se", "jitter_robust",
               "jitter_robust_se", "denominator_snr", "jitter_nonlinear",
               "energy_correlation", "energy_correlation_se", "energy_correlation_symmetric",
               "energy_correlation_symmetric_se")

    def __init__(self, rows: list[dict[str, Any]], realisations: int, *,
                 gate: tuple[float, float] | None = None, gate_mode: str = "none",
                 zero_point: bool = True, vacuum: str = "phase") -> None:
        self.rows = rows
        self.realisations = realisations
        self.gate = gate
        self.gate_mode = gate_mode
        self.zero_point = zero_point
        self.vacuum = vacuum

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        return iter(self.rows)

    def __getitem__(self, column: str) -> np.ndarray:
        if column not in self.COLUMNS:
            raise KeyError(f"no column {column!r}; columns: {', '.join(self.COLUMNS)}")
        values = [row[column] for row in self.rows]
        dtype = {"name": object, "jitter_nonlinear": bool}.get(column, np.float64)
        return np.array(values, dtype=dtype)

    def row(self, name: str) -> dict[str, Any]:
        """The row of the filter called `name`."""
        for row in self.rows:
            if row["name"] == name:
                return row
        raise KeyError(f"no filter named {name!r}")

    def to_dataframe(self) -> Any:
        """The summary as a ``pandas.DataFrame`` indexed by filter name (needs pandas)."""
        try:
            import pandas
        except ImportError:
            raise VexlumeRuntimeError(
                "Summary.to_dataframe needs pandas: pip install pandas") from None
        return pandas.DataFrame(self.rows, columns=list(self.COLUMNS)).set_index("name")

    def plot(self, ax: Axes | None = None) -> Figure:
        """RIN and jitter ratios with their standard errors, one point per filter.

        Both ratios are 1 for a coherent (shot-noise-limited) pulse; the line at 1 marks
        it. Needs matplotlib (``pip install 'vexlume[plot]'``).

        Parameters
        ----------
        ax : matplotlib.axes.Axes, optional
            Axes to draw on; by default a new figure.

        Returns
        -------
        matplotlib.figure.Figure
        """
        return _plots.plot_summary(self, ax)

    def describe(self) -> str:
        """One line on how the measurement was taken: gate, zero point, vacuum."""
        if self.gate is None:
            gate = "no gate (the whole window)"
        else:
            unit, scale = _time_unit([max(abs(self.gate[0]), abs(self.gate[1]))])
            gate = (f"gate {self.gate[0] / scale:.4g} to {self.gate[1] / scale:.4g} {unit}"
                    f"{' (auto)' if self.gate_mode == 'auto' else ''}")
        zero_point = "zero point subtracted" if self.zero_point else "zero point kept"
        vacuum = "phase-only vacuum" if self.vacuum == "phase" else "Gaussian vacuum"
        return f"{gate}; {zero_point}; {vacuum}; energy noise normally ordered"

    def _footer(self) -> str:
        text = (f"{self.realisations} realisations; ± is one standard error; limit: coherent-pulse "
                "limit of the jitter;\nvacuum: jitter from the vacuum over the gate (or window) "
                "alone; expected: both together; robust: interquartile range / 1.349")
        if any(_marked(row) for row in self.rows):
            text += ("\n* too few photons in the gate for the linearised jitter: compare "
                     "the robust width with the expected jitter")
        return text

    def _table(self) -> tuple[list[str], list[list[str]]]:
        limits = [row["jitter_limit"] for row in self.rows if math.isfinite(row["jitter_limit"])]
        typical = sorted(limits)[len(limits) // 2] if limits else math.nan
        unit, scale = _time_unit([typical] if limits else [row["jitter"] for row in self.rows])
        header = ["filter", "mean energy", "RIN", "RIN (SNL)", "RIN/SNL",
                  f"jitter [{unit}]", f"limit [{unit}]", f"vacuum [{unit}]",
                  "jitter/expected", f"robust [{unit}]", "r(E, E₀)"]
        body = []
        for row in self.rows:
            ratio = _with_error(row["jitter_expected_ratio"], row["jitter_expected_ratio_se"])
            if _marked(row):
                ratio += " *"
            body.append([
                row["name"], _prefixed(row["mean_energy"], "J"), _number(row["rin"]),
                _number(row["rin_limit"]), _with_error(row["rin_ratio"], row["rin_ratio_se"]),
                _number(row["jitter"] / scale, ".4g"), _number(row["jitter_limit"] / scale, ".4g"),
                _number(row["vacuum_term"] / scale, ".4g"), ratio,
                _number(row["jitter_robust"] / scale, ".4g"),
                _number(row["energy_correlation"], ".4f")])
        return header, body

    def __str__(self) -> str:
        header, body = self._table()
        widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
        def render(line: list[str]) -> str:
            cells = [line[0].ljust(widths[0])]
            cells += [cell.rjust(width) for cell, width in zip(line[1:], widths[1:])]
            return "  ".join(cells).rstrip()
        lines = [self.describe(), render(header), "-" * len(render(header))]
        lines += [render(line) for line in body]
        lines.append(self._footer())
        return "\n".join(lines)

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        header, body = self._table()
        head = "".join(f"<th>{html.escape(cell)}</th>" for cell in header)
        rows = "".join("<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in line)
                       + "</tr>" for line in body)
        footer = html.escape(self._footer()).replace("\n", "<br>")
        return (f"<p>{html.escape(self.describe())}</p>"
                f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>"
                f"<p>{footer}</p>")
