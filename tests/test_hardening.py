"""Calls that try to break the module from the outside: arguments whose
conversion changes another argument, layouts that differ only in alignment,
failures while a progress bar is on screen, absurd thread counts and a NumPy
whose C interface the module does not know.

Whatever can crash the interpreter runs in a child process, so that a crash
fails one test instead of ending the run."""

import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest

from conftest import run_on_terminal

import _lib_vexlume as vx
import noise_model as model

DIAGNOSTIC = re.compile(r"_lib_vexlume: internal error at src/[\w/]+\.cpp:\d+: ")
NUMPY_2 = int(np.__version__.split(".")[0]) >= 2


def run_script(code, *args):
    return subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True,
                          timeout=60)


# ---- a seed's __index__ that gives the grid new contents ----

SWAPPED_GRID = textwrap.dedent("""
    import sys, numpy as np, _lib_vexlume as vx
    dtype, shape = sys.argv[1], tuple(int(n) for n in sys.argv[2].split(","))
    state = np.array([1.0e15, 1.5e15], dtype=dtype).reshape(shape).__reduce__()[2]
    w = np.arange(1 << 16, dtype=np.float64) + 1e15
    class Seed:
        def __index__(self):
            w.__setstate__(state)
            return 7
    try:
        result = vx.shot_noise(w, "variable_both", Seed())
    except BaseException as error:
        print(type(error).__name__, error)
    else:
        print(result.shape, result.tobytes().hex())
""")


def test_grid_swapped_by_the_seed_is_read_as_it_is_when_the_computation_starts():
    # the old buffer (512 KiB) is unmapped when it is replaced: reading it crashes
    grid = np.array([1.0e15, 1.5e15])
    result = run_script(SWAPPED_GRID, "float64", "2")
    assert result.returncode == 0, result.stderr
    expected = vx.shot_noise(grid, "variable_both", 7)
    assert result.stdout.split() == ["(2,)", expected.tobytes().hex()]


@pytest.mark.parametrize("dtype, shape", [
    ("complex128", "2"), ("float64", "1,2"), ("float32", "2"), ("int64", "2"),
])
def test_grid_given_another_type_or_shape_by_the_seed_is_an_internal_error(dtype, shape):
    result = run_script(SWAPPED_GRID, dtype, shape)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("InternalError argument 'w' changed its element type or "
                                    "number of dimensions")
    assert DIAGNOSTIC.match(result.stderr)


# ---- the draw order of a grid does not depend on its alignment ----

POINTS = np.linspace(1.1e15, 1.3e15, 7)


def strided_grid(byte_stride, misalignment, values=POINTS):
    """`values` at the given byte stride, element 0 at an address that is
    `misalignment` bytes past a multiple of 8, over a plain byte buffer."""
    n = len(values)
    storage = np.zeros(n * abs(byte_stride) + 64, dtype=np.uint8)
    first = (n - 1) * -byte_stride if byte_stride < 0 else 0
    offset = first + (misalignment - (storage.ctypes.data + first)) % 8
    w = np.ndarray(shape=(n,), dtype=np.float64, buffer=storage, offset=offset,
                   strides=(byte_stride,))
    w[:] = values
    assert w.ctypes.data % 8 == misalignment and w.strides == (byte_stride,)
    return w


@pytest.mark.parametrize("kind", ["variable_both", "constant_phse_only"])
@pytest.mark.parametrize("byte_stride, misalignment", [
    (-8, 0), (-8, 1), (-8, 4),                      # backwards through contiguous memory
    (-16, 0), (-16, 1), (-24, 4), (-20, 0), (-20, 3), (-12, 2),
    (8, 1), (8, 4), (16, 3), (12, 0), (20, 5),
])
def test_only_a_contiguous_backwards_grid_is_walked_backwards(kind, byte_stride, misalignment):
    w = strided_grid(byte_stride, misalignment)
    result = vx.shot_noise(w, kind, 2024)
    backwards = byte_stride == -8
    expected = np.array(model.shot_noise_field(list(POINTS), kind, 2024, backwards=backwards))
    assert np.array_equal(result, expected)
    assert result.strides == ((-16,) if backwards else (16,))
    # the same as NumPy's own layouts of the grid: a reversed view, or a contiguous copy
    reference = POINTS[::-1].copy()[::-1] if backwards else np.ascontiguousarray(w)
    assert np.array_equal(result, vx.shot_noise(reference, kind, 2024))


# ---- one diagnostic per failed call, on a line of its own ----

FAILING_CALL = textwrap.dedent("""
    import sys, numpy as np, _lib_vexlume as vx
    signal = getattr(vx, sys.argv[1])
    rows, points, mask_points, calls = (int(x) for x in sys.argv[2:6])
    errors = set()
    for _ in range(calls):
        try:
            signal(np.ones((rows, points), complex), np.linspace(1.0, 2.0, points),
                   np.full((3, mask_points), 0.5))
        except BaseException as error:
            errors.add(f"{type(error).__name__} {error}")
    print(*errors, sep="\\n")
""")


def run_with_stderr_on_a_terminal(args, env):
    return run_on_terminal(FAILING_CALL, args, env)


@pytest.mark.parametrize("args, bar_drawn, message", [
    # the masks do not fit the grid: the calling thread fails at mask 0, bar on screen
    (["noise_signal", "64", "8", "5", "1"], True, "assertion failed"),
    (["jitter_signal", "64", "8", "5", "1"], True, "assertion failed"),
    # a grid of one point: every row of the first reduction fails, so that several
    # workers often fail in one call; many calls make that near certain
    (["noise_signal", "4096", "1", "1", "1000"], False, "index out of bounds"),
], ids=["noise, masks too short", "jitter, masks too short", "noise, one-point grid"])
def test_a_failed_call_writes_one_diagnostic_at_the_start_of_a_line(args, bar_drawn, message):
    stdout, terminal = run_with_stderr_on_a_terminal(args, {"VEXLUME_NUM_THREADS": "4"})
    assert stdout.startswith("InternalError " + message) and len(stdout.splitlines()) == 1
    assert ("░" in terminal) == bar_drawn
    reports = [line for line in terminal.split("\n") if "_lib_vexlume:" in line]
    assert len(reports) == int(args[-1]), terminal[:2000]
    for report in reports:
        assert DIAGNOSTIC.match(report), terminal[:2000]
        assert message in report


# ---- VEXLUME_NUM_THREADS has an upper bound ----

def maximum_workers():
    return max(1024, 16 * len(os.sched_getaffinity(0)))


SMALL_ENSEMBLE = textwrap.dedent("""
    import numpy as np, _lib_vexlume as vx
    try:
        energies, _ = vx.noise_signal(np.ones((5, 8), complex), np.linspace(1, 2, 8),
                                      np.full((1, 8), 0.5))
        print("shape", energies.shape)
    except BaseException as error:
        print(type(error).__name__, error)
""")


@pytest.mark.parametrize("value", [
    str(maximum_workers() + 1), "100000", "1000000000000", str(2**64 - 1), str(2**64),
    "9" * 30,
])
def test_too_many_threads_are_refused_naming_the_maximum(python_subprocess, value):
    result = python_subprocess(SMALL_ENSEMBLE, env={"VEXLUME_NUM_THREADS": value})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == (
        "InternalError VEXLUME_NUM_THREADS must be a positive integer (the number of worker "
        f"threads), but it is \"{value}\", which is more than the maximum of {maximum_workers()}")


def test_the_maximum_number_of_threads_is_accepted(python_subprocess):
    result = python_subprocess(SMALL_ENSEMBLE,
                               env={"VEXLUME_NUM_THREADS": str(maximum_workers())})
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "shape (2, 5)"


# ---- the C interface of NumPy is checked before its table is used ----

FOREIGN_NUMPY = textwrap.dedent("""
    import ctypes, sys, numpy as np, _lib_vexlume as vx
    abi, feature = int(sys.argv[1], 0), int(sys.argv[2])
    multiarray = sys.modules["numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2
                             else "numpy.core.multiarray"]
    real = multiarray._ARRAY_API
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object,
                                                                  ctypes.c_char_p]
    real_table = ctypes.cast(get_pointer(real, get_name(real)),
                             ctypes.POINTER(ctypes.c_void_p))
    # a copy of NumPy's table whose version functions report other versions
    table = (ctypes.c_void_p * 400)(*real_table[:400])
    version = ctypes.CFUNCTYPE(ctypes.c_uint)
    abi_function, feature_function = version(lambda: abi), version(lambda: feature)
    table[0] = ctypes.cast(abi_function, ctypes.c_void_p)
    table[211] = ctypes.cast(feature_function, ctypes.c_void_p)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    name = get_name(real)  # None for NumPy's capsule
    multiarray._ARRAY_API = new_capsule(ctypes.addressof(table), name, None)
    try:
        print("shape", vx.shot_noise(np.linspace(1.0, 2.0, 4), None, 1).shape)
    except BaseException as error:
        print(type(error).__name__, error)
""")

ABI = "0x02000000" if NUMPY_2 else "0x01000009"


@pytest.mark.parametrize("abi, feature, expected", [
    (ABI, "17", "shape (4,)"),
    ("0x01000009" if ABI == "0x02000000" else "0x02000000", "17", "shape (4,)"),
    (ABI, "7", "shape (4,)"),
    ("0x03000000", "30", "InternalError Failed to access NumPy array API capsule: NumPy's C ABI "
     "version is 0x03000000, but only 0x01000009 (NumPy 1.x) and 0x02000000 (NumPy 2.x) are "
     "supported"),
    ("0x01000008", "17", "InternalError Failed to access NumPy array API capsule: NumPy's C ABI "
     "version is 0x01000008, but only 0x01000009 (NumPy 1.x) and 0x02000000 (NumPy 2.x) are "
     "supported"),
    (ABI, "6", "InternalError Failed to access NumPy array API capsule: NumPy's C API feature "
     "version is 6, but at least 7 (NumPy 1.7) is needed"),
], ids=["this numpy", "the other known abi (same slots)", "oldest features", "unknown abi", "older abi",
        "too old features"])
def test_numpy_c_interface_versions(abi, feature, expected):
    result = run_script(FOREIGN_NUMPY, abi, feature)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == expected
