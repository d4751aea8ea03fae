"""vexlume: quantum-noise statistics of optical pulse ensembles.

Give :func:`measure` an ensemble of spectral fields on an angular-frequency grid and a
set of spectral filters (amplitude masks); it returns every realisation's energy and
temporal centre, unfiltered and behind every filter with the vacuum noise the filter
lets in, computed on all cores. :meth:`Measurement.summary` sets the relative intensity
noise and the timing jitter of each filter next to their quantum limits.

Units: angular frequencies in rad/s (absolute, not detunings), fields normalised so that
``Σ|s_k|² dw`` is the energy in joules, times in seconds. See the README's "Units and
conventions".
"""

from __future__ import annotations

from importlib import metadata as _metadata

from ._errors import (VexlumeError, VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError,
                      VexlumeWarning)
from ._grid import GRID_TOLERANCE, HBAR, time_axis
from ._measure import measure
from ._measurement import Measurement, Summary

try:
    __version__: str = _metadata.version("vexlume")
except _metadata.PackageNotFoundError:  # running from a source tree
    __version__ = "0+unknown"

__all__ = [
    "measure", "Measurement", "Summary", "time_axis", "HBAR", "GRID_TOLERANCE",
    "VexlumeError", "VexlumeValueError", "VexlumeTypeError", "VexlumeRuntimeError",
    "VexlumeWarning", "__version__",
]
