// vexlume._native: the vexlume package's entry to the measurement and the
// generator.
//
// The package validates every argument before it calls in here; this layer
// converts them, accepts the arrays, releases the interpreter lock, runs one
// computation (measure_signals or coherent_ensemble) with progress reported
// through the one adapter (interface/python_progress.hpp), and publishes its
// results. Every failure after binding goes through the call wrapper with the
// PythonException policy, which leaves a built-in exception for the package
// to map.
#include "interface/py_ref.hpp"

#include <cstdint>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "interface/call.hpp"
#include "interface/interpreter_lock.hpp"
#include "interface/numpy_bridge.hpp"
#include "interface/python_progress.hpp"
#include "noise/coherent_ensemble.hpp"
#include "runtime/inverse_fft.hpp"
#include "statistics/node_sums.hpp"
#include "statistics/power_sums.hpp"
#include "statistics/signals.hpp"

namespace vexlume {
namespace {

// None gives no value and any other non-int is a TypeError. PyLong_AsUnsignedLongLong returns the
// all-ones value both on error and for 2**64 - 1 itself, so the error indicator decides; negative
// ints and ints past 2**64 - 1 fail with the OverflowError it sets. Every failure is thrown as
// PythonErrorPending, leaving the Python exception set for the call wrapper.
std::optional<std::uint64_t> optional_u64(PyObject* object, const char* name) {
    if (object == Py_None) return std::nullopt;
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", name);
        throw PythonErrorPending();
    }
    const unsigned long long value = PyLong_AsUnsignedLongLong(object);
    if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) {
        throw PythonErrorPending();
    }
    return value;
}

std::optional<TimeGate> optional_gate(PyObject* object) {
    if (object == Py_None) return std::nullopt;
    double t_min = 0.0;
    double t_max = 0.0;
    // The "dd" format needs a tuple of exactly two items convertible to float, which may call
    // their __float__; anything else sets an exception and is thrown. t_min and t_max are not
    // compared here.
    if (!PyArg_ParseTuple(object, "dd", &t_min, &t_max)) throw PythonErrorPending();
    return TimeGate{t_min, t_max};
}

// None (every row over the whole window) or one gate per output row, each
// None or a (start, end) pair.
std::vector<std::optional<TimeGate>> row_gates(PyObject* object) {
    // An empty vector stands for None, and an empty sequence also ends up empty, so measure treats
    // both as no gating.
    std::vector<std::optional<TimeGate>> gates;
    if (object == Py_None) return gates;
    // PySequence_Tuple accepts any iterable, which can run Python code; the tuple keeps every item
    // alive while the borrowed references from PyTuple_GetItem are read.
    PyRef sequence = PyRef::steal(PySequence_Tuple(object));
    if (!sequence) throw PythonErrorPending();
    const Py_ssize_t count = PyTuple_Size(sequence.get());
    if (count < 0) throw PythonErrorPending();
    gates.reserve(static_cast<std::size_t>(count));
    for (Py_ssize_t row = 0; row < count; ++row) {
        gates.push_back(optional_gate(PyTuple_GetItem(sequence.get(), row)));
    }
    return gates;
}

template <class Held>
Held accept_array(PyObject* object, const char* name) {
    // Turns the null optional from accept into a thrown PythonErrorPending, so the exception
    // accept set reaches the call wrapper; the held array is moved out to the caller, which owns
    // its reference from here on.
    std::optional<Held> held = Held::accept(object, name);
    if (!held) throw PythonErrorPending();
    return std::move(*held);
}

// True for a call with exactly `count` positional arguments and no keywords
// (the package passes every argument, in order); else the TypeError is set.
bool positional_arguments(const char* function, Py_ssize_t count, Py_ssize_t nargs,
                          PyObject* kwnames) {
    // Keywords are refused even when their names would match: a call of measure with 8 positional
    // arguments, or 9 with a keyword, fails with "measure takes 9 positional arguments".
    if (nargs == count && kwnames == nullptr) return true;
    PyErr_Format(PyExc_TypeError, "%s takes %zd positional arguments", function, count);
    return false;
}

// Whichever of the two kinds of masks a call holds, checked as one input.
struct MasksHeld {
    // References to the caller's optionals, so a MasksHeld must not outlive them; measure sets
    // exactly one of the two.
    const std::optional<HeldArray<double, 2>>& real;
    const std::optional<HeldArray<Complex, 2>>& complex;

    void check_still_viewed() const {
        if (real) real->check_still_viewed();
        if (complex) complex->check_still_viewed();
    }
};

// Takes spectra, w, masks, seed, first_row, gates, zero_point, threads and progress, in that
// order. Every scalar conversion comes before any array is accepted, because converting gates can
// run Python code (iteration, __float__) that gives an array new memory.
PyObject* measure(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!positional_arguments("measure", 9, nargs, kwnames)) return nullptr;
    PyObject* progress = args[8];
    if (!accept_progress_callback(progress)) return nullptr;
    MeasureRequest request;
    request.seed = optional_u64(args[3], "seed");
    request.first_row = optional_u64(args[4], "first_row").value_or(0);
    request.gates = row_gates(args[5]);
    request.zero_point = PyObject_IsTrue(args[6]) == 1;
    request.max_workers = optional_u64(args[7], "threads").value_or(0);
    // Every conversion that can run Python code is done; only now are the
    // arrays' layouts read.
    auto spectra = accept_array<HeldEnsemble>(args[0], "spectra");
    auto w = accept_array<HeldArray<double, 1>>(args[1], "w");
    // Real masks (float64) or complex ones (complex128).
    std::optional<HeldArray<double, 2>> real_masks;
    std::optional<HeldArray<Complex, 2>> complex_masks;
    // matches sets no error, so an array that is not complex128 with two axes falls to the float64
    // branch, whose accept then sets the TypeError naming masks.
    if (HeldArray<Complex, 2>::matches(args[2])) {
        complex_masks = accept_array<HeldArray<Complex, 2>>(args[2], "masks");
    } else {
        real_masks = accept_array<HeldArray<double, 2>>(args[2], "masks");
    }
    const MasksHeld masks{real_masks, complex_masks};
    // Exactly one branch runs; make_views checks all three arrays before reading any layout.
    if (real_masks) {
        make_views(spectra, w, *real_masks);
        request.masks = real_masks->view();
    } else {
        make_views(spectra, w, *complex_masks);
        request.complex_masks = complex_masks->view();
    }
    request.spectra = spectra.view();
    request.w = w.view();
    const std::size_t mask_count = real_masks ? request.masks.rows : request.complex_masks.rows;
    // Gates cover the unfiltered row plus one row per mask, so three mask rows need four gates;
    // three or five fail, and an empty vector passes.
    if (!request.gates.empty() && request.gates.size() != mask_count + 1) {
        PyErr_SetString(PyExc_ValueError,
                        "gate must be None or hold one gate per row (the unfiltered row and "
                        "each mask)");
        return nullptr;
    }

    // Optional because the results are made only inside the computation, which runs in the lambda
    // with the interpreter lock released.
    std::optional<MeasureResults> results;
    // Progress is counted in spectra rows. masks goes in as one input, so each progress call
    // rechecks whichever mask array is held, along with spectra and w.
    run_reporting_progress(
        progress, request.spectra.rows,
        [&](ProgressFunction report) {
            request.progress = std::move(report);
            results = measure_signals(request);
        },
        spectra, w, masks);
    PyRef energy = publish(std::move(results->energy));
    PyRef centre = publish(std::move(results->centre));
    // PyTuple_Pack adds references of its own, so energy and centre still give theirs up when they
    // leave scope.
    PyObject* pair = PyTuple_Pack(2, energy.get(), centre.get());
    if (pair == nullptr) throw PythonErrorPending();
    return pair;
}

// Takes mean_field, w, out, seed, first_row, gaussian, threads and progress, in that order, fills
// out in place and returns None.
PyObject* coherent_ensemble(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!positional_arguments("coherent_ensemble", 8, nargs, kwnames)) return nullptr;
    PyObject* progress = args[7];
    if (!accept_progress_callback(progress)) return nullptr;
    CoherentEnsembleRequest request;
    request.seed = optional_u64(args[3], "seed");
    request.first_row = optional_u64(args[4], "first_row").value_or(0);
    // A true sixth argument chooses the Gaussian vacuum; anything else chooses the phase vacuum.
    request.vacuum =
        PyObject_IsTrue(args[5]) == 1 ? CoherentVacuum::Gaussian : CoherentVacuum::Phase;
    request.max_workers = optional_u64(args[6], "threads").value_or(0);
    auto mean_field = accept_array<HeldArray<Complex, 1>>(args[0], "mean_field");
    auto w = accept_array<HeldArray<double, 1>>(args[1], "w");
    auto out = accept_array<HeldOutputArray<Complex>>(args[2], "out");
    make_views(mean_field, w, out);
    request.mean_field = mean_field.view();
    request.w = w.view();
    request.out = out.view();
    // Sizes come from the views, so this follows make_views. w needs at least 2 points and
    // mean_field as many as w; out is held to w's size only when it has rows, so a (0, 5) out with
    // an 8-point w passes.
    if (request.w.size < 2 || request.mean_field.size != request.w.size ||
        (request.out.rows > 0 && request.out.cols != request.w.size)) {
        PyErr_SetString(PyExc_ValueError,
                        "mean_field, w and out must have the same number of points (at least 2)");
        return nullptr;
    }
    // Progress counts rows of out, and each progress call rechecks mean_field, w and out.
    run_reporting_progress(
        progress, request.out.rows,
        [&](ProgressFunction report) {
            request.progress = std::move(report);
            vexlume::coherent_ensemble(request);
        },
        mean_field, w, out);
    Py_RETURN_NONE;
}

// Takes spectra, scale, reference and threads. With no progress adapter, the inputs are not
// rechecked while the computation runs.
PyObject* bin_power_sums(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!positional_arguments("bin_power_sums", 4, nargs, kwnames)) return nullptr;
    PowerSumsRequest request;
    request.max_workers = optional_u64(args[3], "threads").value_or(0);
    auto spectra = accept_array<HeldArray<Complex, 2>>(args[0], "spectra");
    auto scale = accept_array<HeldArray<double, 1>>(args[1], "scale");
    auto reference = accept_array<HeldArray<Complex, 1>>(args[2], "reference");
    make_views(spectra, scale, reference);
    request.spectra = spectra.view();
    request.scale = scale.view();
    request.reference = reference.view();
    // spectra rows must be a whole multiple of power_sum_node_rows: with 256, 512 rows pass and
    // 300 fail. scale and reference need one value per column of spectra.
    if (request.spectra.rows % power_sum_node_rows != 0 ||
        request.scale.size != request.spectra.cols ||
        request.reference.size != request.spectra.cols) {
        PyErr_SetString(PyExc_ValueError,
                        "spectra must hold whole nodes of 256 rows, and scale and reference "
                        "one value per point");
        return nullptr;
    }
    std::optional<OwnedArray<double>> sums;
    UnlockedInterpreter::run(
        [&](UnlockedInterpreter&) { sums = vexlume::bin_power_sums(request); });
    return publish(std::move(*sums)).release();
}

PyObject* node_sums(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (!positional_arguments("node_sums", 3, nargs, kwnames)) return nullptr;
    NodeSumsRequest request;
    // PyLong_AsSize_t takes only int objects, setting TypeError otherwise and OverflowError for a
    // negative value or one too large; the all-ones return with an error set means failure.
    request.node_rows = PyLong_AsSize_t(args[1]);
    if (request.node_rows == static_cast<std::size_t>(-1) && PyErr_Occurred() != nullptr) {
        return nullptr;
    }
    request.max_workers = optional_u64(args[2], "threads").value_or(0);
    auto rows = accept_array<HeldArray<double, 2>>(args[0], "rows");
    make_views(rows);
    request.rows = rows.view();
    const std::size_t node_rows = request.node_rows;
    // node_rows must be a nonzero power of two, no more than node_sum_rows, dividing the row
    // count. With a limit of 256: 64 with 320 rows passes; 48 fails because 48 & 47 is 32, not 0;
    // 64 with 300 rows fails because 300 % 64 is 44.
    if (node_rows == 0 || node_rows > node_sum_rows || (node_rows & (node_rows - 1)) != 0 ||
        request.rows.rows % node_rows != 0) {
        PyErr_Format(PyExc_ValueError,
                     "rows must hold whole nodes of a power of two rows, at most 256: got %zu "
                     "rows in nodes of %zu",
                     request.rows.rows, node_rows);
        return nullptr;
    }
    std::optional<OwnedArray<double>> sums;
    UnlockedInterpreter::run(
        [&](UnlockedInterpreter&) { sums = vexlume::node_sums(request); });
    return publish(std::move(*sums)).release();
}

// Whether FFTW took the plans shipped for long transforms (tests and
// diagnostics; vexlume works either way).
PyObject* fftw_wisdom_accepted(PyObject*, PyObject*) {
    // This METH_NOARGS function is not routed through call_wrapper, so a C++ exception is caught
    // here and turned into a Python exception before control goes back to C.
    try {
        return PyBool_FromLong(InverseFft::shipped_wisdom_accepted() ? 1 : 0);
    } catch (...) {
        raise_for_current_exception(FailurePolicy::PythonException);
        return nullptr;
    }
}

// Each fastcall entry goes through call_wrapper with the PythonException policy; the cast through
// a plain function pointer type stores the fastcall signature in the PyCFunction slot. Each
// docstring opens with a text signature line ended by "--". The all-null entry ends the table.
PyMethodDef native_functions[] = {
    {"coherent_ensemble",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         call_wrapper<coherent_ensemble, FailurePolicy::PythonException>)),
     METH_FASTCALL | METH_KEYWORDS,
     "coherent_ensemble(mean_field, w, out, seed, first_row, gaussian, threads, progress)\n--\n\n"
     "Fills the (N, P) complex128 array out with realisations first_row ... of a coherent\n"
     "pulse. Called by vexlume.coherent_ensemble, which validates the arguments."},
    {"measure",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         call_wrapper<measure, FailurePolicy::PythonException>)),
     METH_FASTCALL | METH_KEYWORDS,
     "measure(spectra, w, masks, seed, first_row, gates, zero_point, threads, progress)\n--\n\n"
     "Energies and centres of every realisation, unfiltered and behind every mask (float64\n"
     "or complex128), as two (M + 1, N) float64 arrays; gates is None or one (start, end)\n"
     "or None per row, the unfiltered row first. Called by vexlume.measure, which\n"
     "validates the arguments."},
    {"bin_power_sums",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         call_wrapper<bin_power_sums, FailurePolicy::PythonException>)),
     METH_FASTCALL | METH_KEYWORDS,
     "bin_power_sums(spectra, scale, reference, threads)\n--\n\n"
     "The 18 per-bin power sums of every node of 256 rows of the complex128 array spectra\n"
     "(photon-normalised by scale, about reference), summed by pairwise halving, as a\n"
     "(nodes * 18, P) float64 array. Called by vexlume.noise_spectrum."},
    {"node_sums",
     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
         call_wrapper<node_sums, FailurePolicy::PythonException>)),
     METH_FASTCALL | METH_KEYWORDS,
     "node_sums(rows, node_rows, threads)\n--\n\n"
     "The column sums of every node of node_rows rows (a power of two, at most 256) of\n"
     "the float64 array rows, summed by pairwise halving, as a (nodes, columns) float64\n"
     "array. Called by the package's aligned sums."},
    {"fftw_wisdom_accepted", fftw_wisdom_accepted, METH_NOARGS,
     "fftw_wisdom_accepted()\n--\n\n"
     "True when this process's FFTW took the transform plans shipped with vexlume for\n"
     "2**10 ... 2**20 points (an FFTW of another build or a processor without AVX refuses\n"
     "them, and every plan is then estimated)."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "vexlume._native",
    "The native part of the vexlume package; use vexlume.measure.", 0, native_functions,
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* create_module() {
    // watch_interpreter_exit runs first, so when it fails no module is created and its exception
    // is returned.
    if (!watch_interpreter_exit()) return nullptr;
    return PyModule_Create2(&native_module, 3);
}

}  // namespace
}  // namespace vexlume

PyMODINIT_FUNC PyInit__native() {
    // Any C++ exception from module creation becomes a Python exception under the PythonException
    // policy here, since one crossing into the C import machinery would end the process.
    try {
        return vexlume::create_module();
    } catch (...) {
        vexlume::raise_for_current_exception(vexlume::FailurePolicy::PythonException);
        return nullptr;
    }
}
