// How much memory a call may use, and refusing calls that would not fit.
//
// A request that exceeds what the process can get would otherwise run into
// the kernel's out-of-memory killer, which ends the interpreter without a
// word. Calls estimate their peak working set first (results, example
// fields, per-worker scratch) and refuse with a message giving both figures.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>

namespace vexlume {

// Saturating arithmetic for size estimates: an estimate that overflows is
// simply "more than any machine has".
std::uint64_t saturating_add(std::initializer_list<std::uint64_t> terms);
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b);

// The sources the figure below is taken from, each absent when unknown or
// unlimited. Split out so that the rule can be checked without a machine.
struct MemorySources {
    std::optional<std::uint64_t> cgroup_limit;    // memory.max / memory.limit_in_bytes
    std::optional<std::uint64_t> cgroup_usage;    // memory.current / memory.usage_in_bytes
    std::optional<std::uint64_t> mem_available;   // MemAvailable + SwapFree
    std::optional<std::uint64_t> address_limit;   // RLIMIT_AS
    std::optional<std::uint64_t> address_in_use;  // VmSize of this process
};

MemorySources read_memory_sources();

// Bytes the process can still get: the smallest headroom of the cgroup
// limit, the system's available memory plus free swap, and the address-space
// limit. Empty when nothing is known.
std::optional<std::uint64_t> available_memory(const MemorySources& sources);

// "1.50 GiB", "512.0 MiB", "12.0 kiB", "100 bytes"
std::string format_bytes(std::uint64_t bytes);

// Fails with "not enough memory: <what> needs about X, but only Y are
// available to this process" when `bytes` exceeds the available memory.
void require_memory(std::uint64_t bytes, const std::string& what);

}  // namespace vexlume
