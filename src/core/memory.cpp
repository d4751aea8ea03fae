/*
 * Estimates how much memory this process can still get and refuses requests that would exceed it.
 * read_memory_sources gathers figures from the cgroup's limit and usage files, /proc/meminfo, and
 * the address-space rlimit with /proc/self/status, leaving each one absent when it is unreadable
 * or unlimited. available_memory takes the smallest headroom among the known figures.
 * require_memory reads the sources afresh on every call and fails with both figures formatted by
 * format_bytes. The saturating helpers make oversized estimates clamp to the largest value instead
 * of wrapping.
 */
#include "core/memory.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "core/error.hpp"

namespace vexlume {

namespace {

// The value both saturating helpers clamp to, so an overflowing estimate exceeds any real
// headroom.
constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

// Cgroup files say "max" (v2) or a number near 2^63 (v1) for no limit.
std::optional<std::uint64_t> read_limit_file(const std::string& path) {
    std::ifstream file(path);
    std::string text;
    // Only the first whitespace-separated token is read; a missing or empty file also counts as no
    // limit.
    if (!(file >> text) || text == "max") return std::nullopt;
    try {
        std::size_t used = 0;
        const unsigned long long value = std::stoull(text, &used);
        // Trailing characters reject the text, and values from 2^60 up count as unlimited, which
        // covers the v1 figure near 2^63.
        if (used != text.size() || value >= (1ULL << 60)) return std::nullopt;
        return value;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// The value of a "Name:   123 kB" line of a /proc file, in bytes.
std::optional<std::uint64_t> read_kib_field(const char* path, const std::string& name) {
    std::ifstream file(path);
    std::string line;
    while (std::getline(file, line)) {
        // The colon is required, so a name that is merely a prefix of a longer field name does not
        // match.
        if (line.compare(0, name.size() + 1, name + ":") != 0) continue;
        std::istringstream fields(line.substr(name.size() + 1));
        std::uint64_t kib = 0;
        // A matching line whose number fails to parse is skipped and the search goes on.
        if (fields >> kib) return kib * 1024;
    }
    return std::nullopt;
}

// The cgroup of this process's memory controller, relative to its mount:
// v2 ("0::/path") or v1 ("N:memory:/path").
struct CgroupPaths {
    std::string v2;
    std::string v1;
};

CgroupPaths own_cgroups() {
    CgroupPaths paths;
    std::ifstream file("/proc/self/cgroup");
    std::string line;
    while (std::getline(file, line)) {
        const auto first = line.find(':');
        const auto second = line.find(':', first + 1);
        // A line without two colons is ignored.
        if (first == std::string::npos || second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const std::string path = line.substr(second + 1);
        // A v2 line has an empty controller list, e.g. "0::/user.slice" sets v2 to "/user.slice";
        // "4:memory,cpu:/x" sets v1 to "/x".
        if (controllers.empty()) paths.v2 = path;
        std::istringstream list(controllers);
        std::string controller;
        while (std::getline(list, controller, ',')) {
            if (controller == "memory") paths.v1 = path;
        }
    }
    return paths;
}

// The first limit found, with the usage file beside it. Inside a container
// the cgroup path names the host's hierarchy while the mount shows only our
// own group, so the mount's root is tried as well.
void read_cgroup(MemorySources& sources) {
    const CgroupPaths paths = own_cgroups();
    struct Candidate {
        std::string directory;
        const char* limit;
        const char* usage;
    };
    // Tried in order: v2 at our own path, then the v2 root, then v1 likewise; the usage file
    // beside the first limit may be absent.
    const Candidate candidates[] = {
        {"/sys/fs/cgroup" + paths.v2, "memory.max", "memory.current"},
        {"/sys/fs/cgroup", "memory.max", "memory.current"},
        {"/sys/fs/cgroup/memory" + paths.v1, "memory.limit_in_bytes", "memory.usage_in_bytes"},
        {"/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"},
    };
    for (const Candidate& candidate : candidates) {
        if (const auto limit = read_limit_file(candidate.directory + "/" + candidate.limit)) {
            sources.cgroup_limit = limit;
            sources.cgroup_usage = read_limit_file(candidate.directory + "/" + candidate.usage);
            return;
        }
    }
}

}  // namespace

std::uint64_t saturating_add(std::initializer_list<std::uint64_t> terms) {
    std::uint64_t sum = 0;
    for (const std::uint64_t term : terms) {
        // Compared before adding, so the sum never wraps: {max - 1, 2} returns max.
        if (term > unlimited - sum) return unlimited;
        sum += term;
    }
    return sum;
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
    // With a nonzero a, b > max / a holds exactly when a * b would overflow; a == 0 gives 0.
    if (a != 0 && b > unlimited / a) return unlimited;
    return a * b;
}

MemorySources read_memory_sources() {
    MemorySources sources;
    read_cgroup(sources);
    const auto available = read_kib_field("/proc/meminfo", "MemAvailable");
    if (available) {
        // A missing SwapFree adds nothing; without MemAvailable, meminfo contributes no figure at
        // all.
        sources.mem_available =
            saturating_add({*available, read_kib_field("/proc/meminfo", "SwapFree").value_or(0)});
    }
    rlimit limit{};
    if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
        sources.address_limit = static_cast<std::uint64_t>(limit.rlim_cur);
        sources.address_in_use = read_kib_field("/proc/self/status", "VmSize");
    }
    return sources;
}

std::optional<std::uint64_t> available_memory(const MemorySources& sources) {
    std::optional<std::uint64_t> result;
    const auto consider = [&result](std::uint64_t headroom) {
        result = result ? std::min(*result, headroom) : headroom;
    };
    if (sources.cgroup_limit) {
        const std::uint64_t used = sources.cgroup_usage.value_or(0);
        // Usage at or above the limit gives zero headroom rather than a wrapped value.
        consider(*sources.cgroup_limit > used ? *sources.cgroup_limit - used : 0);
    }
    if (sources.mem_available) consider(*sources.mem_available);
    if (sources.address_limit) {
        const std::uint64_t used = sources.address_in_use.value_or(0);
        consider(*sources.address_limit > used ? *sources.address_limit - used : 0);
    }
    return result;
}

std::string format_bytes(std::uint64_t bytes) {
    static const char* const units[] = {"kiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    // 1023 gives "1023 bytes"; 1536 gives 1.5 kiB, printed as "1.50 kiB".
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    // The loop stops at EiB, the last unit, even for larger values.
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.*f %s", value < 10.0 ? 2 : 1, value, units[unit]);
    return text;
}

void require_memory(std::uint64_t bytes, const std::string& what) {
    const std::optional<std::uint64_t> available = available_memory(read_memory_sources());
    // When no source is known, the request is never refused.
    if (available && bytes > *available) {
        fail("not enough memory: " + what + " needs about " + format_bytes(bytes) +
             ", but only " + format_bytes(*available) + " are available to this process");
    }
}

}  // namespace vexlume
