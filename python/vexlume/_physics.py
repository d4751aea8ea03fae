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
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import VexlumeTypeError, VexlumeValueError

__all__ = ["VACUUM_KINDS", "check_vacuum", "power_kurtosis", "mode_power_variance",
           "energy_vacuum_terms", "pair_sum", "weighted_intensity_variance"]

FloatArray = npt.NDArray[np.float64]

#: The kinds of vacuum noise a realisation may carry; see :func:`power_kurtosis`.
VACUUM_KINDS = ("phase", "gaussian")


def check_vacuum(vacuum: Any) -> str:
    """`vacuum` if it names a known kind of vacuum noise, else a clear error."""
    if not isinstance(vacuum, str):
        raise VexlumeTypeError(
            f"vacuum must be one of {', '.join(map(repr, VACUUM_KINDS))}, got "
            f"{type(vacuum).__name__}")
    if vacuum not in VACUUM_KINDS:
        raise VexlumeValueError(
            f"vacuum must be one of {', '.join(map(repr, VACUUM_KINDS))}, got {vacuum!r}")
    return vacuum


def power_kurtosis(vacuum: str) -> float:
    """``κ = Var|v_k|² / (E|v_k|²)²`` for a realisation's vacuum of kind `vacuum`.

    ``"phase"``: fixed modulus ``a_k`` and a uniform phase (``_lib_vexlume.shot_noise``'s
    phase-only kinds), so ``|v_k|²`` does not fluctuate: κ = 0. ``"gaussian"``: the Wigner
    vacuum, circular Gaussian with ``E|v_k|² = a_k²`` (each quadrature of variance
    ``a_k²/2``), so ``|v_k|²`` is exponential: κ = 1.
    """
    return 0.0 if vacuum == "phase" else 1.0


def mode_power_variance(a2: FloatArray, mask: FloatArray, kappa: float) -> FloatArray:
    """``ρ_k = Var|u_k|²``: how much the noise power of one mode fluctuates behind `mask`.

    ``|u_k|² = m²|v|² + c²a² + 2mc Re(v* ν)``; the three terms are uncorrelated (each
    cross moment holds an odd power of a phase), so
    ``ρ_k = m⁴ κ a⁴ + 4m²c² E[Re(v*ν)²] = a_k⁴ (κ m_k⁴ + 2 m_k²(1 − m_k²))``.
    The unfiltered row is ``m = 1``: ``κ a_k⁴``.
    """
    m2 = mask**2
    return a2**2 * (kappa * m2**2 + 2 * m2 * (1 - m2))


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
    covariance = kappa * dw**2 * np.sum(masks**2 * a2**2, axis=1)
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
