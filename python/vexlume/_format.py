"""Numbers with SI prefixes, as every text and figure of the package shows them."""

from __future__ import annotations

import math

__all__ = ["si", "prefix_scale", "gate_text", "PREFIXES"]

#: Every SI prefix the package writes, largest first, with its factor.
PREFIXES = ((1e24, "Y"), (1e21, "Z"), (1e18, "E"), (1e15, "P"), (1e12, "T"), (1e9, "G"),
            (1e6, "M"), (1e3, "k"), (1.0, ""), (1e-3, "m"), (1e-6, "µ"), (1e-9, "n"),
            (1e-12, "p"), (1e-15, "f"), (1e-18, "a"), (1e-21, "z"), (1e-24, "y"))


def si(value: float, unit: str, digits: int = 4, *, keep_zeros: bool = False,
       missing: str | None = None) -> str:
    """`value` with the SI prefix that puts it in [1, 1000): ``si(2e-11, "s") == "20 ps"``.

    `value` is rounded to `digits` significant digits before the prefix is chosen, so
    ``si(999.96e-15, "s")`` is ``"1 ps"``, not ``"1000 fs"``. `keep_zeros` keeps trailing
    zeros (``"1.000 µJ"``), as a table column does. A value beyond the prefixes is written
    in exponent notation; a non-finite one as `missing`, or as the number itself when
    `missing` is None.
    """
    if not math.isfinite(value):
        return missing if missing is not None else f"{value:.{digits}g} {unit}"
    if value == 0:
        return f"0 {unit}"
    rounded = float(f"{value:.{digits}g}")
    form = "#" if keep_zeros else ""
    magnitude = abs(rounded)
    if magnitude >= 1000 * PREFIXES[0][0] or magnitude < PREFIXES[-1][0]:
        return f"{rounded:.{digits - 1}e} {unit}"
    for scale, prefix in PREFIXES:
        if magnitude >= scale:
            return f"{rounded / scale:{form}.{digits}g} {prefix}{unit}"
    raise AssertionError("unreachable")  # pragma: no cover


def prefix_scale(value: float, *, largest: float = 1.0, smallest: float = 1e-24
                 ) -> tuple[str, float]:
    """The prefix and factor, between `largest` and `smallest`, that put `value` at 1 or
    more (the smallest when none does); no prefix for zero or a non-finite value. An axis
    or a column in that unit shows `value` in [1, 1000)."""
    magnitude = abs(value)
    allowed = [(scale, prefix) for scale, prefix in PREFIXES if smallest <= scale <= largest]
    if not math.isfinite(magnitude) or magnitude == 0:
        return "", 1.0
    for scale, prefix in allowed:
        if magnitude >= scale:
            return prefix, scale
    scale, prefix = allowed[-1]
    return prefix, scale


def gate_text(gate: tuple[float, float] | None, mode: str | None) -> str:
    """A result's gate as its repr shows it: ``none`` or ``(t_min, t_max) s, mode``."""
    if gate is None:
        return "none"
    return f"({gate[0]:.4g}, {gate[1]:.4g}) s, {mode}"
