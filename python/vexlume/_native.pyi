from collections.abc import Callable, Sequence
from typing import Any

import numpy as np
import numpy.typing as npt

def measure(
    spectra: npt.NDArray[Any],
    w: npt.NDArray[np.float64],
    masks: npt.NDArray[np.float64] | npt.NDArray[np.complex128],
    seed: int | None,
    first_row: int,
    gates: Sequence[tuple[float, float] | None] | None,
    zero_point: bool,
    threads: int | None,
    progress: Callable[[int, int], object] | None,
    /,
) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64]]: ...
def coherent_ensemble(
    mean_field: npt.NDArray[np.complex128],
    w: npt.NDArray[np.float64],
    out: npt.NDArray[np.complex128],
    seed: int | None,
    first_row: int,
    gaussian: bool,
    threads: int | None,
    progress: Callable[[int, int], object] | None,
    /,
) -> None: ...
def fftw_wisdom_accepted() -> bool: ...
def bin_power_sums(
    spectra: npt.NDArray[np.complex128],
    scale: npt.NDArray[np.float64],
    reference: npt.NDArray[np.complex128],
    threads: int | None,
    /,
) -> npt.NDArray[np.float64]: ...
def node_sums(
    rows: npt.NDArray[np.float64],
    node_rows: int,
    threads: int | None,
    /,
) -> npt.NDArray[np.float64]: ...
