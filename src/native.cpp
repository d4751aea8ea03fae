// vexlume._native: the vexlume package's entry to the measurement and the
// generator.
//
// The package validates every argument before it calls in here; this layer
// converts them, accepts the arrays, releases the interpreter lock, runs one
// computation (measure_signals or coherent_ensemble) and publishes its results. Every failure
// after binding goes through the call wrapper with the PythonException
// policy, which leaves a built-in exception for the package to map.
#include "interface/py_ref.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

#include "core/error.hpp"
#include "interface/call.hpp"
#include "interface/interpreter_lock.hpp"
#include "interface/numpy_bridge.hpp"
#include "noise/coherent_ensemble.hpp"
#include "runtime/inverse_fft.hpp"
#include "statistics/signals.hpp"

namespace vexlume {
namespace {

// The progress callback is called about ten times a second; signals are
// looked at every time the kernel polls.
constexpr std::chrono::milliseconds report_interval{100};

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
    if (!PyArg_ParseTuple(object, "dd", &t_min, &t_max)) throw PythonErrorPending();
    return TimeGate{t_min, t_max};
}

template <class Held>
Held accept_array(PyObject* object, const char* name) {
    std::optional<Held> held = Held::accept(object, name);
    if (!held) throw PythonErrorPending();
    return std::move(*held);
}

PyObject* measure(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 9 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "measure takes 9 positional arguments");
        return nullptr;
    }
    PyObject* progress = args[8];
    if (progress != Py_None && PyCallable_Check(progress) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    MeasureRequest request;
    request.seed = optional_u64(args[3], "seed");
    request.first_row = optional_u64(args[4], "first_row").value_or(0);
    request.gate = optional_gate(args[5]);
    request.zero_point = PyObject_IsTrue(args[6]) == 1;
    request.max_workers = optional_u64(args[7], "threads").value_or(0);
    // Every conversion that can run Python code is done; only now are the
    // arrays' layouts read.
    auto spectra = accept_array<HeldEnsemble>(args[0], "spectra");
    auto w = accept_array<HeldArray<double, 1>>(args[1], "w");
    auto masks = accept_array<HeldArray<double, 2>>(args[2], "masks");
    make_views(spectra, w, masks);
    request.spectra = spectra.view();
    request.w = w.view();
    request.masks = masks.view();

    const std::size_t total = request.spectra.rows;
    std::optional<MeasureResults> results;
    UnlockedInterpreter::run([&](UnlockedInterpreter& unlocked) {
        auto next_report = std::chrono::steady_clock::now() + report_interval;
        request.progress = [&](std::size_t done, ExclusiveSection& exclusive) {
            unlocked.with_lock([&] {
                if (PyErr_CheckSignals() != 0) throw PythonErrorPending();
                const auto now = std::chrono::steady_clock::now();
                if (progress == Py_None || (done < total && now < next_report)) return;
                next_report = now + report_interval;
                // Python code may give an input new memory: no worker reads
                // while it runs, and a changed input ends the call.
                exclusive.run([&] {
                    PyRef result = PyRef::steal(PyObject_CallFunction(
                        progress, "nn", static_cast<Py_ssize_t>(done),
                        static_cast<Py_ssize_t>(total)));
                    if (!result) throw PythonErrorPending();
                    spectra.check_still_viewed();
                    w.check_still_viewed();
                    masks.check_still_viewed();
                });
            });
        };
        results = measure_signals(request);
    });
    PyRef energy = publish(std::move(results->energy));
    PyRef centre = publish(std::move(results->centre));
    PyObject* pair = PyTuple_Pack(2, energy.get(), centre.get());
    if (pair == nullptr) throw PythonErrorPending();
    return pair;
}

PyObject* coherent_ensemble(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (nargs != 8 || kwnames != nullptr) {
        PyErr_SetString(PyExc_TypeError, "coherent_ensemble takes 8 positional arguments");
        return nullptr;
    }
    PyObject* progress = args[7];
    if (progress != Py_None && PyCallable_Check(progress) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    CoherentEnsembleRequest request;
    request.seed = optional_u64(args[3], "seed");
    request.first_row = optional_u64(args[4], "first_row").value_or(0);
    request.vacuum =
        PyObject_IsTrue(args[5]) == 1 ? CoherentVacuum::Gaussian : CoherentVacuum::Phase;
    request.max_workers = optional_u64(args[6], "threads").value_or(0);
    auto mean_field = accept_array<HeldArray<Complex, 1>>(args[0], "mean_field");
    auto w = accept_array<HeldArray<double, 1>>(args[1], "w");
    auto out = accept_array<HeldArray<Complex, 2>>(args[2], "out");
    make_views(mean_field, w, out);
    request.mean_field = mean_field.view();
    request.w = w.view();
    const View2<Complex> target = out.view();
    if (request.w.size < 2 || request.mean_field.size != request.w.size ||
        (target.rows > 0 && target.cols != request.w.size)) {
        PyErr_SetString(PyExc_ValueError,
                        "mean_field, w and out must have the same number of points (at least 2)");
        return nullptr;
    }
    // The package hands over only writable arrays of aligned whole elements,
    // which the view addresses in place (no aligned copy stands between).
    request.out = const_cast<Complex*>(target.data);
    request.rows = target.rows;
    request.row_stride = target.row_stride;
    request.col_stride = target.col_stride;

    const std::size_t total = request.rows;
    UnlockedInterpreter::run([&](UnlockedInterpreter& unlocked) {
        auto next_report = std::chrono::steady_clock::now() + report_interval;
        request.progress = [&](std::size_t done, ExclusiveSection& exclusive) {
            unlocked.with_lock([&] {
                if (PyErr_CheckSignals() != 0) throw PythonErrorPending();
                const auto now = std::chrono::steady_clock::now();
                if (progress == Py_None || (done < total && now < next_report)) return;
                next_report = now + report_interval;
                exclusive.run([&] {
                    PyRef result = PyRef::steal(PyObject_CallFunction(
                        progress, "nn", static_cast<Py_ssize_t>(done),
                        static_cast<Py_ssize_t>(total)));
                    if (!result) throw PythonErrorPending();
                    mean_field.check_still_viewed();
                    w.check_still_viewed();
                    out.check_still_viewed();
                });
            });
        };
        vexlume::coherent_ensemble(request);
    });
    Py_RETURN_NONE;
}

// Whether FFTW took the plans shipped for long transforms (tests and
// diagnostics; vexlume works either way).
PyObject* fftw_wisdom_accepted(PyObject*, PyObject*) {
    try {
        return PyBool_FromLong(InverseFft::shipped_wisdom_accepted() ? 1 : 0);
    } catch (...) {
        raise_for_current_exception(FailurePolicy::PythonException);
        return nullptr;
    }
}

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
     "measure(spectra, w, masks, seed, first_row, gate, zero_point, threads, progress)\n--\n\n"
     "Energies and centres of every realisation, unfiltered and behind every mask, as two\n"
     "(M + 1, N) float64 arrays. Called by vexlume.measure, which validates the arguments."},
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
    if (!watch_interpreter_exit()) return nullptr;
    return PyModule_Create2(&native_module, 3);
}

}  // namespace
}  // namespace vexlume

PyMODINIT_FUNC PyInit__native() {
    try {
        return vexlume::create_module();
    } catch (...) {
        vexlume::raise_for_current_exception(vexlume::FailurePolicy::PythonException);
        return nullptr;
    }
}
