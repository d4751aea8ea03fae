"""vexlume.measure at the edge of the process: failures of the NumPy bridge, interpreter
exit, fork, re-entrant calls, inputs changed by the progress callback, one time axis,
and the same bits on every instruction set."""

import os
import pathlib
import textwrap

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeRuntimeError, VexlumeValueError
from vexlume._grid import time_step

from conftest import native_is_model

needs_native = pytest.mark.skipif("native_is_model()", reason="checks the compiled module")


def test_the_compiled_module_is_the_one_under_test():
    # The NumPy model in tests/measure_model.py is an oracle, never a stand-in: without
    # the compiled module the package tests fail, unless the model is asked for.
    import vexlume._native as native

    if os.environ.get("VEXLUME_NATIVE_MODEL") == "1":
        pytest.skip("the NumPy model was asked for")
    assert not native_is_model()
    assert pathlib.Path(native.__file__).suffix == ".so"


UNKNOWN_NUMPY_ABI = textwrap.dedent("""
    import ctypes, sys, numpy as np, vexlume
    multiarray = sys.modules["numpy._core.multiarray" if int(np.__version__.split(".")[0]) >= 2
                             else "numpy.core.multiarray"]
    real = multiarray._ARRAY_API
    get_name = ctypes.pythonapi.PyCapsule_GetName
    get_name.restype, get_name.argtypes = ctypes.c_char_p, [ctypes.py_object]
    get_pointer = ctypes.pythonapi.PyCapsule_GetPointer
    get_pointer.restype, get_pointer.argtypes = ctypes.c_void_p, [ctypes.py_object,
                                                                  ctypes.c_char_p]
    real_table = ctypes.cast(get_pointer(real, get_name(real)), ctypes.POINTER(ctypes.c_void_p))
    table = (ctypes.c_void_p * 400)(*real_table[:400])
    abi_function = ctypes.CFUNCTYPE(ctypes.c_uint)(lambda: 0x03000000)
    table[0] = ctypes.cast(abi_function, ctypes.c_void_p)
    new_capsule = ctypes.pythonapi.PyCapsule_New
    new_capsule.restype = ctypes.py_object
    new_capsule.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
    multiarray._ARRAY_API = new_capsule(ctypes.addressof(table), get_name(real), None)
    w = np.linspace(1.1e15, 1.3e15, 8)
    for attempt in range(2):
        try:
            vexlume.measure(np.ones((2, 8)), w, progress=False)
        except vexlume.VexlumeError as error:
            print(type(error).__name__, error)
    print("alive")
""")


@needs_native
def test_a_numpy_of_unknown_abi_is_a_runtime_error_and_the_process_lives(vexlume_child):
    result = vexlume_child(UNKNOWN_NUMPY_ABI)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[-1] == "alive"
    assert lines[:2] == ["VexlumeRuntimeError Failed to access NumPy array API capsule: NumPy's "
                         "C ABI version is 0x03000000, but only 0x01000009 (NumPy 1.x) and "
                         "0x02000000 (NumPy 2.x) are supported"] * 2
    assert result.stderr == ""


DAEMON_AT_EXIT = textwrap.dedent("""
    import sys, threading, time, numpy as np, vexlume
    w = np.linspace(1.1e15, 1.3e15, 2048)
    spectra = np.ones((2000, 2048), complex)
    masks = np.full((64, 2048), 0.5)  # about a second of work: still running at exit
    started = threading.Event()
    def run(progress):
        started.set()
        vexlume.measure(spectra, w, masks, progress=progress)
    progress = {"quiet": False, "callback": lambda done, total: None}[sys.argv[1]]
    threading.Thread(target=run, args=(progress,), daemon=True).start()
    started.wait()
    time.sleep(0.2)
    print("exiting", flush=True)
""")


@needs_native
@pytest.mark.parametrize("progress", ["quiet", "callback"])
def test_a_daemon_thread_inside_measure_lets_the_interpreter_exit(tmp_path, progress):
    import subprocess
    import sys

    from conftest import VEXLUME_PRELUDE

    script = tmp_path / "daemon.py"
    script.write_text(VEXLUME_PRELUDE + DAEMON_AT_EXIT)
    for _ in range(3):
        result = subprocess.run([sys.executable, str(script), progress], capture_output=True,
                                text=True, timeout=120)
        assert (result.returncode, result.stdout, result.stderr) == (0, "exiting\n", "")


FORKS_DURING_CALLS = textwrap.dedent("""
    import os, signal, threading, time, numpy as np, vexlume
    P = 4099  # a prime: FFTW plans it the slow way, so forks land inside planning
    w = np.linspace(1.1e15, 1.3e15, P)
    spectra, masks = np.ones((4, P), complex), np.full((1, P), 0.5)
    def call():
        return vexlume.measure(spectra, w, masks, seed=1, progress=False).energy
    expected = call()
    stop = threading.Event()
    def busy():
        while not stop.is_set():
            call()
    thread = threading.Thread(target=busy)
    thread.start()
    children = []
    for _ in range(40):
        time.sleep(0.003)
        pid = os.fork()
        if pid == 0:
            signal.alarm(30)  # a child that hangs dies instead of hanging the test
            os._exit(0 if np.array_equal(call(), expected) else 3)
        children.append(pid)
    stop.set()
    thread.join()
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in children]
    print(sorted(set(codes)), len(codes))
""")


@needs_native
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's allocator lock is not safe across fork")
def test_children_forked_during_calls_finish_their_own_calls(vexlume_child):
    result = vexlume_child(FORKS_DURING_CALLS, timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "[0] 40"


RE_ENTRANT = textwrap.dedent("""
    import sys, threading, numpy as np, vexlume
    w = np.linspace(1.1e15, 1.3e15, 1024)
    # long enough that the callback runs during the call, however fast the machine
    spectra = np.broadcast_to(np.exp(-((w - 1.2e15) / 2e13) ** 2) + 0j, (40000, 1024))
    masks = np.full((8, 1024), 0.5)
    how, threads = sys.argv[1], None if sys.argv[2] == "None" else int(sys.argv[2])
    inner = []
    def inner_call():
        inner.append(vexlume.measure(spectra[:40], w, masks, seed=2, threads=threads,
                                     progress=False).energy)
    def callback(done, total):
        if inner or done == total:
            return
        if how == "directly":
            inner_call()
        else:
            thread = threading.Thread(target=inner_call)
            thread.start()
            thread.join()
    outer = vexlume.measure(spectra, w, masks, seed=1, threads=threads, progress=callback)
    alone = vexlume.measure(spectra[:40], w, masks, seed=2, progress=False).energy
    print(outer.energy.shape, len(inner), np.array_equal(inner[0], alone))
""")


@needs_native
@pytest.mark.parametrize("how", ["directly", "from a thread it joins"])
@pytest.mark.parametrize("threads", ["None", "1", "2"])
def test_a_call_from_the_progress_callback_runs(vexlume_child, how, threads):
    result = vexlume_child(RE_ENTRANT.replace("sys.argv[1]", repr(how))
                           .replace("sys.argv[2]", repr(threads)), timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(9, 40000) 1 True"


INPUT_REPLACED = textwrap.dedent("""
    import numpy as np, vexlume
    w = np.linspace(1.1e15, 1.3e15, 1024)
    spectra = np.ones((6000, 1024), {dtype})
    masks = np.full((48, 1024), 0.5)  # long enough that the callback runs during the call
    def callback(done, total):
        if done < total:
            {change}
    for attempt in range(3):
        try:
            vexlume.measure(spectra, w, masks, seed=1, progress=callback)
            print("finished")
        except vexlume.VexlumeRuntimeError as error:
            print(error)
        spectra = np.ones((6000, 1024), {dtype})
""")


@needs_native
@pytest.mark.parametrize("dtype", ["complex", "np.float32"])
@pytest.mark.parametrize("change", [
    "spectra.resize((10, 10), refcheck=False)",
    "spectra.__setstate__((1, (3, 3), np.dtype(float), False, np.zeros(9).tobytes()))",
], ids=["resize", "setstate"])
def test_an_input_replaced_by_the_progress_callback_ends_the_call_cleanly(vexlume_child, dtype,
                                                                          change):
    result = vexlume_child(INPUT_REPLACED.format(dtype=dtype, change=change), timeout=120)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "argument 'spectra' was changed while the call ran (new memory, shape or element "
        "type, from the progress callback); inputs must stay unchanged until the call "
        "returns"] * 3


@pytest.mark.parametrize("points", [8, 13, 19, 23, 28, 47, 64, 101])
def test_a_gate_built_from_time_axis_holds_exactly_the_samples_it_names(points):
    w = np.linspace(1.1e15, 1.3e15, points)
    times = vexlume.time_axis(w)
    dt = time_step(w)
    assert dt == 1.0 / (points * ((w[1] - w[0]) * 0.5 / np.pi))
    spectrum = np.zeros((1, points), complex)
    spectrum[0, 1] = 1.0  # one mode: the same intensity at every sample
    for k in (1, 3, points // 2, points - 1):
        for gate in [(times[k], times[k] + dt / 2), (times[k] - dt / 2, times[k]),
                     (times[k], np.nextafter(times[k], np.inf))]:
            with pytest.warns(vexlume.VexlumeWarning, match="too few for a centre"):
                centre = vexlume.measure(spectrum, w, gate=gate, progress=False).centre[0, 0]
            assert centre == pytest.approx(times[k], rel=1e-12, abs=0), (k, gate)


@pytest.mark.parametrize("spectra", [np.ones((0, 8), complex), np.ones((2, 8), complex)],
                         ids=["N = 0", "N = 2"])
@pytest.mark.parametrize("first_row", [2**64, 2**64 + 5, 2**70])
def test_first_row_out_of_range_is_a_value_error_for_every_ensemble(spectra, first_row):
    with pytest.raises(VexlumeValueError, match="first_row must be below 2\\*\\*64"):
        vexlume.measure(spectra, np.linspace(1.1e15, 1.3e15, 8), first_row=first_row,
                        progress=False)


def test_a_float32_grid_is_accepted_when_uniform_and_refused_naming_its_dtype():
    uniform = np.arange(1, 9, dtype=np.float32) * np.float32(2**44)
    result = vexlume.measure(np.ones((2, 8), complex), uniform, progress=False)
    assert result.energy.shape == (1, 2)
    rounded = np.linspace(1.1e15, 1.3e15, 64, dtype=np.float32)
    with pytest.raises(VexlumeValueError) as caught:
        vexlume.measure(np.ones((2, 64), complex), rounded, progress=False)
    message = str(caught.value)
    assert message.startswith("w has dtype float32, whose rounding makes the grid non-uniform")
    assert "pass the grid as float64" in message


def processor_flags():
    try:
        text = pathlib.Path("/proc/cpuinfo").read_text()
    except OSError:
        return set()
    for line in text.splitlines():
        if line.startswith("flags"):
            return set(line.split(":", 1)[1].split())
    return set()


LEVEL_NEEDS = {"baseline": set(), "avx2": {"avx2"},
               "avx512": {"avx512f", "avx512vl", "avx512dq", "avx512bw"}}

SEEDED_DIGEST = textwrap.dedent("""
    import hashlib, numpy as np, vexlume, _lib_vexlume as vx
    rng = np.random.default_rng(5)
    w = np.linspace(1.1e15, 1.3e15, 1001)
    spectra = (rng.normal(size=(67, 1001)) + 1j * rng.normal(size=(67, 1001))) * 1e-8
    masks = np.stack([np.full(1001, 0.5), np.linspace(-1, 1, 1001)])
    digest = hashlib.sha256()
    measured = vexlume.measure(spectra, w, masks, seed=2**64 - 3, zero_point=True,
                               gate=(-1e-13, 2e-13), progress=False)
    digest.update(measured.energy.tobytes() + measured.centre.tobytes())
    for kind in ("variable_phase_only", "variable_both"):
        digest.update(vx.shot_noise(w, kind, seed=11).tobytes())
    for signal in (vx.noise_signal, vx.jitter_signal):
        digest.update(signal(spectra, w, masks)[0][0].tobytes())
    print(digest.hexdigest())
""")


@needs_native
def test_seeded_results_are_bit_identical_on_every_instruction_set(vexlume_child, monkeypatch):
    flags = processor_flags()
    digests = {}
    for level, needs in LEVEL_NEEDS.items():
        if not needs <= flags:
            continue
        monkeypatch.setenv("VEXLUME_SIMD", level)
        result = vexlume_child(SEEDED_DIGEST)
        assert result.returncode == 0, result.stderr
        digests[level] = result.stdout.strip()
    assert "baseline" in digests
    assert len(set(digests.values())) == 1, digests
