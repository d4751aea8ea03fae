"""Measurement: the result of :func:`vexlume.measure`, and its physics summary."""

from __future__ import annotations

import html
import math
from collections.abc import Iterator
from typing import Any

import numpy as np
import numpy.typing as npt

from ._errors import VexlumeRuntimeError
from ._grid import HBAR, grid_step, time_axis, vacuum_amplitude_squared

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
    gate : (float, float) or None
        The time gate in seconds.
    zero_point : bool
        Whether the vacuum zero point was subtracted.
    names : tuple of str
        One name per row: "unfiltered" first, then the filters.
    seed : int or None
        The seed of the vacuum noise (None: fresh entropy).
    first_row : int
        Global index of the first realisation.
    """

    def __init__(self, *, energy: FloatArray, centre: FloatArray, w: FloatArray,
                 masks: FloatArray, mean_field: npt.NDArray[np.complex128],
                 gate: tuple[float, float] | None, zero_point: bool,
                 names: tuple[str, ...], seed: int | None, first_row: int) -> None:
        self.energy = energy
        self.centre = centre
        self.w = w
        self.masks = masks
        self.mean_field = mean_field
        self.gate = gate
        self.zero_point = zero_point
        self.names = names
        self.seed = seed
        self.first_row = first_row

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
        return float(2 * math.pi / (self.w.shape[0] * self.dw))

    @property
    def times(self) -> FloatArray:
        """Time of every trace sample in seconds (see :func:`vexlume.time_axis`)."""
        return time_axis(self.w)

    def __repr__(self) -> str:
        gate = "none" if self.gate is None else f"({self.gate[0]:.4g}, {self.gate[1]:.4g}) s"
        return (f"<vexlume.Measurement: {self.realisations} realisations, "
                f"{len(self.names) - 1} filters, {self.w.shape[0]} points, gate {gate}, "
                f"zero_point={self.zero_point}>")

    def summary(self) -> Summary:
        """Noise statistics per filter next to their quantum limits.

        One row per filter, "unfiltered" (row 0) first. The limits assume the ensemble
        is a coherent (shot-noise-limited) pulse: the mean field plus vacuum noise of
        half a photon per mode, which is what the ratios test.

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
            ``rin``
                Relative intensity noise ``σ_E / ⟨E⟩`` (σ with N − 1 degrees of freedom);
                NaN where no light passes (a blocking filter).
            ``rin_limit``
                Its shot-noise limit ``sqrt(ħ Σ_k m_k² |s̄_k|² |w_k| dw) / ⟨E⟩`` (``m = 1``
                for the unfiltered row). NaN where no light passes.
            ``rin_ratio``, ``rin_ratio_se``
                ``rin / rin_limit`` (= σ_E / σ_SNL, the mean cancels) and its standard
                error.
            ``mean_centre``
                ⟨t⟩, the mean temporal centre.
            ``jitter``, ``jitter_se``
                Timing jitter ``σ_t``, the standard deviation of the centre, and its
                standard error. NaN where no light passes and the zero point is
                subtracted: the centre is then a ratio of two zero-mean noises.
            ``jitter_limit``
                Quantum (coherent-pulse) limit of the centre:
                ``sqrt(⟨(t − t̄)²⟩ / N_gate)``, with the second moment taken over the
                intensity ``|IDFT(m·s̄)|²`` of the filtered mean pulse on the centred time
                axis, inside the gate, and ``N_gate`` the photon number through the filter
                times the fraction of that pulse's intensity inside the gate (for a gate
                that holds the pulse, the photon number). For a sech² pulse of intensity
                ``sech²(t/τ)`` this is ``πτ / sqrt(12 N)``.
            ``jitter_ratio``, ``jitter_ratio_se``
                ``jitter / jitter_limit`` and its standard error.
            ``vacuum_term``
                The jitter that the vacuum noise alone adds through the samples of the
                window (or gate), in seconds; see Notes. It is there with or without
                `zero_point`, and it grows with the gate.
            ``jitter_expected``
                ``sqrt(beat² + vacuum_term²)``: the jitter a coherent pulse gives with this
                gate and zero point (equal to ``sqrt(jitter_limit² + vacuum_term²)`` with
                `zero_point`).
            ``energy_correlation``, ``energy_correlation_se``
                Pearson correlation of the filter's energies with the unfiltered energies
                of the same realisations (√T for a flat mask of power transmission T on
                a shot-noise-limited pulse; 1 for the unfiltered row), and its standard
                error.

        Notes
        -----
        *Standard errors.* The standard deviation σ̂ of a sample of N values has
        ``SE(σ̂) ≈ σ̂·sqrt((κ − 1) / (4N))``, κ the sample kurtosis ``m₄/m₂²`` (3 for a
        normal distribution, giving ``σ̂/sqrt(2N)``). The limits are computed, not
        sampled, so a ratio's SE is the SE of its numerator divided by the limit. The
        correlation's SE is the large-sample ``(1 − r²)/sqrt(N − 1)``.

        *The centre's noise.* Write the trace of a filtered realisation as
        ``X_t = x̄_t + δx_t`` with ``x̄ = IDFT(m·s̄)``. The noise ``δx_t = Σ_k n_k e^{2πikt/P}``
        is a sum of P independent vacuum terms of power ``a_k²``, so it is very nearly
        circular Gaussian and white, with ``⟨|δx_t|²⟩ = z = Σ_k a_k²`` at every sample.
        The intensity fluctuates by ``δI_t = 2 Re(x̄_t* δx_t) + (|δx_t|² − z)``: a beat term
        of variance ``2z|x̄_t|²`` and a vacuum-vacuum term of variance ``z²``,
        uncorrelated with each other and between samples. With ``c = z`` (zero point
        subtracted) or ``c = 0`` (not), the mean numerator and denominator of the centre
        are ``Σ_g t(|x̄_t|² + z − c)`` and ``D = Σ_g (|x̄_t|² + z − c)``, their ratio ``C``,
        and to first order ``δC = Σ_g (t − C) δI_t / D``, so

            Var C = [2z Σ_g (t − C)² |x̄_t|² + z² Σ_g (t − C)²] / D².

        The first term is the beat of the pulse with the vacuum: with the zero point
        subtracted it equals ``⟨(t − t̄)²⟩ / N`` (since ``Σ|x̄|² = P Σ|m s̄|²`` and
        ``2z = P ħ⟨|w|⟩/dw``, exactly so for a narrow band), the coherent-pulse limit. The
        second is ``vacuum_term²``: half a photon per mode spread evenly over the window,
        whose intensity fluctuations pull the centre about. In photon units (``z/D = 1/(2N)``
        with the zero point) it is ``Σ_g (t − C)² / (4N²)``, which for the whole window of
        P samples is ``P(P² − 1) dt² / (48 N²)``: it grows with the window as ``P^{3/2}``,
        while the coherent limit does not. A gate around the pulse removes most of it.
        Without the zero point, ``D`` also holds the vacuum's mean ``G·z`` over the G gate
        samples: it dilutes both terms and pulls ``C`` towards the middle of the gate.
        """
        return _summarise(self)


def _std_with_error(values: FloatArray) -> tuple[float, float]:
    """Sample standard deviation (N − 1) and its standard error from the kurtosis."""
    n = values.shape[0]
    if n < 2:
        return math.nan, math.nan
    deviations = values - values.mean()
    m2 = float(np.mean(deviations**2))
    sigma = math.sqrt(m2 * n / (n - 1))
    if m2 == 0:
        return sigma, 0.0
    kurtosis = float(np.mean(deviations**4)) / m2**2
    return sigma, sigma * math.sqrt(max(kurtosis - 1, 0.0) / (4 * n))


def _correlation(a: FloatArray, b: FloatArray) -> tuple[float, float]:
    n = a.shape[0]
    if n < 2:
        return math.nan, math.nan
    da, db = a - a.mean(), b - b.mean()
    norm = math.sqrt(float(np.dot(da, da)) * float(np.dot(db, db)))
    if norm == 0:
        return math.nan, math.nan
    r = float(np.dot(da, db)) / norm
    return r, (1 - r * r) / math.sqrt(n - 1)


def _divide(a: float, b: float) -> float:
    return a / b if b != 0 and math.isfinite(b) else math.nan


def _centre_physics(measurement: Measurement, mask: FloatArray) -> dict[str, float]:
    """Photon number, coherent-pulse limit and vacuum term of the centre behind `mask`."""
    w = measurement.w
    dw = grid_step(w)
    points = w.shape[0]
    times = time_axis(w)
    if measurement.gate is None:
        inside = np.ones(points, dtype=bool)
    else:
        inside = (times >= measurement.gate[0]) & (times <= measurement.gate[1])
    t = times[inside]
    field = mask * measurement.mean_field
    intensity_all = np.abs(np.fft.ifft(field) * points) ** 2
    intensity = intensity_all[inside]
    photons = float(np.sum(np.abs(field) ** 2 * dw / (HBAR * np.abs(w))))
    z = float(np.sum(vacuum_amplitude_squared(w)))

    total, gated = float(intensity_all.sum()), float(intensity.sum())
    limit = math.nan
    pulse_second_moment = math.nan
    if gated > 0 and photons > 0:
        pulse_mean = float(np.sum(t * intensity)) / gated
        pulse_second_moment = float(np.sum((t - pulse_mean) ** 2 * intensity)) / gated
        limit = math.sqrt(pulse_second_moment / (photons * gated / total))

    excess = 0.0 if measurement.zero_point else z
    denominator = gated + excess * t.shape[0]
    if denominator <= 0:
        return dict(photons=photons, jitter_limit=limit, vacuum_term=math.nan,
                    jitter_expected=math.nan)
    centre = (float(np.sum(t * intensity)) + excess * float(np.sum(t))) / denominator
    offsets2 = (t - centre) ** 2
    vacuum_variance = z**2 * float(np.sum(offsets2)) / denominator**2
    if gated > 0 and photons > 0 and pulse_second_moment > 0:
        spread = float(np.sum(offsets2 * intensity)) / gated
        beat_variance = (limit**2 * (spread / pulse_second_moment)
                         * (gated / denominator) ** 2)
    else:
        beat_variance = 0.0
    return dict(photons=photons, jitter_limit=limit, vacuum_term=math.sqrt(vacuum_variance),
                jitter_expected=math.sqrt(beat_variance + vacuum_variance))


def _summarise(measurement: Measurement) -> Summary:
    points = measurement.w.shape[0]
    masks = np.vstack([np.ones((1, points)), measurement.masks])
    with np.errstate(invalid="ignore", over="ignore"):  # infinite centres of unlit filters
        return Summary(_rows(measurement, masks), realisations=measurement.realisations)


def _rows(measurement: Measurement, masks: FloatArray) -> list[dict[str, Any]]:
    w = measurement.w
    dw = grid_step(w)
    rows = []
    for name, mask, energy, centre in zip(measurement.names, masks, measurement.energy,
                                          measurement.centre):
        mean_energy = float(energy.mean()) if energy.size else math.nan
        sigma_e, sigma_e_se = _std_with_error(energy)
        snl = math.sqrt(HBAR * float(np.sum(mask**2 * np.abs(measurement.mean_field) ** 2
                                            * np.abs(w))) * dw)
        jitter, jitter_se = _std_with_error(centre)
        physics = _centre_physics(measurement, mask)
        correlation, correlation_se = _correlation(energy, measurement.energy[0])
        if physics["photons"] == 0:  # no light passes: no intensity to be relative to
            sigma_e = sigma_e_se = math.nan
            if measurement.zero_point:  # the centre's denominator has zero mean
                jitter = jitter_se = math.nan
        rows.append(dict(
            name=name,
            mean_energy=mean_energy,
            photons=physics["photons"],
            rin=_divide(sigma_e, mean_energy),
            rin_limit=_divide(snl, mean_energy) if snl > 0 else math.nan,
            rin_ratio=_divide(sigma_e, snl),
            rin_ratio_se=_divide(sigma_e_se, snl),
            mean_centre=float(centre.mean()) if centre.size else math.nan,
            jitter=jitter,
            jitter_se=jitter_se,
            jitter_limit=physics["jitter_limit"],
            jitter_ratio=_divide(jitter, physics["jitter_limit"]),
            jitter_ratio_se=_divide(jitter_se, physics["jitter_limit"]),
            vacuum_term=physics["vacuum_term"],
            jitter_expected=physics["jitter_expected"],
            energy_correlation=correlation,
            energy_correlation_se=correlation_se,
        ))
    return rows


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


class Summary:
    """Per-filter noise statistics from :meth:`Measurement.summary`.

    One row per filter, "unfiltered" first; the columns are described in
    :meth:`Measurement.summary`. ``summary["rin_ratio"]`` gives a column as an array,
    ``summary.rows`` the rows as dicts, ``print(summary)`` a table (and Jupyter shows an
    HTML table), ``summary.to_dataframe()`` a pandas DataFrame indexed by filter name.
    """

    COLUMNS = ("name", "mean_energy", "photons", "rin", "rin_limit", "rin_ratio",
               "rin_ratio_se", "mean_centre", "jitter", "jitter_se", "jitter_limit",
               "jitter_ratio", "jitter_ratio_se", "vacuum_term", "jitter_expected",
               "energy_correlation", "energy_correlation_se")

    def __init__(self, rows: list[dict[str, Any]], realisations: int) -> None:
        self.rows = rows
        self.realisations = realisations

    def __len__(self) -> int:
        return len(self.rows)

    def __iter__(self) -> Iterator[dict[str, Any]]:
        return iter(self.rows)

    def __getitem__(self, column: str) -> np.ndarray:
        if column not in self.COLUMNS:
            raise KeyError(f"no column {column!r}; columns: {', '.join(self.COLUMNS)}")
        values = [row[column] for row in self.rows]
        return np.array(values, dtype=object if column == "name" else np.float64)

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

    def _table(self) -> tuple[list[str], list[list[str]]]:
        limits = [row["jitter_limit"] for row in self.rows if math.isfinite(row["jitter_limit"])]
        typical = sorted(limits)[len(limits) // 2] if limits else math.nan
        unit, scale = _time_unit([typical] if limits else [row["jitter"] for row in self.rows])
        header = ["filter", "mean energy", "RIN", "RIN (SNL)", "RIN/SNL",
                  f"jitter [{unit}]", f"limit [{unit}]", "jitter/limit",
                  f"vacuum [{unit}]", "r(E, E₀)"]
        body = []
        for row in self.rows:
            body.append([
                row["name"], _prefixed(row["mean_energy"], "J"), _number(row["rin"]),
                _number(row["rin_limit"]), _with_error(row["rin_ratio"], row["rin_ratio_se"]),
                _number(row["jitter"] / scale, ".4g"), _number(row["jitter_limit"] / scale, ".4g"),
                _with_error(row["jitter_ratio"], row["jitter_ratio_se"]),
                _number(row["vacuum_term"] / scale, ".4g"),
                _number(row["energy_correlation"], ".4f")])
        return header, body

    def __str__(self) -> str:
        header, body = self._table()
        widths = [max(len(line[i]) for line in [header] + body) for i in range(len(header))]
        def render(line: list[str]) -> str:
            cells = [line[0].ljust(widths[0])]
            cells += [cell.rjust(width) for cell, width in zip(line[1:], widths[1:])]
            return "  ".join(cells).rstrip()
        lines = [render(header), "-" * len(render(header))] + [render(line) for line in body]
        lines.append(f"{self.realisations} realisations; ± is one standard error; "
                     "vacuum: jitter from the vacuum over the gate (or window) alone")
        return "\n".join(lines)

    def __repr__(self) -> str:
        return str(self)

    def _repr_html_(self) -> str:
        header, body = self._table()
        head = "".join(f"<th>{html.escape(cell)}</th>" for cell in header)
        rows = "".join("<tr>" + "".join(f"<td>{html.escape(cell)}</td>" for cell in line)
                       + "</tr>" for line in body)
        return (f"<table><thead><tr>{head}</tr></thead><tbody>{rows}</tbody></table>"
                f"<p>{self.realisations} realisations; ± is one standard error.</p>")
