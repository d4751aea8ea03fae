/*
 * Registers, once, an atexit callback that sets a process-wide flag when the interpreter begins
 * finishing; interpreter_finishing reads that flag, including from threads that have released the
 * lock.
 */
#include "interface/interpreter_lock.hpp"

#include <atomic>

namespace vexlume {

namespace {

// Atomic because it is read by threads running without the interpreter lock.
std::atomic<bool> finishing{false};

PyObject* mark_finishing(PyObject* /*self*/, PyObject* /*unused*/) {
    finishing.store(true);
    Py_RETURN_NONE;
}

PyMethodDef mark_finishing_definition = {
    "_vexlume_interpreter_finishing", mark_finishing, METH_NOARGS,
    "Tells vexlume's native code that the interpreter is finishing."};

// Read and written with the interpreter lock held.
bool watching = false;

}  // namespace

bool watch_interpreter_exit() {
    if (watching) return true;
    PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
    if (!atexit) return false;
    PyRef handler = PyRef::steal(PyCFunction_NewEx(&mark_finishing_definition, nullptr, nullptr));
    if (!handler) return false;
    PyRef registered =
        PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", handler.get()));
    if (!registered) return false;
    // Set only after registration succeeds, so a failed attempt is retried on the next call.
    watching = true;
    return true;
}

bool interpreter_finishing() { return finishing.load(); }

}  // namespace vexlume
