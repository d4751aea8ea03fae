// The one exception type of the native code.
//
// Everything after argument conversion reports failure by throwing
// InternalFailure, which carries the message and the source position. Nothing
// is printed where it is thrown: a failure may happen on several workers at
// once, or while a progress bar owns the terminal line. The Python call
// wrapper writes the one diagnostic of a failed call, on the calling thread
// after the computation has unwound, and raises the Python InternalError.
#pragma once

#include <exception>
#include <source_location>
#include <string>

namespace vexlume {

// The failure types are thrown in one shared object and caught in another (a
// module's callback fails inside the core's pool). Each has an out-of-line
// destructor, so that its type information exists once, in the core, and is
// visible to the modules: a C++ runtime that matches types by the address of
// that information (LLVM's libc++) catches them across the libraries too.
class [[gnu::visibility("default")]] InternalFailure : public std::exception {
public:
    InternalFailure(std::string message, std::source_location where);
    ~InternalFailure() override;

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const noexcept { return message_; }
    // The source file from the project's src/ folder on ("src/noise/...").
    const char* file() const noexcept { return file_; }
    unsigned line() const noexcept { return line_; }

private:
    std::string message_;
    const char* file_;
    unsigned line_;
};

// Throws InternalFailure(message, where).
[[noreturn]] void fail(std::string message,
                       std::source_location where = std::source_location::current());

// Fails with "assertion failed: <text>" unless `condition` holds.
inline void check(bool condition, const char* text,
                  std::source_location where = std::source_location::current()) {
    if (!condition) {
        fail(std::string("assertion failed: ") + text, where);
    }
}

}  // namespace vexlume
