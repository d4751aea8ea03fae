"""Figures of a measurement, its summary and the spectral coherence (needs matplotlib).

matplotlib is imported only when a figure is drawn, so the package works without it.
Every function returns the ``matplotlib.figure.Figure`` it drew on; figures are made
with ``matplotlib.pyplot``, so a notebook shows them when the cell ends and a script
shows them with ``matplotlib.pyplot.show()`` (or saves them with ``figure.savefig``).
"""

from __future__ import annotations

import math
from collections.abc import Sequence
from typing import TYPE_CHECKING, Any, cast

import numpy as np
import numpy.typing as npt

from . import _request as check
from ._coherence import CoherenceSums, _sums
from ._errors import VexlumeImportError, VexlumeValueError
from ._format import prefix_scale, si
from ._grid import HBAR, SPEED_OF_LIGHT, Grid, grid_step, grid_values
from ._summary import _with_error

if TYPE_CHECKING:  # pragma: no cover - typing only
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

    from ._measurement import Measurement
    from ._summary import Summary

__all__ = ["plot_coherence", "plot_measurement", "plot_summary"]

FloatArray = npt.NDArray[np.float64]


def _pyplot() -> Any:
    try:
        import matplotlib.pyplot as plt
    except ImportError:
        raise VexlumeImportError(
            "plots need matplotlib: pip install 'vexlume[plot]' (or 'vexlume[notebook]' "
            "in Jupyter)") from None
    return plt


def _scale(value: float) -> tuple[str, float]:
    """The SI prefix and its factor that put `value` in [1, 1000) (no prefix above 1)."""
    return prefix_scale(value)


def _gaussian(x: FloatArray, sigma: float) -> FloatArray:
    density: FloatArray = np.exp(-0.5 * (x / sigma) ** 2) / (sigma * math.sqrt(2 * math.pi))
    return density


def _robust_width(values: FloatArray) -> float:
    low, high = np.percentile(values, [25, 75])
    return float(high - low) / 1.349


def _plain(text: Any) -> str:
    """`text` shown as it is: a ``$`` would start mathtext."""
    return str(text).replace("$", r"\$")


def _finite(value: Any) -> bool:
    return isinstance(value, (int, float)) and math.isfinite(value) and value > 0


# --- Measurement.plot ------------------------------------------------------------------

def plot_measurement(measurement: Measurement, filters: Sequence[str | int] | None = None,
                     *, bins: int = 60) -> Figure:
    """Histograms of every filter's energies and centres against a coherent pulse.

    See :meth:`vexlume.Measurement.plot`.
    """
    plt = _pyplot()
    summary = measurement.summary()
    rows = _selected_rows(measurement, filters)
    if not isinstance(bins, (int, np.integer)) or isinstance(bins, bool) or bins < 1:
        raise VexlumeValueError(f"bins must be a positive integer, got {bins!r}")
    figure, axes = plt.subplots(len(rows), 2, figsize=(11, 2.8 * len(rows) + 0.6),
                                squeeze=False)
    for (energy_axes, centre_axes), row in zip(axes, rows):
        figures = summary.rows[row]
        _energy_histogram(energy_axes, measurement.energy[row], figures, int(bins))
        _centre_histogram(centre_axes, measurement.centre[row], figures, int(bins))
    figure.suptitle(f"{measurement.realisations} realisations: deviations from the mean, "
                    "with the spread a coherent pulse gives")
    figure.tight_layout()
    return cast("Figure", figure)


def _selected_rows(measurement: Measurement,
                   filters: Sequence[str | int] | None) -> list[int]:
    names = list(measurement.names)
    if filters is None:
        return list(range(len(names)))
    if isinstance(filters, (str, int)):
        filters = [filters]
    rows = []
    for wanted in filters:
        if isinstance(wanted, str):
            if wanted not in names:
                raise VexlumeValueError(
                    f"no filter named {wanted!r}; filters: {', '.join(names)}")
            rows.append(names.index(wanted))
        elif isinstance(wanted, (int, np.integer)) and not isinstance(wanted, bool):
            if not 0 <= wanted < len(names):
                raise VexlumeValueError(
                    f"filter row {wanted} is out of range: there are {len(names)} rows "
                    f"(0 is unfiltered)")
            rows.append(int(wanted))
        else:
            raise VexlumeValueError(
                f"filters must be names or row numbers, got {wanted!r}")
    if not rows:
        raise VexlumeValueError("filters is empty: name at least one filter")
    return rows


def _view(values: FloatArray, sigma: float) -> tuple[float, float]:
    """A range around 0 that shows the bulk of `values` and ±4 of the expected `sigma`."""
    half = 4 * sigma if _finite(sigma) else 0.0
    if values.size:
        width = _robust_width(values)
        low, high = np.percentile(values, [0.5, 99.5])
        extent = 1.2 * max(abs(float(low)), abs(float(high)))
        half = max(half, 5 * width, min(extent, 10 * width) if width > 0 else extent)
        if half == 0:  # every value the same
            half = float(np.max(np.abs(values)))
    if not half > 0:
        half = 1.0
    return -half, half


def _histogram(axes: Axes, deviations: FloatArray, scale: float, sigma: float, bins: int,
               colour: str) -> int:
    """Draws the density of `deviations` (in units of `scale`); returns how many fall
    outside the view."""
    low, high = _view(deviations, sigma)
    inside = (deviations >= low) & (deviations <= high)
    if deviations.size:
        # density of the whole sample, so that the Gaussians compare with it
        weights = np.full(int(inside.sum()), scale / (deviations.size * (high - low) / bins))
        axes.hist(deviations[inside] / scale, bins=bins, range=(low / scale, high / scale),
                  weights=weights, color=colour, alpha=0.55, label="realisations")
    axes.set_xlim(low / scale, high / scale)
    return int(deviations.size - inside.sum())


def _note(axes: Axes, text: str) -> None:
    # headroom above the histogram for the note and the legend
    bottom, top = axes.get_ylim()
    axes.set_ylim(bottom, bottom + 1.45 * (top - bottom))
    axes.text(0.02, 0.95, text, transform=axes.transAxes, va="top", ha="left", fontsize=8,
              bbox=dict(boxstyle="round", facecolor="white", alpha=0.8, linewidth=0))


def _energy_histogram(axes: Axes, energy: FloatArray, row: dict[str, Any], bins: int) -> None:
    finite = energy[np.isfinite(energy)]
    mean = float(finite.mean()) if finite.size else math.nan
    deviations = finite - mean
    snl = row["rin_limit"] * row["mean_energy"]
    snl = abs(snl) if _finite(abs(snl)) else math.nan
    # What the realisations carry besides the shot noise: the vacuum×vacuum variance
    # that a photodetector does not see (normally ordered figures leave it out).
    vacuum_variance = math.nan
    if "rin_symmetric" in row and "energy_variance" in row:
        sampled = (row["rin_symmetric"] * row["mean_energy"]) ** 2
        vacuum_variance = sampled - row["energy_variance"]
    reference = snl if _finite(snl) else (_robust_width(deviations) if finite.size else 0.0)
    prefix, scale = _scale(reference)
    outside = _histogram(axes, deviations, scale, snl, bins, "C0")
    x = np.linspace(*axes.get_xlim(), 400)
    if _finite(snl):
        axes.plot(x, _gaussian(x * scale, snl) * scale, color="k",
                  label=f"shot noise, σ = {snl / scale:.3g} {prefix}J")
        if _finite(vacuum_variance) and vacuum_variance > 0.01 * snl**2:
            width = math.sqrt(snl**2 + vacuum_variance)
            axes.plot(x, _gaussian(x * scale, width) * scale, "--", color="0.4",
                      label=f"with vacuum×vacuum, σ = {width / scale:.3g} {prefix}J")
    text = _plain(row["name"]) + "\n" + rf"$\langle E\rangle$ = {si(mean, 'J', missing='—')}"
    if math.isfinite(row["rin_ratio"]):
        text += f"\nRIN/SNL = {_with_error(row['rin_ratio'], row['rin_ratio_se'])}"
    elif not finite.size:
        text += "\nno finite energies"
    else:
        text += "\nno light passes"
    _finish_panel(axes, text, outside, r"energy $E - \langle E\rangle$", f"{prefix}J")


def _centre_histogram(axes: Axes, centre: FloatArray, row: dict[str, Any], bins: int) -> None:
    finite = centre[np.isfinite(centre)]
    mean = float(finite.mean()) if finite.size else math.nan
    deviations = finite - mean
    expected = row["jitter_expected"]
    expected = expected if _finite(expected) else math.nan
    # as the summary's table marks them: an unlit filter's centre has no jitter to mark
    nonlinear = bool(row.get("jitter_nonlinear", False)) and math.isfinite(row["jitter"])
    reference = expected if _finite(expected) else (
        _robust_width(deviations) if finite.size else 0.0)
    prefix, scale = _scale(reference)
    outside = _histogram(axes, deviations, scale, expected, bins,
                         "C1" if nonlinear else "C2")
    x = np.linspace(*axes.get_xlim(), 400)
    if _finite(expected):
        axes.plot(x, _gaussian(x * scale, expected) * scale, color="k",
                  label=f"coherent pulse, σ = {expected / scale:.3g} {prefix}s")
    text = _plain(row["name"]) + "\n" + rf"$\langle t\rangle$ = {si(mean, 's', missing='—')}"
    if math.isfinite(row["jitter"]):
        text += f"\njitter = {si(row['jitter'], 's', missing='—')}"
    if not finite.size:
        text += "\nno finite centres"
    elif not row["photons"] > 0:
        text += "\nno light passes: the centre\nof the vacuum alone"
    if nonlinear:
        robust = row.get("jitter_robust", math.nan)
        text += ("\nlinearisation fails: heavy tails,"
                 f"\nrobust width {robust / scale:.3g} {prefix}s")
        axes.set_facecolor("#fff3e0")
    _finish_panel(axes, text, outside, r"centre $t - \langle t\rangle$", f"{prefix}s")


def _finish_panel(axes: Axes, text: str, outside: int, quantity: str, unit: str) -> None:
    """The note, axis labels and legend of a histogram panel of `quantity` in `unit`."""
    if outside:
        text += f"\n{outside} outside the view"
    _note(axes, text)
    axes.set_xlabel(f"{quantity} [{unit}]")
    axes.set_ylabel(f"probability density [1/{unit}]")
    if axes.get_legend_handles_labels()[0]:
        axes.legend(loc="upper right", fontsize=7)


# --- Summary.plot ----------------------------------------------------------------------

def plot_summary(summary: Summary, ax: Axes | None = None) -> Figure:
    """RIN and jitter ratios with their error bars, one point per filter.

    See :meth:`vexlume.Summary.plot`.
    """
    plt = _pyplot()
    names = [_plain(name) for name in summary["name"]]
    if ax is None:
        figure, ax = plt.subplots(figsize=(max(5.0, 1.1 * len(names) + 2.0), 4.0))
    else:
        figure = ax.figure
    positions = np.arange(len(names), dtype=np.float64)
    ax.axhline(1.0, color="0.3", linewidth=1, zorder=0)
    ax.errorbar(positions - 0.1, summary["rin_ratio"], yerr=summary["rin_ratio_se"],
                fmt="o", color="C0", capsize=3, label="RIN / shot-noise limit")

    columns = summary.COLUMNS
    if "jitter_expected_ratio" in columns:
        ratio, error = summary["jitter_expected_ratio"], summary["jitter_expected_ratio_se"]
        label = "jitter / coherent-pulse jitter (this gate)"
    else:
        ratio, error = summary["jitter_ratio"], summary["jitter_ratio_se"]
        label = "jitter / coherent-pulse limit"
    if "jitter_nonlinear" in columns:
        flagged = summary["jitter_nonlinear"].astype(bool) & np.isfinite(summary["jitter"])
    else:
        flagged = np.zeros(len(names), dtype=bool)
    ratio = np.where(flagged, math.nan, ratio)
    error = np.where(flagged, math.nan, error)
    ax.errorbar(positions + 0.1, ratio, yerr=error, fmt="s", color="C2", capsize=3,
                label=label)
    if flagged.any():
        # The sample variance of a heavy-tailed centre means nothing: show the robust width.
        expected = summary["jitter_expected"]
        with np.errstate(invalid="ignore", divide="ignore"):
            robust = summary["jitter_robust"] / expected
            robust_error = summary["jitter_robust_se"] / expected
        ax.errorbar(positions[flagged] + 0.1, robust[flagged], yerr=robust_error[flagged],
                    fmt="s", markerfacecolor="white", color="C1", capsize=3,
                    label="robust jitter (IQR/1.349) / expected: linearisation fails")
    ax.set_xticks(positions)
    ax.set_xticklabels(names, rotation=30 if len(names) > 3 else 0,
                       ha="right" if len(names) > 3 else "center")
    ax.set_xlim(-0.6, len(names) - 0.4)
    ax.set_xlabel("filter")
    ax.set_ylabel("ratio to a coherent pulse [1]")
    ax.set_title(f"{summary.realisations} realisations; error bars: one standard error",
                 fontsize=9)
    ax.legend(fontsize=8, loc="best")
    figure.tight_layout()
    return cast("Figure", figure)


# --- plot_coherence --------------------------------------------------------------------

def plot_coherence(spectra: Any, w: Grid | npt.ArrayLike, *, ax: Axes | None = None,
                   wavelength_range: tuple[float, float] | None = None) -> Figure:
    """|g₁₂| over wavelength, with the mean spectrum in photons per mode.

    The coherence ``|g₁₂(ω)|`` of :func:`vexlume.coherence` (left axis, linear) and the
    mean spectrum ``⟨|E(ω)|²⟩·dw / (ħ|ω|)`` in photons per grid mode (right axis,
    logarithmic; it includes whatever vacuum the realisations carry, half a photon per
    mode for coherent pulses). Set side by side, they show where the light is bright
    enough to be coherent: for coherent pulses with ``n`` photons per mode the
    coherence is ``n / (n + 1/2)``.

    Parameters
    ----------
    spectra : array_like, shape (N, P), or CoherenceSums
        The ensemble, one realisation per row, read as :func:`vexlume.coherence` reads it
        (in blocks, so memmaps and h5py or zarr datasets stream through); or the sums of
        an ensemble already reduced, for example by Dask.
    w : Grid or array_like, shape (P,)
        The angular-frequency grid in rad/s.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on (a twin axes is added for the spectrum); by default a new figure.
    wavelength_range : (float, float), optional
        The wavelengths to show, in metres. By default the band where the mean spectrum
        rises above its floor (the vacuum's half photon per mode, if the realisations
        carry it) by more than 10⁻³ of its peak, widened by half its width on either
        side and clipped to the grid.

    Returns
    -------
    matplotlib.figure.Figure

    Raises
    ------
    VexlumeValueError, VexlumeTypeError
        As :func:`vexlume.coherence`; a `wavelength_range` that is not two positive
        lengths in rising order.
    VexlumeImportError
        matplotlib is not installed (a :class:`VexlumeRuntimeError` and an
        :class:`ImportError`).

    Examples
    --------
    >>> grid = vexlume.Grid.from_wavelength(1550e-9, 512, time_window=10e-12)
    >>> field = vexlume.pulse(grid, fwhm=200e-15, photons=1e6)
    >>> vacuum = np.sqrt(vexlume.HBAR * grid.w / (2 * grid.dw))
    >>> phases = np.exp(2j * np.pi * np.random.default_rng(1).random((200, grid.points)))
    >>> figure = vexlume.plot_coherence(field + vacuum * phases, grid)
    >>> [axes.get_ylabel() for axes in figure.axes]
    ['coherence $|g_{12}|$ [1]', 'mean spectrum [photons per mode]']
    """
    plt = _pyplot()
    if isinstance(spectra, CoherenceSums):
        w_array = check.as_array(grid_values(w), "w", np.float64, allow_bool=False)
        check.check_grid(w_array)
        if w_array.shape[0] != spectra.column_sum.shape[0]:
            raise VexlumeValueError(
                f"the sums have {spectra.column_sum.shape[0]} points but w has "
                f"{w_array.shape[0]}")
        sums = spectra
    else:
        sums = _sums(spectra, w)
        w_array = np.asarray(grid_values(w), dtype=np.float64)
    if wavelength_range is not None:
        wavelength_range = _checked_range(wavelength_range)
    g12 = sums.coherence()
    dw = grid_step(w_array)
    photons_per_mode = sums.mean_spectrum() * dw / (HBAR * np.abs(w_array))
    wavelength = 2 * math.pi * SPEED_OF_LIGHT / np.abs(w_array)
    order = np.argsort(wavelength)
    wavelength, g12, photons_per_mode = (wavelength[order], g12[order],
                                         photons_per_mode[order])
    if wavelength_range is None:
        wavelength_range = _bright_band(wavelength, photons_per_mode)

    if ax is None:
        figure, ax = plt.subplots(figsize=(7.5, 4.0))
    else:
        figure = ax.figure
    nm = wavelength * 1e9
    ax.plot(nm, g12, color="C0", label="$|g_{12}|$")
    ax.set_ylim(0, 1.05)
    ax.set_xlim(wavelength_range[0] * 1e9, wavelength_range[1] * 1e9)
    ax.set_xlabel("wavelength [nm]")
    ax.set_ylabel("coherence $|g_{12}|$ [1]")
    spectrum_axes = ax.twinx()
    lit = photons_per_mode > 0
    spectrum_axes.semilogy(nm[lit], photons_per_mode[lit], color="0.5", alpha=0.7,
                           label="mean spectrum")
    spectrum_axes.set_ylabel("mean spectrum [photons per mode]")
    lines = ax.get_lines() + spectrum_axes.get_lines()
    ax.legend(lines, [str(line.get_label()) for line in lines], loc="lower center",
              fontsize=8)
    ax.set_title(f"{sums.count} realisations; mean coherence "
                 f"{sums.mean_coherence():.4f}", fontsize=9)
    figure.tight_layout()
    return cast("Figure", figure)


def _checked_range(span: Any) -> tuple[float, float]:
    try:
        low, high = (float(value) for value in span)
    except (TypeError, ValueError):
        raise VexlumeValueError(
            f"wavelength_range must be two wavelengths in metres, got {span!r}") from None
    if not (0 < low < high and math.isfinite(high)):
        raise VexlumeValueError(
            f"wavelength_range must be two positive wavelengths in metres in rising order, "
            f"got ({low!r}, {high!r})")
    return low, high


def _bright_band(wavelength: FloatArray, spectrum: FloatArray) -> tuple[float, float]:
    # Above the floor: realisations that carry vacuum have half a photon in every mode.
    excess = spectrum - float(spectrum.min()) if spectrum.size else spectrum
    peak = float(excess.max()) if excess.size else 0.0
    if not peak > 0:
        return float(wavelength[0]), float(wavelength[-1])
    bright = np.flatnonzero(excess > 1e-3 * peak)
    low, high = float(wavelength[bright[0]]), float(wavelength[bright[-1]])
    margin = 0.5 * (high - low)
    low, high = max(low - margin, float(wavelength[0])), min(high + margin, float(wavelength[-1]))
    if high <= low:
        return float(wavelength[0]), float(wavelength[-1])
    return low, high
