"""vexlume.measure: what it accepts, what it refuses (before any work), and its errors."""

import concurrent.futures
import multiprocessing
import pickle

import numpy as np
import pytest

import vexlume
from vexlume import VexlumeError, VexlumeRuntimeError, VexlumeTypeError, VexlumeValueError
from vexlume import _native

POINTS = 8
W = np.linspace(1.2e15, 1.3e15, POINTS)
SPECTRA = np.full((3, POINTS), 1e-9 + 0j)
MASKS = np.full((2, POINTS), 0.5)


class RecordingNative:
    """Stands in for the native module's measurement: records its calls, returns zeros.
    Its other functions (the column sums of the mean field) run for real."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, name):
        return getattr(_native, name)

    def measure(self, spectra, w, masks, seed, first_row, gate, zero_point, threads, progress):
        self.calls.append(dict(spectra=spectra, w=w, masks=masks, seed=seed,
                               first_row=first_row, gate=gate, zero_point=zero_point,
                               threads=threads, progress=progress))
        shape = (masks.shape[0] + 1, spectra.shape[0])
        return np.zeros(shape), np.zeros(shape)


@pytest.fixture
def native(monkeypatch):
    recorder = RecordingNative()
    monkeypatch.setattr("vexlume._engine._native", recorder)
    return recorder


def call(**changes):
    arguments = dict(spectra=SPECTRA, w=W, masks=MASKS, progress=False)
    arguments.update(changes)
    return vexlume.measure(arguments.pop("spectra"), arguments.pop("w"),
                           arguments.pop("masks"), **arguments)


def nonuniform_grid():
    w = W.copy()
    w[5] += 1e-4 * (W[1] - W[0])
    return w


def bad_mask():
    masks = MASKS.copy()
    masks[1, 3] = 1.5
    return masks


def with_value(array, index, value):
    array = array.copy()
    array[index] = value
    return array


BAD_CALLS = [
    # the grid
    ("w 2-D", dict(w=W.reshape(2, 4)), ValueError, "w must be one-dimensional, got shape (2, 4)"),
    ("w one point", dict(w=W[:1], spectra=SPECTRA[:, :1], masks=MASKS[:, :1]), ValueError,
     "w must have at least 2 points, got 1"),
    ("w not finite", dict(w=with_value(W, 2, np.nan)), ValueError, "w must be finite, but has nan at w[2]"),
    ("w falling", dict(w=W[::-1]), ValueError, "w must be strictly increasing"),
    ("w repeated point", dict(w=with_value(W, 3, W[2])), ValueError, "w[3] = "),
    ("w not uniform", dict(w=nonuniform_grid()), ValueError, "w must be uniform"),
    ("w detuning grid", dict(w=np.linspace(-1e13, 1e13, POINTS)), ValueError,
     "absolute angular frequencies in rad/s"),
    ("w starting at zero", dict(w=np.linspace(0, 1e13, POINTS)), ValueError,
     "includes or crosses zero"),
    # shapes
    ("spectra length", dict(spectra=SPECTRA[:, :7]), ValueError,
     "spectra has 7 points per realisation but w has 8"),
    ("masks length", dict(masks=np.full((2, 9), 0.5)), ValueError,
     "masks has 9 points per mask but w has 8"),
    ("spectra 3-D", dict(spectra=SPECTRA.reshape(3, 2, 4)), ValueError,
     "spectra must have one realisation per row (2 dimensions) or be a single realisation"),
    ("masks 3-D", dict(masks=MASKS.reshape(1, 2, 8)), ValueError, "masks must have one mask per row"),
    ("mean_field length", dict(mean_field=np.ones(5)), ValueError,
     "mean_field has 5 points per spectrum but w has 8"),
    ("mean_field 2-D", dict(mean_field=SPECTRA), ValueError, "mean_field must be one spectrum"),
    ("ragged spectra", dict(spectra=[[1, 2], [3]]), ValueError, "spectra could not be converted"),
    # values
    ("mask not finite", dict(masks=with_value(MASKS, (1, 0), np.nan)), ValueError,
     "masks must be finite, but has nan at masks[1] point 0"),
    ("mask above 1", dict(masks=bad_mask()), ValueError, "masks[1] is 1.5 at point 3"),
    ("mask below -1", dict(masks=with_value(MASKS, (0, 7), -1.01)), ValueError, "masks[0] is -1.01 at point 7"),
    ("mean_field not finite", dict(mean_field=with_value(SPECTRA[0], 1, np.nan)), ValueError,
     "mean_field must be finite"),
    # dtypes
    ("complex w", dict(w=W.astype(complex)), TypeError, "w must be real, got dtype complex128"),
    ("complex masks beyond 1", dict(masks=np.full(MASKS.shape, 0.8 + 0.8j)), ValueError,
     "complex masks are amplitude transmissions with |m| ≤ 1, but masks[0] is (0.8+0.8j)"),
    ("boolean spectra", dict(spectra=np.ones((3, POINTS), bool)), TypeError,
     "spectra must be numeric, got a boolean array"),
    ("boolean w", dict(w=np.ones(POINTS, bool)), TypeError, "w must be numeric"),
    ("string spectra", dict(spectra=np.full((3, POINTS), "1")), TypeError,
     "spectra must be a real or complex numeric array, got dtype <U1"),
    ("object spectra", dict(spectra=SPECTRA.astype(object)), TypeError, "got dtype object"),
    ("timedelta w", dict(w=np.arange(POINTS).astype("m8[s]")), TypeError, "w must be a real or complex"),
    # the gate
    ("gate reversed", dict(gate=(1e-12, -1e-12)), ValueError, "gate must have t_min < t_max"),
    ("gate empty", dict(gate=(1e-12, 1e-12)), ValueError, "t_min < t_max"),
    ("gate not finite", dict(gate=(-np.inf, 1e-12)), ValueError, "gate t_min must be finite"),
    ("gate outside the window", dict(gate=(1.0, 2.0)), ValueError, "holds no sample of the time window"),
    ("gate three values", dict(gate=(0, 1, 2)), ValueError, "got 3 values"),
    ("gate a number", dict(gate=1e-12), TypeError, "gate must be None or a pair"),
    ("gate a string", dict(gate="ab"), ValueError,
     "gate must be None, 'auto' or a pair (t_min, t_max) of times in seconds, got the string 'ab'"),
    ("gate of strings", dict(gate=("0", 1e-12)), TypeError, "gate t_min must be a real number"),
    # the other keywords
    ("threads zero", dict(threads=0), ValueError, "threads must be None or a positive integer, got 0"),
    ("threads float", dict(threads=1.5), TypeError, "threads must be an integer, got float"),
    ("threads bool", dict(threads=True), TypeError, "threads must be an integer, got a bool"),
    ("seed negative", dict(seed=-1), ValueError, "seed must be None or an integer in [0, 2**64), got -1"),
    ("seed too large", dict(seed=2**64), ValueError, "[0, 2**64)"),
    ("seed float", dict(seed=1.0), TypeError, "seed must be an integer, got float"),
    ("seed string", dict(seed="1"), TypeError, "seed must be an integer, got str"),
    ("first_row negative", dict(first_row=-1), ValueError, "first_row must be a non-negative integer"),
    ("first_row past 2**64", dict(first_row=2**64 - 2), ValueError,
     "first_row + number of realisations must not exceed 2**64"),
    ("zero_point not a bool", dict(zero_point="yes"), TypeError, "zero_point must be True or False"),
    ("progress a number", dict(progress=5), TypeError, "progress must be None, True, False or a callable"),
    ("names too few", dict(names=["a"]), ValueError, "names must name the 2 masks"),
    ("names not strings", dict(names=["a", 2]), TypeError, "names must be strings, got int"),
    ("names a string", dict(names="ab"), TypeError, "names must be a sequence of strings"),
]


@pytest.mark.parametrize("changes, kind, message", [case[1:] for case in BAD_CALLS],
                         ids=[case[0] for case in BAD_CALLS])
def test_bad_call_is_refused_before_any_work(native, changes, kind, message):
    with pytest.raises(kind) as caught:
        call(**changes)
    assert isinstance(caught.value, VexlumeError)
    assert isinstance(caught.value, VexlumeValueError if kind is ValueError else VexlumeTypeError)
    assert message in str(caught.value)
    assert native.calls == []


@pytest.mark.skipif(np.dtype(np.longdouble).itemsize <= 8, reason="long double is double here")
@pytest.mark.parametrize("name", ["spectra", "w", "masks"])
def test_extended_precision_is_refused(native, name):
    value = dict(spectra=SPECTRA.real, w=W, masks=MASKS)[name].astype(np.longdouble)
    with pytest.raises(VexlumeTypeError, match="without losing precision"):
        call(**{name: value})


ACCEPTED = [
    ("float32 spectra", dict(spectra=SPECTRA.real.astype(np.float32))),
    ("complex64 spectra", dict(spectra=SPECTRA.astype(np.complex64))),
    ("integer spectra", dict(spectra=np.ones((3, POINTS), np.int32))),
    ("nested lists", dict(spectra=SPECTRA.tolist(), w=W.tolist(), masks=MASKS.tolist())),
    ("strided spectra", dict(spectra=np.repeat(SPECTRA, 2, axis=1)[:, ::2])),
    ("Fortran-order masks", dict(masks=np.asfortranarray(MASKS))),
    ("integer grid", dict(w=np.arange(10**15, 10**15 + POINTS * 10**12, 10**12))),
    ("float32 masks", dict(masks=MASKS.astype(np.float32))),
    ("negative grid", dict(w=-W[::-1].copy())),
]


@pytest.mark.parametrize("changes", [case[1] for case in ACCEPTED], ids=[case[0] for case in ACCEPTED])
def test_accepted_inputs_reach_the_native_with_their_values(native, changes):
    call(**changes)
    (received,) = native.calls
    for name, dtype in (("spectra", np.complex128), ("w", np.float64), ("masks", np.float64)):
        expected = np.asarray(changes.get(name, dict(spectra=SPECTRA, w=W, masks=MASKS)[name]))
        assert np.array_equal(received[name].astype(dtype), expected.astype(dtype))
    # the grid and the masks are small and reach it as C-contiguous float64
    for name in ("w", "masks"):
        assert received[name].dtype == np.float64 and received[name].flags.c_contiguous


def strided_spectra():
    return np.repeat(SPECTRA, 2, axis=1)[:, ::2]


@pytest.mark.parametrize("make", [
    strided_spectra,
    lambda: np.asfortranarray(SPECTRA),
    lambda: SPECTRA[::-1, ::-1],
    lambda: np.broadcast_to(SPECTRA[0], (1000, POINTS)),
    lambda: SPECTRA.astype(np.complex64),
    lambda: SPECTRA.real.copy(),
    lambda: np.ones((3, POINTS), np.int16),
    lambda: np.ones((3, POINTS), np.uint64)[:, ::-1],
], ids=["strided", "fortran", "reversed", "broadcast", "complex64", "float64", "int16",
        "reversed uint64"])
def test_ensembles_reach_the_native_as_given_without_a_copy(native, make):
    spectra = make()
    call(spectra=spectra)
    received = native.calls[0]["spectra"]
    assert received.dtype == spectra.dtype and received.strides == spectra.strides
    assert np.shares_memory(received, spectra)


@pytest.mark.parametrize("spectra", [
    SPECTRA.real.astype(np.float16),
    SPECTRA.astype(SPECTRA.dtype.newbyteorder()),
], ids=["float16", "byte-swapped"])
def test_types_the_native_cannot_read_are_converted(native, spectra):
    call(spectra=spectra)
    received = native.calls[0]["spectra"]
    assert received.dtype == np.complex128 and received.flags.c_contiguous
    assert np.array_equal(received, spectra.astype(np.complex128))


def test_boolean_masks_pass_or_block(native):
    call(masks=np.array([[True] * 4 + [False] * 4]))
    assert native.calls[0]["masks"].tolist() == [[1.0] * 4 + [0.0] * 4]


@pytest.mark.parametrize("spectra, masks, shape", [
    (SPECTRA[0], MASKS[0], (2, 1)),      # one realisation, one mask
    (SPECTRA, None, (1, 3)),             # no masks: the unfiltered row only
    (SPECTRA, MASKS[:0], (1, 3)),
])
def test_single_realisation_and_mask_shapes(native, spectra, masks, shape):
    result = call(spectra=spectra, masks=masks)
    assert result.energy.shape == result.centre.shape == shape
    assert native.calls[0]["masks"].shape == (shape[0] - 1, POINTS)


def test_keywords_reach_the_native(native):
    result = call(seed=np.uint64(2**64 - 1), gate=(np.float32(-1e-13), 1e-13), zero_point=np.True_,
                  threads=np.int64(2), first_row=5, names=["a", "b"])
    received = native.calls[0]
    assert received["seed"] == 2**64 - 1 and type(received["seed"]) is int
    given = (float(np.float32(-1e-13)), 1e-13)
    assert result.gate == given
    # the kernel gets the gate of every row (the unfiltered one and both masks), widened
    # by its rounding tolerance, far below a sample
    assert len(received["gate"]) == 3 and len(set(received["gate"])) == 1
    low, high = received["gate"][0]
    assert low < given[0] and high > given[1]
    assert given[0] - low < 1e-20 and high - given[1] < 1e-20
    assert received["zero_point"] is True and received["threads"] == 2
    assert received["first_row"] == 5 and received["progress"] is None
    assert result.names == ("unfiltered", "a", "b")


@pytest.mark.parametrize("raised, expected", [
    (RuntimeError("cannot allocate the result"), VexlumeRuntimeError),
    (MemoryError(), VexlumeRuntimeError),
    (TypeError("bad argument"), VexlumeTypeError),
])
def test_native_failures_reach_the_caller_as_vexlume_errors(monkeypatch, raised, expected):
    def failing(*args):
        raise raised
    monkeypatch.setattr("vexlume._engine._native.measure", failing)
    with pytest.raises(expected) as caught:
        call()
    assert isinstance(caught.value, Exception) and str(raised) in str(caught.value)


def test_keyboard_interrupt_from_the_native_is_not_wrapped(monkeypatch):
    def interrupted(*args):
        raise KeyboardInterrupt
    monkeypatch.setattr("vexlume._engine._native.measure", interrupted)
    with pytest.raises(KeyboardInterrupt):
        call()


def test_an_exception_from_the_progress_callback_reaches_the_caller_unchanged():
    class Stop(Exception):
        pass

    def progress(done, total):
        raise Stop("from the callback")

    with pytest.raises(Stop, match="from the callback"):
        call(progress=progress, seed=1)
    assert call(seed=1).energy.shape == (3, 3)  # and the next call works


# --- errors cross process boundaries ---

ERRORS = [VexlumeError("plain"), VexlumeValueError("w has 3 points"),
          VexlumeTypeError("w must be real"), VexlumeRuntimeError("out of memory")]


@pytest.mark.parametrize("error", ERRORS, ids=lambda e: type(e).__name__)
def test_errors_pickle_with_type_and_message(error):
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is type(error) and str(copy) == str(error)


def bad_measure():
    vexlume.measure(SPECTRA, W[:7], MASKS, progress=False)


def test_a_process_pool_reports_the_error_as_such():
    context = multiprocessing.get_context("fork")
    with concurrent.futures.ProcessPoolExecutor(1, mp_context=context) as pool:
        future = pool.submit(bad_measure)
        with pytest.raises(VexlumeValueError, match="spectra has 8 points per realisation but w has 7"):
            future.result(timeout=60)


def test_a_multiprocessing_pool_reports_the_error_as_such():
    with multiprocessing.get_context("fork").Pool(1) as pool:
        with pytest.raises(VexlumeValueError, match="but w has 7"):
            pool.apply(bad_measure)


def test_package_metadata():
    assert isinstance(vexlume.__version__, str) and vexlume.__version__
    for name in vexlume.__all__:
        assert getattr(vexlume, name) is not None
    assert vexlume.measure.__doc__ and "Parameters" in vexlume.measure.__doc__
