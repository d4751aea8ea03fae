"""The covariance model behind :meth:`vexlume.Measurement.summary`.

What a coherent pulse gives for the energies and centres that :func:`vexlume.measure`
returns, given the mean field, the masks, the gate, the zero point and the kind of vacuum
the realisations carry. Everything here is computed, not sampled: the summary sets the
sample statistics of a measurement next to it.

Notation used throughout: grid points ``k = 0 … P−1``, vacuum power per point
``a_k² = ħ|w_k|/(2 dw)``, ``z = Σ_k a_k²``, a realisation ``s_k = s̄_k + v_k`` whose
vacuum ``v_k`` has ``E|v_k|² = a_k²`` and ``Var|v_k|² = κ a_k⁴``, and behind a mask
``m`` the field ``F_k = m_k s_k + c_k ν_k`` with ``c_k = sqrt(1 − m_k²)`` and ``ν_k`` the
filter's own vacuum, of fixed modulus ``a_k`` and uniform phase (what the native code
draws). The noise of a filtered field is ``u_k = m_k v_k + c_k ν_k``; every ``u_k`` is
circular (``E u_k = E u_k² = 0``, all third moments zero) and independent of the others.
"""

from __future__ import annotations

import math
import warnings
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import VexlumeValueError, VexlumeWarning
from ._request import VACUUM_KINDS
from ._grid import (HBAR, SPEED_OF_LIGHT, grid_step, time_axis,
                    vacuum_amplitude_squared)
from ._statistics import EnsembleStatistics
from ._summary import Summary

__all__ = ["VACUUM_KINDS", "power_kurtosis", "mode_power_variance",
           "energy_vacuum_terms", "pair_sum", "weighted_intensity_variance",
           "carrier_wavelength", "summarise"]

FloatArray = npt.NDArray[np.float64]



def power_kurtosis(vacuum: str) -> float:
    """``κ = Var|v_k|² / (E|v_k|²)²`` for a realisation's vacuum of kind `vacuum`.

    ``"phase"``: fixed modulus ``a_k`` and a uniform phase (``_lib_vexlume.shot_noise``'s
    phase-only kinds), so ``|v_k|²`` does not fluctuate: κ = 0. ``"gaussian"``: the Wigner
    vacuum, circular Gaussian with ``E|v_k|² = a_k²`` (each quadrature of variance
    ``a_k²/2``), so ``|v_k|²`` is exponential: κ = 1.
    """
    return 0.0 if vacuum == "phase" else 1.0


def mode_power_variance(a2: FloatArray, mask: npt.NDArray[Any], kappa: float) -> FloatArray:
    """``ρ_k = Var|u_k|²``: how much the noise power of one mode fluctuates behind `mask`.

    ``|u_k|² = m²|v|² + c²a² + 2mc Re(v* ν)``; the three terms are uncorrelated (each
    cross moment holds an odd power of a phase), so
    ``ρ_k = m⁴ κ a⁴ + 4m²c² E[Re(v*ν)²] = a_k⁴ (κ m_k⁴ + 2 m_k²(1 − m_k²))``.
    The unfiltered row is ``m = 1``: ``κ a_k⁴``.
    """
    m2: FloatArray = np.abs(mask) ** 2     # |m|² of a complex mask
    result: FloatArray = a2**2 * (kappa * m2**2 + 2 * m2 * (1 - m2))
    return result


def energy_vacuum_terms(a2: FloatArray, dw: float, masks: FloatArray,
                        kappa: float) -> tuple[FloatArray, FloatArray]:
    """Vacuum×vacuum parts of the energy variances and of the covariances with row 0.

    Parameters: ``a2`` the vacuum power per point, ``masks`` of shape (R, P) with row 0
    all ones (the unfiltered row), ``kappa`` from :func:`power_kurtosis`. Returns two
    arrays of shape (R,): ``V_j`` and ``C_j`` in J².

    Derivation. The energy behind mask ``m`` is ``E = dw Σ_k |m s̄_k + u_k|²``, i.e.

        E − ⟨E⟩ = dw Σ_k [2 Re(m_k s̄_k* u_k) + (|u_k|² − a_k²)].

    The beat term (first) and the vacuum×vacuum term (second) are uncorrelated (odd
    moments of circular noise vanish), and modes are independent. The beat has variance
    ``dw² Σ 2 m² |s̄|² E|u|² = ħ dw Σ m²|s̄|²|w|``: the shot-noise variance a photodetector
    sees. The rest is ``V = dw² Σ_k ρ_k`` (:func:`mode_power_variance`):

        phase-only realisations   V_0 = 0,            V_j = dw² Σ 2 m²(1 − m²) a⁴
        Gaussian realisations     V_0 = dw² Σ a⁴,     V_j = dw² Σ (m⁴ + 2m²(1 − m²)) a⁴

    Between the unfiltered energy (``u = v``) and the filtered one, the beats give
    ``dw² Σ 2 m² |s̄|² a²`` (again the filter's shot-noise variance, so a coherent pulse
    has ``r = sqrt(N_j/N_0)``, √T for a flat mask) and the vacuum terms
    ``Cov(|v|², m²|v|² + 2mc Re(v*ν)) = κ m² a⁴``: ``C_j = κ dw² Σ m² a⁴``, zero for
    phase-only realisations. Subtracting ``V`` and ``C`` from the sample variance and
    covariance gives the normally ordered figures, what a photodetector measures; for a
    coherent pulse they are the shot-noise figures at every photon number.
    """
    variance = dw**2 * np.sum(mode_power_variance(a2, masks, kappa), axis=1)
    covariance = kappa * dw**2 * np.sum(np.abs(masks) ** 2 * a2**2, axis=1)
    return variance, covariance


def pair_sum(weight_power: FloatArray, left: FloatArray, right: FloatArray) -> float:
    """``Σ_{k,l} left_k right_l |W(l − k)|²`` with ``|W|²`` given on one period.

    ``weight_power[q] = |W(q)|²`` for ``q = 0 … P−1``, periodic in ``q``; the differences
    ``l − k`` run over ``−(P−1) … P−1``. The cross-correlation of `left` and `right` comes
    from one zero-padded FFT, so the cost is O(P log P).
    """
    points = left.shape[0]
    length = 2 * points
    correlation = np.fft.irfft(np.conj(np.fft.rfft(left, length)) * np.fft.rfft(right, length),
                               length)
    # correlation[d] = Σ_k left_k right_{k+d} for d ≥ 0; index length − d holds d < 0
    forward = float(np.dot(correlation[:points], weight_power))
    backward = float(np.dot(correlation[length - 1:length - points:-1],
                            weight_power[points - 1:0:-1]))
    return forward + backward


def weighted_intensity_variance(weights: FloatArray, trace: npt.NDArray[np.complex128],
                                power: FloatArray, fourth: FloatArray,
                                trace_noise: FloatArray | None = None) -> tuple[float, float]:
    """Variance of ``Σ_t w_t δI_t``, split into the beat and the vacuum×vacuum part.

    The trace of a filtered realisation is ``X_t = x̄_t + δx_t`` with
    ``x̄ = IDFT(m s̄)`` (`trace`) and ``δx_t = Σ_k u_k e^{2πikt/P}``, where the ``u_k`` are
    independent and circular with ``E|u_k|² = p_k`` (`power`) and ``Var|u_k|² = ρ_k``
    (`fourth`). Its intensity moves by ``δI_t = 2 Re(x̄_t* δx_t) + (|δx_t|² − ⟨|δx_t|²⟩)``.
    With `weights` ``w_t`` (zero outside the gate):

    * beat: ``Σ_t w_t 2 Re(x̄_t* δx_t) = 2 Re Σ_k u_k G_k*`` with
      ``G_k = Σ_t w_t x̄_t e^{−2πikt/P}``, so its variance is ``2 Σ_k p_k |G_k|²``;
    * vacuum: ``Σ_t w_t |δx_t|² = Σ_{k,l} u_k u_l* W(k − l)`` with
      ``W(q) = Σ_t w_t e^{2πiqt/P}``. For ``k ≠ l`` only the pairing ``(k, l) = (k', l')``
      survives (``E u² = 0``), giving ``Σ_{k≠l} p_k p_l |W(k − l)|²``; the diagonal gives
      ``W(0)² Σ_k ρ_k``; the two are uncorrelated.

    Beat and vacuum parts are uncorrelated (third moments vanish). For a Gaussian vacuum
    (``ρ = p²``) the vacuum part is the whole double sum; a phase-only vacuum has a fixed
    total power (Parseval), which removes ``W(0)² Σ p²``: for a flat ``p`` and the whole
    window this turns ``z² Σ_t (t − C)²`` into ``z² Σ_t (t − t̄_window)²``, wherever the
    pulse sits.

    When `trace` is itself estimated, ``x̄ + η`` with ``η = IDFT(noise)`` and
    ``E|noise_k|² = `` `trace_noise`, ``E|G_k|²`` is too large by
    ``Σ_l trace_noise_l |W(l − k)|²``; that bias is removed from the beat part.
    """
    points = weights.shape[0]
    spectrum = np.fft.fft(weights * trace)
    beat = 2 * float(np.dot(power, np.abs(spectrum) ** 2))
    weight_power = np.abs(points * np.fft.ifft(weights)) ** 2
    if trace_noise is not None:
        beat -= 2 * pair_sum(weight_power, power, trace_noise)
    vacuum = (pair_sum(weight_power, power, power)
              + weight_power[0] * (float(np.sum(fourth)) - float(np.dot(power, power))))
    return max(beat, 0.0), max(vacuum, 0.0)


def normal_quantile_width_error() -> float:
    """``SE(IQR/1.349) · sqrt(n) / σ`` for a normal sample: the asymptotic variance of the
    difference of the two quartiles is ``(1/4) / (n f(q)²)`` with ``f(q)`` the density at a
    quartile, ``φ(0.6745)/σ``; hence ``sqrt(1/4) / φ(0.6745) / 1.349 ≈ 1.166``."""
    quartile = 0.6744897501960817
    density = math.exp(-quartile**2 / 2) / math.sqrt(2 * math.pi)
    return 0.5 / density / (2 * quartile)


def carrier_wavelength(w: FloatArray, mean_field: npt.NDArray[np.complex128]) -> float:
    """The wavelength ``2πc/w̄`` of the power-weighted mean angular frequency
    ``w̄ = Σ|s̄_k|² w_k / Σ|s̄_k|²`` of the mean field, in metres (the grid's middle
    without light)."""
    power = np.abs(mean_field) ** 2
    total = float(np.sum(power))
    centre = (float(np.dot(power, w)) / total if total > 0 and math.isfinite(total)
              else float(np.mean(w)))
    return 2 * math.pi * SPEED_OF_LIGHT / abs(centre) if centre != 0 else math.nan


# --- the summary's model -------------------------------------------------------------------

@dataclass(frozen=True)
class _Setup:
    """What the model of the summary needs besides the sample statistics."""

    w: FloatArray
    masks: npt.NDArray[Any]        # (R, P), row 0 all ones; real or complex
    mean_field: npt.NDArray[np.complex128]
    mean_field_rows: int
    gate: tuple[float, float] | None
    gate_mode: str
    zero_point: bool
    vacuum: str
    names: tuple[str, ...]
    # the gate of every row, the unfiltered one first
    gates: tuple[tuple[float, float] | None, ...] = ()

    @classmethod
    def of(cls, measurement: Any) -> _Setup:
        """The setup of `measurement`, a :class:`vexlume.Measurement` or anything with its
        attributes ``w``, ``masks``, ``mean_field``, ``mean_field_rows``, ``gate``,
        ``gate_mode``, ``zero_point``, ``vacuum`` and ``names`` (and ``gates``, one per
        row; without it every row has ``gate``)."""
        points = measurement.w.shape[0]
        masks = np.vstack([np.ones((1, points)), measurement.masks])
        gates = getattr(measurement, "gates", None)
        if gates is None:
            gates = (measurement.gate,) * masks.shape[0]
        return cls(measurement.w, masks, measurement.mean_field, measurement.mean_field_rows,
                   measurement.gate, measurement.gate_mode, measurement.zero_point,
                   measurement.vacuum, measurement.names, tuple(gates))


#: A row holds light when its photon number exceeds this many standard deviations of its
#: estimate from the mean field.
LIGHT_CONFIDENCE = 5.0

#: Below this mean-to-spread ratio of the centre's denominator, the linearised centre
#: figures do not hold.
LINEAR_DENOMINATOR_SNR = 10.0


def _centre_model(setup: _Setup, mask: npt.NDArray[Any], kappa: float,
                  gate: tuple[float, float] | None) -> dict[str, float]:
    """Photon number, limits, vacuum term and denominator of the centre behind `mask`,
    taken in `gate`."""
    w = setup.w
    dw = grid_step(w)
    points = w.shape[0]
    times = time_axis(w)
    inside = (np.ones(points, dtype=bool) if gate is None
              else (times >= gate[0]) & (times <= gate[1]))
    a2 = vacuum_amplitude_squared(w)
    z = float(np.sum(a2))
    estimated = setup.mean_field_rows > 0
    field = mask * setup.mean_field
    field_power = np.abs(field) ** 2
    trace_noise = np.abs(mask) ** 2 * a2 / setup.mean_field_rows if estimated else None
    if trace_noise is not None:
        field_power = field_power - trace_noise
    photons = float(np.sum(field_power * dw / (HBAR * np.abs(w))))
    # light only where the photon number stands out of the noise its estimate carries
    # (a pure vacuum's estimated mean field passes a few photons either way)
    photon_noise = (math.sqrt(float(np.sum((trace_noise * dw / (HBAR * np.abs(w))) ** 2)))
                    if trace_noise is not None else 0.0)
    light = photons > LIGHT_CONFIDENCE * photon_noise
    snl_variance = HBAR * float(np.sum(field_power * np.abs(w))) * dw

    trace = points * np.fft.ifft(field)
    intensity = np.abs(trace) ** 2
    if trace_noise is not None:
        intensity = intensity - float(np.sum(trace_noise))
    t = times[inside]
    total, gated = float(intensity.sum()), float(intensity[inside].sum())
    result = dict(photons=photons, light=float(light), snl_variance=snl_variance,
                  jitter_limit=math.nan,
                  jitter_limit_se=math.nan, vacuum_term=math.nan, jitter_expected=math.nan,
                  denominator_snr=math.nan)
    if gated > 0 and light:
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
        gates = setup.gates or (setup.gate,) * setup.masks.shape[0]
        models = [_centre_model(setup, mask, kappa, gate)
                  for mask, gate in zip(setup.masks, gates)]
        model = {key: np.array([m[key] for m in models]) for key in models[0]}
        lit = model["light"] > 0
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
        limit_ratio = _ratio(jitter, limit)
        limit_ratio_se = limit_ratio * np.hypot(jitter_se / jitter, limit_se / limit)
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
            jitter_ratio=float(expected_ratio[j]),
            jitter_ratio_se=float(expected_ratio_se[j]),
            jitter_limit_ratio=float(limit_ratio[j]),
            jitter_limit_ratio_se=float(limit_ratio_se[j]),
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
                   gates=gates,
                   zero_point=setup.zero_point, vacuum=setup.vacuum,
                   carrier_wavelength=carrier_wavelength(w, setup.mean_field))


#: Relative spread of the unfiltered energies below which the realisations count as equal.
IDENTICAL_SPREAD = 1e-10

#: An unfiltered energy variance below this fraction of the shot-noise variance means
#: the realisations carry no vacuum of their own.
VACUUM_FREE_FRACTION = 0.01


def _warn_without_vacuum(statistics: EnsembleStatistics, summary: Summary, dt: float) -> None:
    """Warns when the figures of the summary mean nothing: no light in the ensemble, or
    realisations without vacuum noise of their own."""
    if statistics.count < 2:
        return
    unfiltered = summary.rows[0]
    if not math.isfinite(unfiltered["rin_limit"]):
        # no light: whether the realisations carry vacuum cannot be told from a quantum
        # limit; without the zero point the vacuum's own centre is still a figure
        if summary.zero_point:
            warnings.warn(VexlumeWarning(
                "the ensemble holds no light (its mean field passes no photon that stands "
                "out of the noise of its estimate): no ratio to a quantum limit exists, and "
                "with the zero point subtracted the centres are ratios of two zero-mean "
                "noises; the table shows — for them"), stacklevel=3)
        return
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
