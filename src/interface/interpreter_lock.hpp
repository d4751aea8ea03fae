// Computing with the interpreter lock released, and taking it back safely.
//
// When the interpreter finishes while a daemon thread is inside a call,
// CPython ends that thread the moment it asks for the lock again, by a
// forced unwind of its stack. So the lock is never taken back in a
// destructor (an unwind cannot start there), a forced unwind is never
// swallowed, and once the interpreter is finishing a call stops asking for
// the lock until it returns.
#pragma once

#include "interface/py_ref.hpp"

#include "core/forced_unwind.hpp"

#include <exception>
#include <utility>

namespace vexlume {

// Registers, once per process, the atexit handler that marks the
// interpreter as finishing. Returns false with an exception set on failure.
bool watch_interpreter_exit();

// True once the interpreter has started to finish.
bool interpreter_finishing();

class UnlockedInterpreter {
public:
    // Runs body(unlocked) with the interpreter lock released and takes the
    // lock back afterwards, on success and on failure alike; the failure is
    // rethrown with the lock held.
    template <class Body>
    static void run(Body&& body) {
        UnlockedInterpreter unlocked(PyEval_SaveThread());
        std::exception_ptr failure;
        try {
            body(unlocked);
        } catch (...) {
            if (thread_being_ended()) {
                interpreter_lock_lost = true;
                throw;
            }
            failure = std::current_exception();
        }
        unlocked.take_back();
        if (failure) std::rethrow_exception(failure);
    }

    // From inside run: runs body with the lock held and releases it again.
    // Returns false without running body once the interpreter is finishing.
    template <class Body>
    bool with_lock(Body&& body) {
        if (interpreter_finishing()) return false;
        take_back();
        std::exception_ptr failure;
        try {
            body();
        } catch (...) {
            if (thread_being_ended()) {
                interpreter_lock_lost = true;
                throw;
            }
            failure = std::current_exception();
        }
        state_ = PyEval_SaveThread();
        if (failure) std::rethrow_exception(failure);
        return true;
    }

    UnlockedInterpreter(const UnlockedInterpreter&) = delete;
    UnlockedInterpreter& operator=(const UnlockedInterpreter&) = delete;

private:
    explicit UnlockedInterpreter(PyThreadState* state) : state_(state) {}

    void take_back() {
        // A finishing interpreter ends this thread in here (a forced unwind),
        // and then the lock is not ours.
        interpreter_lock_lost = true;
        PyEval_RestoreThread(std::exchange(state_, nullptr));
        interpreter_lock_lost = false;
    }

    PyThreadState* state_;
};

}  // namespace vexlume
