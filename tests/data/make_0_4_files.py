"""Write the storage files kept in tests/data/ with the installed vexlume.

Run once with vexlume 0.4.0 installed (``python tests/data/make_0_4_files.py``); the
files it wrote are kept so that later versions prove they still read them. Everything is
small and seeded: 6 realisations of 64 points behind 2 masks.
"""

from __future__ import annotations

import json
import pathlib
import shutil

import numpy as np

import vexlume

HERE = pathlib.Path(__file__).parent
POINTS = 64
W = np.linspace(1.15e15, 1.28e15, POINTS)
MASKS = np.vstack([np.full(POINTS, 0.7), np.exp(-((W - W.mean()) / 2e13) ** 2)])
NAMES = ["flat", "narrow"]


def spectra() -> np.ndarray:
    """A sech²-like pulse of a few thousand photons with seeded Gaussian noise."""
    rng = np.random.default_rng(20261213)
    envelope = 1 / np.cosh((W - W.mean()) / 1.2e13)
    pulse = 4e-9 * envelope * np.exp(0.3j * np.arange(POINTS))
    scale = 2e-12
    noise = scale * (rng.standard_normal((6, POINTS)) + 1j * rng.standard_normal((6, POINTS)))
    return pulse + noise


def main() -> None:
    data = spectra()
    np.save(HERE / "spectra-0.4.npy", data)
    # estimated mean field, automatic gate, seeded, first row 3
    estimated = vexlume.measure(data, W, MASKS, names=NAMES, seed=7, first_row=3,
                                progress=False)
    estimated.save(HERE / "estimated-0.4.npz")
    # mean field given, explicit gate, unseeded, Gaussian vacuum, zero point kept
    given = vexlume.measure(data, W, MASKS, names=NAMES, seed=None, mean_field=data.mean(0),
                            gate=(-1e-12, 1e-12), vacuum="gaussian", zero_point=False,
                            progress=False)
    given.save(HERE / "given-0.4.npz")
    inputs = dict(version=vexlume.__version__,
                  estimated=dict(seed=7, first_row=3),
                  given=dict(seed=None, gate=[-1e-12, 1e-12], vacuum="gaussian",
                             zero_point=False))
    try:
        import dask.array as da

        import vexlume.dask as vd
    except ImportError:
        print("no dask: the zarr file is not written")
    else:
        target = HERE / "dask-0.4.zarr"
        shutil.rmtree(target, ignore_errors=True)
        lazy = vd.measure(da.from_array(data, chunks=(4, POINTS)), W, MASKS, names=NAMES,
                          seed=7, first_row=3)
        lazy.to_zarr(str(target))
        inputs["dask"] = dict(seed=7, first_row=3, chunks=4)
    (HERE / "inputs-0.4.json").write_text(json.dumps(inputs, indent=1) + "\n")


if __name__ == "__main__":
    main()
