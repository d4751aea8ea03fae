// The one progress adapter of vexlume._native: a computation that runs with
// the interpreter lock released reports its progress (a ProgressFunction) to
// Python through it.
//
// Every report takes the lock back briefly to look for signals, so Ctrl-C
// (or an exception a signal handler raises) ends the call at the next report.
// The progress callable, when there is one, is called as progress(done,
// total) about ten times a second and always for the last report, inside the
// exclusive section: Python code may give an input new memory, so no worker
// reads while it runs, and an input it changed ends the call.
#pragma once

#include "interface/py_ref.hpp"

#include <cstddef>
#include <functional>
#include <utility>

#include "interface/interpreter_lock.hpp"
#include "runtime/progress.hpp"
#include "runtime/throttle.hpp"

namespace vexlume {

// True for None or a callable; otherwise false with the bad-call TypeError
// set ("progress must be callable or None").
bool accept_progress_callback(PyObject* callback);

class PythonProgress {
public:
    // `callback` is a callable or None; `inputs_unchanged` fails when Python
    // code changed an input the computation reads.
    PythonProgress(UnlockedInterpreter& unlocked, PyObject* callback, std::size_t total,
                   std::function<void()> inputs_unchanged);

    void operator()(std::size_t done, ExclusiveSection& exclusive);

private:
    UnlockedInterpreter& unlocked_;
    PyObject* callback_;
    std::size_t total_;
    std::function<void()> inputs_unchanged_;
    Throttle reports_;
};

// Runs compute(progress) with the interpreter lock released, where progress
// is the ProgressFunction to hand the computation, reporting `total` units to
// `callback` and checking every held input after each call of it.
template <class Compute, class... HeldInputs>
void run_reporting_progress(PyObject* callback, std::size_t total, Compute&& compute,
                            const HeldInputs&... inputs) {
    UnlockedInterpreter::run([&](UnlockedInterpreter& unlocked) {
        PythonProgress progress(unlocked, callback, total,
                                [&inputs...] { (inputs.check_still_viewed(), ...); });
        compute(ProgressFunction(std::ref(progress)));
    });
}

}  // namespace vexlume
