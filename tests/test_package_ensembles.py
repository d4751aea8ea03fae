"""Ensembles read where they lie (any layout, several element types), finiteness checked
as they are read, and calls that overlap."""

import textwrap
import threading
import time

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeValueError

from conftest import native_is_model

needs_native = pytest.mark.skipif("native_is_model()", reason="checks the compiled module")

POINTS = 96
W = np.linspace(1.1e15, 1.3e15, POINTS)
MASKS = np.stack([np.full(POINTS, 0.5), np.linspace(-1, 1, POINTS)])
GATE = (-2e-13, 3e-13)


def integer_pulses(rows, dtype):
    rng = np.random.default_rng(3)
    info = np.iinfo(dtype)
    return rng.integers(max(info.min, -1000), min(info.max, 1000), size=(rows, POINTS),
                        dtype=dtype, endpoint=True)


def complex_pulses(rows):
    rng = np.random.default_rng(4)
    return rng.normal(size=(rows, POINTS)) + 1j * rng.normal(size=(rows, POINTS))


def memmap(tmp_path):
    values = complex_pulses(70)
    mapped = np.memmap(tmp_path / "pulses.bin", dtype=np.complex128, mode="w+",
                       shape=values.shape)
    mapped[:] = values
    mapped.flush()
    return np.memmap(tmp_path / "pulses.bin", dtype=np.complex128, mode="r",
                     shape=values.shape)


# Each layout or element type of spectra, and its values as contiguous complex128.
LAYOUTS = {
    "strided": lambda _: np.repeat(complex_pulses(70), 3, axis=1)[:, ::3],
    "every other row": lambda _: complex_pulses(140)[::2],
    "reversed": lambda _: complex_pulses(70)[::-1, ::-1],
    "fortran": lambda _: np.asfortranarray(complex_pulses(70)),
    "broadcast": lambda _: np.broadcast_to(complex_pulses(1)[0], (70, POINTS)),
    "unaligned": lambda _: np.frombuffer(b"\0" + complex_pulses(70).tobytes(), np.complex128,
                                         offset=1).reshape(70, POINTS),
    "memmap": memmap,
    "complex64": lambda _: complex_pulses(70).astype(np.complex64),
    "float64": lambda _: complex_pulses(70).real.copy(),
    "float32 columns": lambda _: np.asfortranarray(complex_pulses(70).real.astype(np.float32)),
    "int16": lambda _: integer_pulses(70, np.int16),
    "uint8 reversed": lambda _: integer_pulses(70, np.uint8)[:, ::-1],
    "int64": lambda _: integer_pulses(70, np.int64),
}


@pytest.mark.parametrize("layout", list(LAYOUTS))
@pytest.mark.parametrize("threads", [1, None])
def test_every_layout_and_type_gives_the_bits_of_a_contiguous_copy(tmp_path, layout, threads):
    spectra = LAYOUTS[layout](tmp_path)
    copy = np.ascontiguousarray(spectra, dtype=np.complex128)
    options = dict(seed=9, gate=GATE, zero_point=True, threads=threads, progress=False)
    given = vexlume.measure(spectra, W, MASKS, **options)
    reference = vexlume.measure(copy, W, MASKS, **options)
    # every accepted type converts to complex128 exactly, so the results agree bit for bit
    assert np.array_equal(given.energy, reference.energy)
    assert np.array_equal(given.centre, reference.centre, equal_nan=True)
    # NumPy's own mean sums in an order that follows the layout
    np.testing.assert_allclose(given.mean_field, reference.mean_field, rtol=1e-12)


LARGE_BROADCAST = textwrap.dedent("""
    import resource, numpy as np, vexlume
    points, realisations = 2048, 120_000  # 3.7 GiB as a contiguous complex128 copy
    w = np.linspace(1.1e15, 1.3e15, points)
    pulse = np.exp(-((w - 1.2e15) / 2e13) ** 2) * 1e-8 + 0j
    vexlume.measure(pulse[None, :], w, progress=False)  # the pool and FFTW are set up
    in_use = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    limit = in_use + 768 * 2**20
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    spectra = np.broadcast_to(pulse, (realisations, points))
    if spectra.size * 16 < limit - in_use:
        print("a copy would fit")
    result = vexlume.measure(spectra, w, progress=False)
    one = vexlume.measure(pulse[None, :], w, progress=False)
    print(result.energy.shape, bool(np.all(result.energy == one.energy[0, 0])),
          bool(np.all(result.centre == one.centre[0, 0])))
""")


@needs_native
def test_a_broadcast_ensemble_far_larger_than_its_copy_could_be_is_measured(vexlume_child):
    result = vexlume_child(LARGE_BROADCAST, timeout=300)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "(1, 120000) True True"


@pytest.mark.parametrize("bad, shown", [(np.nan, "nan"), (np.inf, "inf"), (-np.inf, "-inf")])
@pytest.mark.parametrize("make", [
    lambda values: values,
    lambda values: np.asfortranarray(values),
    lambda values: values.astype(np.complex64),
    lambda values: values.real.astype(np.float32),
], ids=["complex128", "fortran", "complex64", "float32"])
@pytest.mark.parametrize("threads", [1, None])
def test_a_non_finite_value_names_its_global_realisation_and_point(make, bad, shown, threads):
    realisations, row, point, first_row = 3000, 2345, 17, 10**6
    values = np.ones((realisations, POINTS), complex)
    values[row, point] = bad
    spectra = make(values)
    with pytest.raises(VexlumeValueError) as caught:
        vexlume.measure(spectra, W, MASKS, first_row=first_row, threads=threads, progress=False)
    message = str(caught.value)
    assert message.startswith("spectra must be finite, but has ")
    assert message.endswith(f" at realisation {first_row + row}, point {point}")
    assert shown in message
    assert isinstance(caught.value, ValueError)


def test_a_finite_ensemble_whose_energy_overflows_is_not_called_non_finite():
    spectra = np.full((2, POINTS), 1e200 + 0j)
    energy = vexlume.measure(spectra, W, progress=False).energy
    assert np.isinf(energy[0]).all()


@needs_native
def test_two_single_threaded_calls_run_at_the_same_time(ensemble_for_overlap):
    spectra, w, masks = ensemble_for_overlap
    reports = {0: [], 1: []}
    ended = {}
    results = {}

    def run(caller):
        def progress(done, total):
            reports[caller].append((time.monotonic(), done, total))
        results[caller] = vexlume.measure(spectra, w, masks, seed=caller, threads=1,
                                          progress=progress)
        ended[caller] = time.monotonic()

    callers = [threading.Thread(target=run, args=(caller,)) for caller in (0, 1)]
    for thread in callers:
        thread.start()
    for thread in callers:
        thread.join(timeout=120)
    assert set(results) == {0, 1}
    for caller in (0, 1):
        alone = vexlume.measure(spectra, w, masks, seed=caller, threads=1, progress=False)
        assert np.array_equal(results[caller].energy, alone.energy)
        assert np.array_equal(results[caller].centre, alone.centre)
        # this call made progress while the other one still ran
        other = ended[1 - caller]
        assert any(0 < done < total and at < other for at, done, total in reports[caller])


@pytest.fixture
def ensemble_for_overlap():
    points = 1024
    w = np.linspace(1.1e15, 1.3e15, points)
    pulse = np.exp(-((w - 1.2e15) / 2e13) ** 2) * 1e-8 + 0j
    # long enough on one thread for several progress reports (about ten a second)
    return np.broadcast_to(pulse, (12_000, points)), w, np.full((6, points), 0.5)
