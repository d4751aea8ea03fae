"""The summary of a measurement: its table of noise statistics per filter, as text."""

from __future__ import annotations

import html
import math
from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

import numpy as np

from ._errors import VexlumeImportError
from ._format import prefix_scale, si

if TYPE_CHECKING:  # pragma: no cover - typing only
    from matplotlib.axes import Axes
    from matplotlib.figure import Figure

__all__ = ["Summary"]


def _number(value: float, digits: str = ".3e") -> str:
    return "—" if not math.isfinite(value) else format(value, digits)


def _with_error(value: float, error: float) -> str:
    if not math.isfinite(value):
        return "—"
    return f"{value:.3f} ± {error:.3f}" if math.isfinite(error) else f"{value:.3f}"


def _time_unit(values: list[float]) -> tuple[str, float]:
    """The unit of time in which the largest of `values` is at least 1 (attoseconds at
    the least)."""
    finite = [abs(v) for v in values if math.isfinite(v) and v != 0]
    prefix, scale = prefix_scale(max(finite, default=1.0), smallest=1e-18)
    return prefix + "s", scale


def _gate_text(gate: tuple[float, float] | None, bare: bool = False) -> str:
    """A gate in the unit that suits it: "gate −1 to 2 ps" (bare: "−1 to 2 ps")."""
    if gate is None:
        return "whole window" if bare else "no gate (the whole window)"
    unit, scale = _time_unit([max(abs(gate[0]), abs(gate[1]))])
    text = f"{gate[0] / scale:.4g} to {gate[1] / scale:.4g} {unit}"
    return text if bare else f"gate {text}"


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
    taken; ``carrier_wavelength`` is the power-weighted centre wavelength of the mean field
    in metres (NaN without one), shown on the first line of the table so that a grid in
    the wrong unit stands out.
    """

    COLUMNS = ("name", "mean_energy", "photons", "energy_variance", "energy_variance_se",
               "rin", "rin_limit", "rin_ratio", "rin_ratio_se", "rin_symmetric",
               "rin_ratio_symmetric", "rin_ratio_symmetric_se", "mean_centre", "jitter",
               "jitter_se", "jitter_limit", "jitter_limit_se", "jitter_ratio",
               "jitter_ratio_se", "jitter_limit_ratio", "jitter_limit_ratio_se",
               "vacuum_term", "jitter_expected", "jitter_expected_ratio",
               "jitter_expected_ratio_se", "jitter_robust",
               "jitter_robust_se", "denominator_snr", "jitter_nonlinear",
               "energy_correlation", "energy_correlation_se", "energy_correlation_symmetric",
               "energy_correlation_symmetric_se")

    def __init__(self, rows: list[dict[str, Any]], realisations: int, *,
                 gate: tuple[float, float] | None = None, gate_mode: str = "none",
                 gates: tuple[tuple[float, float] | None, ...] | None = None,
                 zero_point: bool = True, vacuum: str = "phase",
                 carrier_wavelength: float = math.nan) -> None:
        self.rows = rows
        self.realisations = realisations
        self.gate = gate
        self.gate_mode = gate_mode
        self.gates = tuple(gates) if gates is not None else (gate,) * len(rows)
        self.zero_point = zero_point
        self.vacuum = vacuum
        self.carrier_wavelength = carrier_wavelength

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
            raise VexlumeImportError(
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
        from ._plots import plot_summary

        return plot_summary(self, ax)

    def describe(self) -> str:
        """One line on how the measurement was taken: gate, zero point, vacuum, and the
        carrier wavelength."""
        auto = " (auto)" if self.gate_mode == "auto" else ""
        if len(set(self.gates)) <= 1:
            gate = _gate_text(self.gates[0] if self.gates else self.gate) + auto
        else:
            names = [row["name"] for row in self.rows]
            gate = (f"gates{auto or ' per filter'}: " + ", ".join(
                f"{name} {_gate_text(row_gate, bare=True)}"
                for name, row_gate in zip(names, self.gates)))
        zero_point = "zero point subtracted" if self.zero_point else "zero point kept"
        vacuum = "phase-only vacuum" if self.vacuum == "phase" else "Gaussian vacuum"
        carrier = ("" if not math.isfinite(self.carrier_wavelength) else
                   f"; carrier {si(self.carrier_wavelength, 'm', keep_zeros=True)}")
        return f"{gate}; {zero_point}; {vacuum}; energy noise normally ordered{carrier}"

    def _footer(self) -> str:
        text = (f"{self.realisations} realisations; ± is one standard error; limit: coherent-pulse "
                "limit of the jitter;\nvacuum: jitter from the vacuum over the gate (or window) "
                "alone; expected: both together; robust: interquartile range / 1.349")
        if any(_marked(row) for row in self.rows):
            text += ("\n* too few photons in the gate for the linearised jitter (no ratio, —): "
                     "compare the robust width with the expected jitter")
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
            dark = not math.isfinite(row["rin_limit"])    # no light: no ratio exists
            if dark or row["jitter_nonlinear"]:
                # beyond the linearised model the jitter's variance need not exist
                ratio = "—" + (" *" if _marked(row) else "")
            else:
                ratio = _with_error(row["jitter_ratio"], row["jitter_ratio_se"])
            rin_ratio = "—" if dark else _with_error(row["rin_ratio"], row["rin_ratio_se"])
            body.append([
                row["name"], si(row["mean_energy"], "J", keep_zeros=True, missing="—"), _number(row["rin"]),
                _number(row["rin_limit"]), rin_ratio,
                _number(row["jitter"] / scale, ".4g"), _number(row["jitter_limit"] / scale, ".4g"),
                _number(row["vacuum_term"] / scale, ".4g"), ratio,
                _number(row["jitter_robust"] / scale, ".4g"),
                "—" if dark else _number(row["energy_correlation"], ".4f")])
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
