// The unwinding of a thread that is being ended.
//
// pthread_exit and pthread_cancel end a thread by unwinding its stack (CPython
// ends a daemon thread that way when it asks a finishing interpreter for its
// lock). A catch (...) receives that unwind too and must rethrow it: swallowed,
// it aborts the process. libstdc++ names it abi::__forced_unwind; libc++abi
// gives it no type at all. In both it is a foreign exception, which
// std::current_exception() cannot hold, so inside a catch (...) an empty
// current exception is that unwind (no other foreign exception reaches this
// code). One test for both C++ runtimes.
#pragma once

#include <exception>

namespace vexlume {

// Call only inside a catch (...) handler.
inline bool thread_being_ended() noexcept { return !std::current_exception(); }

}  // namespace vexlume
