"""The column sums of nodes of rows (the aligned tree's leaves), computed in the native
module, are the bits of halving the node with NumPy, whatever the layout and the values
(but for the sign of a NaN, which the processor takes from either operand of an addition
of two NaNs: which one is the compiler's choice)."""

import numpy as np
import pytest

from vexlume import _native
from vexlume._sources import AlignedSum, _node_sums


def halved(rows, size):
    """The reference: rows 2i and 2i + 1 added, then those sums pairwise, per node."""
    parts = rows.reshape((rows.shape[0] // size, size) + rows.shape[1:])
    while parts.shape[1] > 1:
        parts = parts[:, 0::2] + parts[:, 1::2]
    return parts[:, 0]


def assert_same_bits(got, expected):
    """The same bits everywhere, NaN where NaN (of either sign)."""
    assert got.dtype == expected.dtype and got.shape == expected.shape
    real = np.float32 if expected.dtype == np.float32 else np.float64
    a, b = np.ascontiguousarray(got).view(real), np.ascontiguousarray(expected).view(real)
    nan = np.isnan(b)
    assert np.array_equal(np.isnan(a), nan)
    assert a[~nan].tobytes() == b[~nan].tobytes()


def values(shape, dtype, seed):
    """Magnitudes over 40 decades (so the order of additions shows in the bits), with
    infinities, NaN and signed zeros here and there."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * 10.0 ** rng.integers(-20, 20, shape)
    if np.dtype(dtype).kind == "c":
        x = x + 1j * rng.standard_normal(shape) * 10.0 ** rng.integers(-20, 20, shape)
    x = x.astype(dtype)
    if x.size:
        special = rng.integers(0, x.size, max(1, x.size // 50))
        x.flat[special] = rng.choice([np.nan, np.inf, -np.inf, -0.0, 0.0], special.size)
    return x


LAYOUTS = {
    "C order": lambda x: x,
    "Fortran order": np.asfortranarray,
    "every other column": lambda x: np.repeat(x, 2, axis=1)[:, ::2],
    "rows reversed": lambda x: x[::-1],
    "columns reversed": lambda x: x[:, ::-1],
    "rows of a 3-D block": lambda x: (x.reshape(x.shape[0], -1, 3) if x.shape[1] and x.shape[1] % 3 == 0
                                      else x),
}


@pytest.mark.parametrize("layout", LAYOUTS.values(), ids=LAYOUTS)
@pytest.mark.parametrize("dtype", [np.float64, np.complex128, np.float32])
@pytest.mark.parametrize("size, nodes, columns", [
    (256, 3, 2049),    # whole nodes, more columns than one pass takes
    (256, 1, 1024),
    (64, 2, 5),
    (16, 1, 3),
    (1, 4, 6),         # a node of one row is that row
    (256, 2, 1),       # one column
    (8, 2, 0),         # no columns
])
def test_node_sums_are_the_bits_of_halving(layout, dtype, size, nodes, columns):
    x = layout(values((size * nodes, columns), dtype, seed=size + columns))
    with np.errstate(all="ignore"):
        expected = halved(x, size)
    assert_same_bits(_node_sums(x, size), expected)


@pytest.mark.parametrize("layout", [np.asfortranarray, LAYOUTS["every other column"]],
                         ids=["Fortran order", "every other column"])
def test_the_native_sums_read_rows_of_any_strides(layout):
    x = layout(values((512, 1500), np.float64, seed=3))
    with np.errstate(all="ignore"):
        expected = halved(x, 256)
    assert_same_bits(_native.node_sums(x, 256, None), expected)


def test_an_aligned_sum_of_any_blocks_is_the_bits_of_one_block():
    x = values((1000, 33), np.complex128, seed=7)
    whole = AlignedSum()
    whole.add(0, x)
    for cuts in ([0, 1000], [0, 1, 255, 256, 700, 1000], [0, 512, 513, 1000]):
        parts = AlignedSum()
        for start, end in zip(cuts, cuts[1:]):
            parts.add(start, x[start:end])
        assert_same_bits(parts.total()[0], whole.total()[0])


@pytest.mark.parametrize("rows, node_rows", [(100, 256), (256, 3), (256, 0), (512, 512)])
def test_the_native_sums_refuse_partial_or_impossible_nodes(rows, node_rows):
    with pytest.raises(ValueError, match="whole nodes of a power of two rows"):
        _native.node_sums(np.zeros((rows, 2)), node_rows, None)
