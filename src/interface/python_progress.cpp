/*
 * Carries out the progress adapter: each report takes the interpreter lock back, checks for
 * signals, and, when a callback is set and a report is due, calls it as progress(done, total)
 * inside the exclusive section, then rechecks the held inputs through inputs_unchanged.
 */
#include "interface/python_progress.hpp"

#include <chrono>

#include "interface/call.hpp"

namespace vexlume {

namespace {

// The progress callback is called about ten times a second; signals are
// looked at every time the computation reports.
constexpr std::chrono::milliseconds report_interval{100};

}  // namespace

bool accept_progress_callback(PyObject* callback) {
    if (callback != Py_None && PyCallable_Check(callback) == 0) {
        PyErr_SetString(PyExc_TypeError, "progress must be callable or None");
        return false;
    }
    return true;
}

PythonProgress::PythonProgress(UnlockedInterpreter& unlocked, PyObject* callback,
                               std::size_t total, std::function<void()> inputs_unchanged)
    : unlocked_(unlocked),
      callback_(callback),
      total_(total),
      inputs_unchanged_(std::move(inputs_unchanged)),
      reports_(report_interval) {}

void PythonProgress::operator()(std::size_t done, ExclusiveSection& exclusive) {
    unlocked_.with_lock([&] {
        if (PyErr_CheckSignals() != 0) throw PythonErrorPending();
        const Throttle::Clock::time_point now = Throttle::Clock::now();
        // The last report (done equal to total) skips the throttle, so with total 1000 the call
        // for 1000 is made even 10 ms after the one before; signals were already checked above
        // whether or not this returns.
        if (callback_ == Py_None || (done < total_ && !reports_.due(now))) return;
        reports_.restart(now);
        exclusive.run([&] {
            PyRef result = PyRef::steal(PyObject_CallFunction(
                callback_, "nn", static_cast<Py_ssize_t>(done), static_cast<Py_ssize_t>(total_)));
            if (!result) throw PythonErrorPending();
            inputs_unchanged_();
        });
    });
}

}  // namespace vexlume
