"""The package's native generator writes into the array it is given, in place,
and refuses an array it cannot write that way before it computes anything."""

import numpy as np
import pytest

from vexlume import _native

POINTS = 16
W = np.linspace(2.0e15, 2.1e15, POINTS)
MEAN = np.full(POINTS, 1e-9 + 0j)


def _generate(out: np.ndarray) -> None:
    _native.coherent_ensemble(MEAN, W, out, 7, 0, True, 1, None)


def test_rows_land_in_place_through_any_strides():
    packed = np.empty((4, POINTS), np.complex128)
    _generate(packed)
    backing = np.zeros((8, 2 * POINTS), np.complex128)
    strided = backing[::2, ::-2]  # every other row, every other point, backwards
    _generate(strided)
    assert np.array_equal(strided, packed)
    untouched = np.ones(backing.shape, bool)
    untouched[::2, ::-2] = False
    assert not backing[untouched].any()


def _read_only() -> np.ndarray:
    out = np.zeros((4, POINTS), np.complex128)
    out.flags.writeable = False
    return out


def _unaligned() -> np.ndarray:
    memory = bytearray(4 * POINTS * 16 + 1)
    return np.frombuffer(memory, np.complex128, 4 * POINTS, offset=1).reshape(4, POINTS)


@pytest.mark.parametrize("make_out, error, message", [
    (_read_only, ValueError, "out must be a writable array"),
    (lambda: np.zeros((4, POINTS), np.complex64), TypeError, "cannot be converted"),
    (lambda: np.zeros(POINTS, np.complex128), TypeError, "cannot be converted"),
    (_unaligned, RuntimeError, "'out' must address whole, aligned elements"),
])
def test_an_array_that_cannot_be_written_in_place_is_refused_untouched(make_out, error, message):
    out = make_out()
    before = out.copy()
    with pytest.raises(error, match=message):
        _generate(out)
    assert np.array_equal(out, before)
