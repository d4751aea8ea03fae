"""Measurement: the result of :func:`vexlume.measure`."""

from __future__ import annotations

import os
from collections.abc import Sequence
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from ._errors import VexlumeValueError
from ._format import gate_text
from ._grid import grid_step, time_axis, time_step
from ._physics import _Setup, _warn_without_vacuum, summarise
from ._sources import AlignedSum, ensemble_statistics
from ._statistics import EnsembleStatistics
from ._summary import Summary
from ._version import VERSION

if TYPE_CHECKING:  # pragma: no cover - typing only
    from matplotlib.figure import Figure

__all__ = ["Measurement", "Summary", "mean_field_of"]

FloatArray = npt.NDArray[np.float64]


@dataclass(frozen=True, kw_only=True, eq=False)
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
    masks : ndarray of float64 or complex128, shape (M, P)
        The amplitude transmissions (complex for phase filters).
    mean_field : ndarray of complex128, shape (P,)
        The noiseless field the ensemble scatters around (given to :func:`measure`, or
        the ensemble mean of the spectra).
    mean_field_rows : int
        Number of realisations the mean field was estimated from; 0 when it was given.
        The summary removes the bias this estimate leaves in ``|s̄|²``.
    gate : (float, float) or None
        The explicit time gate in seconds that every row's centres were taken in (None:
        the whole window); with ``gate="auto"`` the span of the rows' gates.
    gates : tuple of ((float, float) or None)
        The gate of every row, the unfiltered one first: with ``gate="auto"`` each row's
        own, from its mean pulse; otherwise `gate` for every row.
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
        The version of vexlume that measured it (for a loaded result: the version that
        wrote the file).
    mean_field_sums : ndarray of complex128, shape (P,), or None
        The column sum of the realisations behind an estimated mean field (None when the
        mean field was given).
    mean_field_nodes : vexlume._sources.AlignedSum or None
        The same sum as the nodes of the tree over global rows it was added up in, so
        that the parts of an ensemble join into the whole's mean field bit for bit; None
        when the mean field was given (or the measurement comes from a file without them).

    A frozen dataclass: its fields are not reassigned (build a new one with
    :func:`dataclasses.replace`). :meth:`save` writes it to one file that :func:`vexlume.load` reads back;
    :func:`vexlume.concatenate` joins the parts of one ensemble measured in pieces.
    """

    energy: FloatArray
    centre: FloatArray
    w: FloatArray
    masks: npt.NDArray[Any]
    mean_field: npt.NDArray[np.complex128]
    gate: tuple[float, float] | None
    zero_point: bool
    names: tuple[str, ...]
    seed: int | None
    first_row: int
    vacuum: str = "phase"
    gate_mode: str | None = None     # None when built: "none" or "given", from the gate
    mean_field_rows: int = 0
    mean_field_sums: npt.NDArray[np.complex128] | None = None
    version: str = VERSION
    mean_field_nodes: AlignedSum | None = field(default=None, repr=False)
    # one per row; None when built: `gate` for every row
    gates: tuple[tuple[float, float] | None, ...] | None = None

    def __post_init__(self) -> None:
        # the one place a measurement is completed: whatever built it (measure, streaming,
        # load, concatenate, the Dask result) gives the fields it has, and the rest
        # follows from them here
        def put(name: str, value: object) -> None:
            object.__setattr__(self, name, value)

        if self.gate_mode is None:
            put("gate_mode", "none" if self.gate is None else "given")
        if self.gates is None:
            put("gates", (self.gate,) * self.energy.shape[0])
        else:
            put("gates", tuple(None if gate is None else (float(gate[0]), float(gate[1]))
                               for gate in self.gates))
            if len(self.gates) != self.energy.shape[0]:
                raise VexlumeValueError(
                    f"gates must hold one gate per row ({self.energy.shape[0]}), got "
                    f"{len(self.gates)}")
        rows = self.mean_field_rows
        if rows <= 0:   # a given mean field has no column sums
            put("mean_field_sums", None)
            put("mean_field_nodes", None)
            return
        nodes = self.mean_field_nodes
        if nodes is not None:
            if nodes.rows != rows:
                raise VexlumeValueError(
                    f"the mean field's column sums hold {nodes.rows} rows, not the "
                    f"{rows} it was estimated from")
            if self.mean_field_sums is None:
                total = nodes.total()
                assert total is not None
                put("mean_field_sums", total[0])
        elif self.mean_field_sums is None:
            # column sums of the realisations behind an estimated mean field, kept so that
            # parts join; without them (a mean field from elsewhere) the nearest there is
            put("mean_field_sums", self.mean_field * rows)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Write the measurement to `path`, one file that :func:`vexlume.load` reads.

        The file is a NumPy ``.npz`` archive (no pickled objects; ``.npz`` is appended
        to a name without it, as :func:`numpy.savez` does): arrays ``energy``,
        ``centre``, ``w``, ``masks``, ``mean_field``, ``mean_field_sums`` and the
        column-sum nodes ``mean_field_node_rows``, ``mean_field_node_sums``, and
        ``header``, a JSON text with the format and its layout, the vexlume version,
        names, gate, gate mode, zero point, vacuum kind, seed, first row, the numbers of
        realisations and grid points and the number of realisations the mean field was
        estimated from (0: given). :func:`vexlume.save_zarr` writes the same as a zarr
        directory. Everything is stored exactly, so ``load(path).summary()`` equals
        ``summary()``.

        The file is written beside `path` under a temporary name, synced, then renamed
        over it: a save that fails or is killed leaves the old file (or none) at `path`.
        `path` may also be an open binary file, written as it is.

        Raises
        ------
        VexlumeOSError
            The file could not be written (a full disk, no permission); what was at
            `path` is unchanged.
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
        return (f"<vexlume.Measurement: {self.realisations} realisations, "
                f"{len(self.names) - 1} filters, {self.w.shape[0]} points, "
                f"gate {gate_text(self.gate, self.gate_mode)}, "
                f"zero_point={self.zero_point}, vacuum={self.vacuum!r}>")

    def _statistics(self) -> EnsembleStatistics:
        """The sample statistics the summary reads from the energies and centres, the
        same bits however the realisations were measured or joined."""
        return ensemble_statistics(self.energy, self.centre)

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
            ``vacuum_term``
                The jitter that the vacuum noise alone adds through the samples of the
                window (or gate), in seconds; see Notes.
            ``jitter_expected``
                The jitter a coherent pulse gives with this gate, zero point and vacuum
                to first order: beat and vacuum term together (see Notes). With a gate
                around the pulse and the zero point subtracted it is close to
                ``sqrt(jitter_limit² + vacuum_term²)``.
            ``jitter_ratio``, ``jitter_ratio_se``
                ``jitter / jitter_expected``: over what a coherent pulse gives under this
                row's gate, zero point and vacuum, 1 for a coherent pulse; its standard
                error ``jitter_se / jitter_expected``. The table's "jitter/expected".
                (Before 0.5 this name was ``jitter / jitter_limit``, now
                ``jitter_limit_ratio``.) NaN without light.
            ``jitter_expected_ratio``, ``jitter_expected_ratio_se``
                The same as ``jitter_ratio``, under its former name.
            ``jitter_limit_ratio``, ``jitter_limit_ratio_se``
                ``jitter / jitter_limit``: over the limit without the gate's vacuum, and
                its standard error (both errors combined). Above 1 for a coherent pulse
                by the vacuum term of the gate.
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
                power transmission T on a coherent pulse; for a coherent pulse behind
                any mask, the ratio of the shot-noise limits of the filtered and the
                unfiltered energy, ``sqrt(Σ_k ħω_k |m_k s̄_k|² / Σ_k ħω_k |s̄_k|²)``: the
                ``sqrt(N_j/N_0)`` of the photon numbers with every mode weighted by its
                ħω (close to it for a narrow spectrum, not equal behind an off-centre
                band-pass); 1 for the unfiltered row; NaN where a corrected variance is not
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
        statistics = self._statistics()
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
        from ._plots import plot_measurement

        return plot_measurement(self, filters, bins=bins)


def mean_field_of(nodes: AlignedSum, rows: int) -> npt.NDArray[np.complex128]:
    """The mean field estimated from `rows` realisations whose column sums are `nodes`:
    their total over the aligned tree divided by the number of rows, the bits every path
    gives (a measurement of the whole, or its parts joined)."""
    total = nodes.total()
    if total is None or rows <= 0:
        raise VexlumeValueError("a mean field needs the column sums of at least one row")
    return cast(npt.NDArray[np.complex128], total[0] / rows)
