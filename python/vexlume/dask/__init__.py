"""vexlume on a Dask cluster: one ensemble measured (or generated) by many workers.

:func:`measure` takes a Dask array of spectra, one realisation per row, and measures every
block of rows on the worker that holds it; :func:`coherent_ensemble` generates an ensemble
on the workers, so that it can be stored or measured without ever existing on the client;
:func:`coherence` gives its spectral coherence. Results are the bits one in-memory call on
the whole ensemble gives, whatever the chunking, the mean field and the summary included:
every block is measured with the global index of its first row, and sums and statistics
are merged over the same trees the in-memory calls use.

Needs the optional dependencies (``pip install "vexlume[dask]"``): ``dask[distributed]``,
and zarr to write results with :meth:`DaskMeasurement.to_zarr` (:func:`vexlume.load` reads
them). Without a distributed
``Client`` the work runs on Dask's default (local) scheduler.
"""

from __future__ import annotations

from .._errors import VexlumeImportError

try:
    import dask  # noqa: F401
    import dask.array  # noqa: F401
except ImportError as error:  # pragma: no cover - depends on the environment
    raise VexlumeImportError(
        'vexlume.dask needs Dask: pip install "vexlume[dask]" '
        '(installs dask[distributed] and zarr)') from error

from ._calls import coherence, coherence_sums, coherent_ensemble, measure
from ._cluster import check_workers
from ._result import DaskMeasurement, open_zarr
from .._quadratures import dask_homodyne as homodyne
from .._quadratures import dask_noise_spectrum as noise_spectrum
from .._quadratures import dask_squeezing_modes as squeezing_modes

__all__ = ["measure", "coherent_ensemble", "coherence", "coherence_sums", "DaskMeasurement",
           "open_zarr", "check_workers", "noise_spectrum", "homodyne", "squeezing_modes"]
