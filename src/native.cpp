// vexlume._native: the vexlume package's entry to the ensemble kernel.
//
// The Python package validates and converts every argument before it calls
// in here, so this layer checks types only. Unlike _lib_vexlume it lets go
// of the interpreter lock while the workers compute, polls for signals and
// reports progress from the calling thread, and reports failures as
// ordinary exceptions (RuntimeError, MemoryError, KeyboardInterrupt) that
// the package turns into its own.
#include "interface/py_ref.hpp"

#include <cmath>
#include <cstdint>
#include <functional>
#include <new>
#include <numbers>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/memory.hpp"
#include "interface/numpy_bridge.hpp"
#include "statistics/coherent_ensemble.hpp"
#include "statistics/ensemble.hpp"

namespace vexlume {
namespace {

// A Python exception is set and travels to the caller.
struct PythonErrorPending {};

// Runs `body` with the interpreter lock released; `with_lock` (for the
// progress callback) takes it back for the duration of one call.
class LockRelease {
public:
    LockRelease() : state_(PyEval_SaveThread()) {}
    ~LockRelease() {
        if (state_ != nullptr) PyEval_RestoreThread(state_);
    }
    LockRelease(const LockRelease&) = delete;
    LockRelease& operator=(const LockRelease&) = delete;

    template <class Body>
    void with_lock(Body&& body) {
        PyEval_RestoreThread(state_);
        state_ = nullptr;
        struct Release {
            LockRelease& self;
            ~Release() { self.state_ = PyEval_SaveThread(); }
        } release{*this};
        body();
    }

private:
    PyThreadState* state_;
};

bool optional_u64(PyObject* object, const char* name, std::optional<std::uint64_t>& value) {
    if (object == Py_None) return true;
    if (!PyLong_Check(object)) {
        PyErr_Format(PyExc_TypeError, "%s must be an int or None", name);
        return false;
    }
    const unsigned long long converted = PyLong_AsUnsignedLongLong(object);
    if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred() != nullptr) return false;
    value = converted;
    return true;
}

bool convert_gate(PyObject* object, std::optional<TimeGate>& gate) {
    if (object == Py_None) return true;
    double t_min = 0.0;
    double t_max = 0.0;
    if (!PyArg_ParseTuple(object, "dd", &t_min, &t_max)) return false;
    gate = TimeGate{t_min, t_max};
    return true;
}

template <class Held>
std::optional<Held> accept_array(PyObject* object, const char* name) {
    std::optional<Held> held = Held::accept(object, name);
    if (!held) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s has the wrong type, element type or dimensions", name);
    }
    return held;
}

// Runs `body`, turning a failure of the native code into a Python exception.
template <class Body>
bool reported(Body&& body) {
    try {
        body();
        return true;
    } catch (const PythonErrorPending&) {
    } catch (const InternalFailure& failure) {
        PyErr_SetString(PyExc_RuntimeError, failure.message().c_str());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    } catch (...) {
        PyErr_SetString(PyExc_RuntimeError, "the native code failed without a message");
    }
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_RuntimeError, "the native code failed without a message");
    }
    return false;
}

PyObject* measure(PyObject* /*module*/, PyObject* args) {
    PyObject* spectra_object = nullptr;
    PyObject* w_object = nullptr;
    PyObject* masks_object = nullptr;
    PyObject* seed_object = nullptr;
    PyObject* first_row_object = nullptr;
    PyObject* gate_object = nullptr;
    int zero_point = 0;
    PyObject* threads_object = nullptr;
    PyObject* progress = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOOpOO:measure", &spectra_object, &w_object, &masks_object,
                          &seed_object, &first_row_object, &gate_object, &zero_point,
                          &threads_object, &progress)) {
        return nullptr;
    }
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> first_row;
    std::optional<std::uint64_t> threads;
    std::optional<TimeGate> gate;
    if (!optional_u64(seed_object, "seed", seed) ||
        !optional_u64(first_row_object, "first_row", first_row) ||
        !optional_u64(threads_object, "threads", threads) || !convert_gate(gate_object, gate)) {
        return nullptr;
    }
    if (progress != Py_None && PyCallable_Check(progress) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    // Every conversion that can run Python code is done; only now are the
    // arrays' layouts read.
    auto spectra = accept_array<HeldArray<Complex, 2>>(spectra_object, "spectra");
    if (!spectra) return nullptr;
    auto w = accept_array<HeldArray<double, 1>>(w_object, "w");
    if (!w) return nullptr;
    auto masks = accept_array<HeldArray<double, 2>>(masks_object, "masks");
    if (!masks) return nullptr;
    if (!reported([&] { make_views(*spectra, *w, *masks); })) return nullptr;

    EnsembleRequest request;
    request.spectra = spectra->view();
    request.w = w->view();
    request.masks = masks->view();
    const std::size_t n = request.spectra.rows;
    const std::size_t points = request.spectra.cols;
    const std::size_t rows = request.masks.rows + 1;
    if (request.w.size < 2 || request.w.size != points ||
        (request.masks.rows > 0 && request.masks.cols != points)) {
        PyErr_SetString(PyExc_ValueError,
                        "spectra, w and masks must have the same number of points (at least 2)");
        return nullptr;
    }
    const double dw = request.w[1] - request.w[0];
    request.unfiltered = true;
    request.energy_step = dw;
    request.dt = 1.0 / (static_cast<double>(points) * (dw * 0.5 / std::numbers::pi));
    request.axis = TimeAxis::Centred;
    request.gate = gate;
    request.zero_point = zero_point != 0;
    request.first_row = first_row.value_or(0);
    request.max_workers = threads.value_or(0);

    std::optional<OwnedArray<double>> energy;
    std::optional<OwnedArray<double>> centre;
    const bool computed = reported([&] {
        request.key = seed ? VacuumKey::from_seed(*seed) : VacuumKey::from_entropy();
        require_memory(saturating_add({saturating_mul(2 * rows, saturating_mul(n, sizeof(double))),
                                       ensemble_scratch_bytes(request.spectra, true,
                                                              request.max_workers)}),
                       "measuring " + std::to_string(n) + " realisations × " +
                           std::to_string(points) + " points × " +
                           std::to_string(request.masks.rows) + " masks");
        energy = OwnedArray<double>::zero_matrix(rows, n);
        centre = OwnedArray<double>::zero_matrix(rows, n);
        request.energy = energy->row(0);
        request.centre = centre->row(0);
        LockRelease unlocked;
        request.progress = [&unlocked, progress, n](std::size_t done) {
            bool failed = false;
            unlocked.with_lock([&] {
                if (PyErr_CheckSignals() != 0) {
                    failed = true;
                    return;
                }
                if (progress != Py_None) {
                    PyRef result = PyRef::steal(PyObject_CallFunction(
                        progress, "nn", static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(n)));
                    failed = !result;
                }
            });
            if (failed) throw PythonErrorPending{};
        };
        measure_ensemble(request);
    });
    if (!computed) return nullptr;

    PyObject* result = nullptr;
    reported([&] {
        PyRef energy_array = publish(std::move(*energy));
        PyRef centre_array = publish(std::move(*centre));
        result = PyTuple_Pack(2, energy_array.get(), centre_array.get());
        if (result == nullptr) throw PythonErrorPending{};
    });
    return result;
}

// Runs `body` with the interpreter lock released and a progress function
// that polls for signals and calls `progress` (None: nobody) with (done, total).
template <class Body>
void unlocked_with_progress(PyObject* progress, std::size_t total, Body&& body) {
    LockRelease unlocked;
    std::function<void(std::size_t)> report = [&unlocked, progress, total](std::size_t done) {
        bool failed = false;
        unlocked.with_lock([&] {
            if (PyErr_CheckSignals() != 0) {
                failed = true;
                return;
            }
            if (progress != Py_None) {
                PyRef result = PyRef::steal(PyObject_CallFunction(
                    progress, "nn", static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(total)));
                failed = !result;
            }
        });
        if (failed) throw PythonErrorPending{};
    };
    body(std::move(report));
}

PyObject* coherent_ensemble(PyObject* /*module*/, PyObject* args) {
    PyObject* mean_field_object = nullptr;
    PyObject* w_object = nullptr;
    PyObject* out_object = nullptr;
    PyObject* seed_object = nullptr;
    PyObject* first_row_object = nullptr;
    int gaussian = 0;
    PyObject* threads_object = nullptr;
    PyObject* progress = nullptr;
    if (!PyArg_ParseTuple(args, "OOOOOpOO:coherent_ensemble", &mean_field_object, &w_object,
                          &out_object, &seed_object, &first_row_object, &gaussian,
                          &threads_object, &progress)) {
        return nullptr;
    }
    std::optional<std::uint64_t> seed;
    std::optional<std::uint64_t> first_row;
    std::optional<std::uint64_t> threads;
    if (!optional_u64(seed_object, "seed", seed) ||
        !optional_u64(first_row_object, "first_row", first_row) ||
        !optional_u64(threads_object, "threads", threads)) {
        return nullptr;
    }
    if (progress != Py_None && PyCallable_Check(progress) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return nullptr;
    }
    auto mean_field = accept_array<HeldArray<Complex, 1>>(mean_field_object, "mean_field");
    if (!mean_field) return nullptr;
    auto w = accept_array<HeldArray<double, 1>>(w_object, "w");
    if (!w) return nullptr;
    auto out = accept_array<HeldArray<Complex, 2>>(out_object, "out");
    if (!out) return nullptr;
    if (!reported([&] { make_views(*mean_field, *w, *out); })) return nullptr;
    const View2<Complex> target = out->view();
    if (w->view().size < 2 || mean_field->view().size != w->view().size ||
        (target.rows > 0 && target.cols != w->view().size)) {
        PyErr_SetString(PyExc_ValueError,
                        "mean_field, w and out must have the same number of points (at least 2)");
        return nullptr;
    }
    CoherentEnsembleRequest request;
    request.mean_field = mean_field->view();
    request.w = w->view();
    // The package hands over only writable, aligned arrays of whole elements,
    // which the view addresses in place.
    request.out = const_cast<Complex*>(target.data);
    request.rows = target.rows;
    request.row_stride = target.row_stride;
    request.col_stride = target.col_stride;
    request.seeded = seed.has_value();
    request.seed = seed.value_or(0);
    request.first_row = first_row.value_or(0);
    request.vacuum = gaussian != 0 ? CoherentVacuum::Gaussian : CoherentVacuum::Phase;
    request.max_workers = threads.value_or(0);
    const bool computed = reported([&] {
        unlocked_with_progress(progress, request.rows,
                               [&](std::function<void(std::size_t)> report) {
                                   request.progress = std::move(report);
                                   vexlume::coherent_ensemble(request);
                               });
    });
    if (!computed) return nullptr;
    Py_RETURN_NONE;
}

PyMethodDef native_functions[] = {
    {"coherent_ensemble", coherent_ensemble, METH_VARARGS,
     "coherent_ensemble(mean_field, w, out, seed, first_row, gaussian, threads, progress)\n--\n\n"
     "Fills the (N, P) complex128 array out with realisations first_row ... of a coherent\n"
     "pulse. Called by vexlume.coherent_ensemble, which validates the arguments."},
    {"measure", measure, METH_VARARGS,
     "measure(spectra, w, masks, seed, first_row, gate, zero_point, threads, progress)\n--\n\n"
     "Energies and centres of every realisation, unfiltered and behind every mask, as two\n"
     "(M + 1, N) float64 arrays. Called by vexlume.measure, which validates the arguments."},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef native_module = {
    PyModuleDef_HEAD_INIT, "vexlume._native",
    "The native part of the vexlume package; use vexlume.measure.", 0, native_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace vexlume

extern "C" PyMODINIT_FUNC PyInit__native() { return PyModule_Create2(&vexlume::native_module, 3); }
