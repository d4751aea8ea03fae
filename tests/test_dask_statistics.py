"""The summary's sample statistics from parts: exact quartiles selected from counts over
parts, and vexlume.dask's leaf statistics merged over the in-memory tree, bit for bit.

Runs on Dask's synchronous scheduler in this process: the reductions are the same graphs
a cluster runs.
"""

import functools
import math

import numpy as np
import pytest

from vexlume import _sources
from vexlume._statistics import (EnsembleStatistics, FiniteRange, add_quartile_histograms,
                                 join_values, quartile_histogram, quartiles,
                                 select_quartiles, values_inside)

da = pytest.importorskip("dask.array")
dask = pytest.importorskip("dask")
pytest.importorskip("vexlume.dask")
from vexlume.dask import _graph  # noqa: E402


def awkward_centres(count, seed):
    """Rows that make selection hard: normal, ties, infinities and NaN, a single finite
    value, a constant, heavy tails."""
    rng = np.random.default_rng(seed)
    centre = np.vstack([
        rng.normal(size=count) * 1e-13,
        rng.integers(0, 5, size=count).astype(float),
        np.where(rng.random(count) < 0.1, np.inf, rng.normal(size=count)),
        np.full(count, math.nan),
        np.full(count, 2.5e-13),
        rng.standard_cauchy(size=count) * 1e-12,
    ])
    centre[2, ::7] = math.nan
    centre[2, 1::9] = -math.inf
    centre[3, 42] = 1.0
    return centre


@pytest.mark.parametrize("gather_below", [16, 4096], ids=["many rounds", "one round"])
def test_quartiles_selected_from_parts_are_numpys(gather_below):
    centre = awkward_centres(5000, seed=3)
    cuts = [0, 0, 1, 1200, 1201, 4000, 5000]                   # an empty part too
    parts = [centre[:, a:b] for a, b in zip(cuts, cuts[1:])]
    ranges = functools.reduce(FiniteRange.merge, map(FiniteRange.of, parts))

    def histogram(intervals):
        return functools.reduce(add_quartile_histograms,
                                [quartile_histogram(part, intervals) for part in parts])

    def gather(intervals, wanted):
        return functools.reduce(join_values,
                                [values_inside(part, intervals, wanted) for part in parts])

    selected = select_quartiles(ranges, histogram, gather, gather_below=gather_below)
    np.testing.assert_array_equal(selected, quartiles(centre))
    assert np.isfinite(selected[:, [0, 1, 2, 4, 5]]).all() and np.isnan(selected[:, 3]).all()


def measured(count, seed):
    """Energies and centres as a measurement of 3 rows holds them, and the same as the
    (count, 2, 3) blocks vexlume.dask measures."""
    rng = np.random.default_rng(seed)
    energy = 1e-12 * (1 + 0.01 * rng.normal(size=(3, count)))
    energy[2] = 0.5 * energy[0] + 1e-15 * rng.normal(size=count)    # correlated with row 0
    centre = awkward_centres(count, seed + 1)[[0, 2, 5]]
    blocks = np.stack([energy.T, centre.T], axis=1)
    return energy, centre, blocks


@pytest.mark.parametrize("leaf, count, chunks", [
    (64, 1000, 100),                 # leaves across blocks
    (64, 1000, (1, 998, 1)),         # blocks across leaves
    (64, 64 * 5 + 1, 7),             # a last leaf of one realisation
    (64, 50, 7),                     # one leaf: NumPy's quartiles, no merge
    (None, 2 * (1 << 16) + 37, 50_000),   # the leaves the package uses
], ids=["leaves across blocks", "blocks across leaves", "short last leaf", "one leaf",
        "package leaves"])
def test_statistics_of_blocks_are_the_in_memory_bits(monkeypatch, leaf, count, chunks):
    if leaf is not None:
        monkeypatch.setattr(_sources, "STATISTICS_LEAF_ROWS", leaf)
    energy, centre, blocks = measured(count, seed=8)
    expected = _sources.ensemble_statistics(energy, centre)
    with dask.config.set(scheduler="sync"):
        got = _graph.ensemble_statistics(da.from_array(blocks, chunks=(chunks, 2, 3)))
    assert isinstance(got, EnsembleStatistics) and got.count == count
    for name in ("energy_mean", "energy_sums", "energy_comoments", "centre_mean",
                 "centre_sums", "centre_quartiles"):
        np.testing.assert_array_equal(getattr(got, name), getattr(expected, name),
                                      err_msg=name)


def test_statistics_of_no_realisations():
    with dask.config.set(scheduler="sync"):
        got = _graph.ensemble_statistics(da.zeros((0, 2, 3), chunks=(1, 2, 3)))
    assert got.count == 0 and np.isnan(got.energy_mean).all()
