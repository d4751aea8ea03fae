"""vexlume: quantum-noise statistics of optical pulse ensembles.

Give :func:`measure` an ensemble of spectral fields on an angular-frequency grid and a
set of spectral filters (amplitude masks); it returns every realisation's energy and
temporal centre, unfiltered and behind every filter with the vacuum noise the filter
lets in, computed on all cores. :meth:`Measurement.summary` sets the relative intensity
noise and the timing jitter of each filter next to their quantum limits.

Tools around it: :class:`Grid` builds a grid from a carrier wavelength or frequency and a
time window; :func:`pulse` makes sech² and Gaussian pulses on it, and :func:`energy`,
:func:`photons`, :func:`intensity` and :func:`fwhm` measure a field;
:func:`coherent_ensemble` generates realisations of a coherent pulse on all cores;
:func:`from_time_domain` and :func:`to_time_domain` convert complex envelopes in √W
on a time axis (what propagation codes hand over, in either Fourier sign) to spectra and
back; :func:`coherence` gives the first-order spectral coherence |g₁₂(ω)| of an ensemble in one
pass. :meth:`Measurement.plot`, :meth:`Summary.plot` and :func:`plot_coherence` draw them
(with matplotlib, an optional dependency). :meth:`Measurement.save`, :func:`load` and
:func:`concatenate` keep and join results; :func:`measure` also reads ensembles larger
than memory (memmaps, zarr arrays, h5py datasets) in row chunks.

Units: angular frequencies in rad/s (absolute, not detunings), fields normalised so that
``Σ|s_k|² dw`` is the energy in joules, times in seconds. See the documentation's "Conventions
and units" (``make docs``).
"""

from __future__ import annotations

from ._coherence import CoherenceSums, coherence, mean_coherence
from ._convert import from_time_domain, to_time_domain
from ._errors import (VexlumeError, VexlumeImportError, VexlumeOSError, VexlumeRuntimeError,
                      VexlumeTypeError, VexlumeValueError, VexlumeWarning)
from ._filters import attenuator, band_pass, dispersion
from ._generator import coherent_ensemble
from ._grid import GRID_TOLERANCE, HBAR, SPEED_OF_LIGHT, Grid, time_axis
from ._measure import measure
from ._measurement import Measurement, Summary
from ._plots import plot_coherence
from ._pulse import energy, fwhm, intensity, photons, pulse
from ._quadratures import (Homodyne, NoiseSpectrum, SqueezingModes, homodyne, noise_spectrum,
                           squeezing_modes)

from ._storage import concatenate, load, save_zarr
from ._version import VERSION as __version__

__all__ = [
    "measure", "Measurement", "load", "save_zarr", "concatenate", "coherent_ensemble", "Summary",
    "time_axis", "HBAR", "GRID_TOLERANCE",
    "Grid", "SPEED_OF_LIGHT", "pulse", "energy", "photons", "intensity", "fwhm",
    "band_pass", "attenuator", "dispersion",
    "from_time_domain", "to_time_domain",
    "coherence", "mean_coherence", "CoherenceSums", "plot_coherence",
    "noise_spectrum", "homodyne", "squeezing_modes", "NoiseSpectrum", "Homodyne",
    "SqueezingModes",
    "VexlumeError", "VexlumeValueError", "VexlumeTypeError", "VexlumeRuntimeError",
    "VexlumeOSError", "VexlumeImportError", "VexlumeWarning", "__version__",
]
