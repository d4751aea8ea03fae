#include "interface/call.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>

#include "core/ensemble_view.hpp"
#include "core/error.hpp"
#include "core/forced_unwind.hpp"
#include "runtime/worker_pool.hpp"

namespace vexlume {

namespace {

const char internal_error_doc[] =
    "Raised when the native code of _lib_vexlume fails unrecoverably.\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that it\n"
    "typically propagates all the way up and makes the interpreter exit.";

// Created at the first internal error and kept for the process.
//
// The cached pointer is guarded by the interpreter lock, like every lazily made
// object of this module (an abi3 module never runs on a free-threaded
// interpreter). Making the class allocates and can start the garbage
// collector, whose finalizers may let another thread run and get here too, so
// the result is kept only if no other thread has stored one meanwhile: every
// caller sees the same class.
PyObject* internal_error_class() {
    static PyObject* cls = nullptr;
    if (cls == nullptr) {
        PyObject* made = PyErr_NewExceptionWithDoc("vexlume_runtime.InternalError",
                                                   internal_error_doc, PyExc_BaseException,
                                                   nullptr);
        if (made == nullptr) return nullptr;
        if (cls == nullptr) {
            cls = made;
        } else {
            Py_DECREF(made);
        }
    }
    return cls;
}

}  // namespace

void raise_internal_error(const std::string& message) {
    PyObject* cls = internal_error_class();
    if (cls == nullptr) {
        return;  // the failure to make the class is the pending exception
    }
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                                   static_cast<Py_ssize_t>(message.size()),
                                                   "replace"));
    if (!text) {
        return;
    }
    PyErr_SetObject(cls, text.get());
}

PythonErrorPending::~PythonErrorPending() = default;

void python_api_failed() { throw PythonErrorPending(); }

namespace {

void report_as_internal_error() {
    try {
        throw;
    } catch (const PythonErrorPending& failure) {
        if (PyErr_Occurred() != nullptr) PyErr_Print();
        std::fprintf(stderr, "_lib_vexlume: internal error at %s:%u: %s\n", failure.file(),
                     failure.line(), failure.message().c_str());
        raise_internal_error(failure.message());
    } catch (const InternalFailure& failure) {
        // One fprintf call, so that the line reaches the stream whole.
        std::fprintf(stderr, "_lib_vexlume: internal error at %s:%u: %s\n", failure.file(),
                     failure.line(), failure.message().c_str());
        raise_internal_error(failure.message());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "_lib_vexlume: internal error: out of memory\n");
        raise_internal_error("out of memory");
    } catch (const std::exception& error) {
        std::fprintf(stderr, "_lib_vexlume: internal error: %s\n", error.what());
        raise_internal_error(error.what());
    } catch (...) {
        std::fprintf(stderr, "_lib_vexlume: internal error of unknown kind\n");
        raise_internal_error("native code failed without a message");
    }
}

void set_error(PyObject* type, const std::string& message) {
    PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(message.data(),
                                                   static_cast<Py_ssize_t>(message.size()),
                                                   "replace"));
    if (text) PyErr_SetObject(type, text.get());
}

void report_as_python_exception() {
    try {
        throw;
    } catch (const PythonErrorPending& failure) {
        if (PyErr_Occurred() == nullptr) set_error(PyExc_RuntimeError, failure.message());
    } catch (const NonFiniteInput& failure) {
        // (message, realisation, point): the package words the message with
        // the value it finds there.
        PyRef arguments = PyRef::steal(Py_BuildValue(
            "(sKn)", failure.message().c_str(), static_cast<unsigned long long>(failure.row()),
            static_cast<Py_ssize_t>(failure.point())));
        if (arguments) PyErr_SetObject(PyExc_ValueError, arguments.get());
    } catch (const InternalFailure& failure) {
        set_error(PyExc_RuntimeError, failure.message());
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        set_error(PyExc_RuntimeError, error.what());
    } catch (...) {
        set_error(PyExc_RuntimeError, "the native code failed without a message");
    }
}

}  // namespace

void raise_for_current_exception(FailurePolicy policy) noexcept {
    try {
        if (policy == FailurePolicy::InternalError) {
            report_as_internal_error();
        } else {
            report_as_python_exception();
        }
        if (PyErr_Occurred() == nullptr) {
            PyErr_SetString(PyExc_SystemError, "a native failure was not reported");
        }
    } catch (...) {
        std::fprintf(stderr, "vexlume: fatal: a failure escaped while it was being "
                             "reported to Python\n");
        std::abort();
    }
}

PyObject* run_handler(FailurePolicy policy, Handler handler, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames) {
    try {
        // _lib_vexlume keeps the interpreter lock for the whole call, so a
        // busy pool is not waited for (its owner may be waiting for the lock).
        std::optional<NeverWaitForPool> holding_interpreter_lock;
        if (policy == FailurePolicy::InternalError) holding_interpreter_lock.emplace();
        return handler(args, nargs, kwnames);
    } catch (...) {
        if (thread_being_ended()) throw;
        // The handler has unwound: a progress bar it drew has ended its line,
        // so the diagnostic starts on a line of its own, and it is written
        // once, here on the calling thread, however many workers failed.
        raise_for_current_exception(policy);
    }
    return nullptr;
}

}  // namespace vexlume
