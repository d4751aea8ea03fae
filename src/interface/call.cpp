#include "interface/call.hpp"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "core/error.hpp"
#include "statistics/worker_pool.hpp"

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

void python_api_failed() {
    if (PyErr_Occurred() != nullptr) {
        PyErr_Print();
    }
    fail("Python API call failed");
}

void raise_for_current_exception() noexcept {
    try {
        try {
            throw;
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
    } catch (...) {
        std::fprintf(stderr, "_lib_vexlume: fatal: a failure escaped while it was being "
                             "reported to Python\n");
        std::abort();
    }
}

PyObject* run_handler(Handler handler, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) noexcept {
    try {
        // The interpreter lock stays held for the whole call, so a busy pool
        // is not waited for (its owner may be waiting for the lock).
        NeverWaitForPool held_interpreter_lock;
        return handler(args, nargs, kwnames);
    } catch (...) {
        // The handler has unwound: a progress bar it drew has ended its line,
        // so the diagnostic starts on a line of its own, and it is written
        // once, here on the calling thread, however many workers failed.
        raise_for_current_exception();
    }
    return nullptr;
}

}  // namespace vexlume
