// How a native failure reaches Python: one catch-all around every function
// of both modules, and a translation policy per module.
#pragma once

#include "interface/py_ref.hpp"

#include <string>

#include "core/error.hpp"

namespace vexlume {

// How a module reports a failure, chosen when its function table is made.
enum class FailurePolicy {
    // _lib_vexlume: one diagnostic line on standard error ("_lib_vexlume:
    // internal error at <file>:<line>: <message>") and InternalError.
    InternalError,
    // vexlume._native: a pending built-in exception (RuntimeError,
    // MemoryError, ValueError for a non-finite input) that the package maps
    // to its own classes; nothing is printed. A Python exception already
    // pending (a progress callback's, KeyboardInterrupt) is kept.
    PythonException,
};

// A Python API call failed and its exception is pending. The InternalError
// policy prints that exception and fails with "Python API call failed"; the
// PythonException policy lets it through.
// Thrown by the modules, caught in the core: its type information lives in
// the core, as InternalFailure's does.
class [[gnu::visibility("default")]] PythonErrorPending : public InternalFailure {
public:
    explicit PythonErrorPending(std::source_location where = std::source_location::current())
        : InternalFailure("Python API call failed", where) {}
    ~PythonErrorPending() override;
};

// Sets InternalError(message) as the current Python exception.
void raise_internal_error(const std::string& message);

// For a Python API call the computation cannot do without: throws
// PythonErrorPending.
[[noreturn]] void python_api_failed();

// The result of a handler: a new reference, or null with a Python exception
// set (a bad call). Failures after that travel as C++ exceptions.
using Handler = PyObject* (*)(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

// Called only inside a catch block: reports the exception being handled by
// `policy` (see above), on the calling thread, with the interpreter lock held.
void raise_for_current_exception(FailurePolicy policy) noexcept;

// Runs a handler; any C++ exception escaping it is reported by `policy`. A
// forced unwind (the thread is being ended) is never caught: it goes on.
PyObject* run_handler(FailurePolicy policy, Handler handler, PyObject* const* args,
                      Py_ssize_t nargs, PyObject* kwnames);

// The METH_FASTCALL | METH_KEYWORDS entry point around one handler.
template <Handler handler, FailurePolicy policy = FailurePolicy::InternalError>
PyObject* call_wrapper(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
    return run_handler(policy, handler, args, nargs, kwnames);
}

}  // namespace vexlume
