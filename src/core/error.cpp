#include "core/error.hpp"

#include <cstring>
#include <utility>

namespace vexlume {

namespace {

// The path from the project's src/ folder on, so diagnostics do not depend on
// where the project was built.
const char* project_path(const char* file) {
    const char* found = std::strstr(file, "/src/");
    return found != nullptr ? found + 1 : file;
}

}  // namespace

InternalFailure::InternalFailure(std::string message, std::source_location where)
    : message_(std::move(message)), file_(project_path(where.file_name())), line_(where.line()) {}

InternalFailure::~InternalFailure() = default;

void fail(std::string message, std::source_location where) {
    throw InternalFailure(std::move(message), where);
}

}  // namespace vexlume
