// The memory a call may use: the smallest headroom of the known limits.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/memory.hpp"
#include "harness.hpp"

using namespace vexlume;

NATIVE_TEST(available_memory_is_the_smallest_headroom) {
    constexpr std::uint64_t gib = 1ULL << 30;
    struct Case {
        MemorySources sources;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{std::nullopt, std::nullopt, 20 * gib, std::nullopt, std::nullopt}, 20 * gib},
        // a cgroup limit counts what the group already uses
        {{8 * gib, 3 * gib, 20 * gib, std::nullopt, std::nullopt}, 5 * gib},
        {{8 * gib, 9 * gib, 20 * gib, std::nullopt, std::nullopt}, 0},
        // an address-space limit counts what the process has mapped
        {{std::nullopt, std::nullopt, 20 * gib, 4 * gib, 1 * gib}, 3 * gib},
        {{64 * gib, 1 * gib, 2 * gib, 16 * gib, 1 * gib}, 2 * gib},
    };
    for (const Case& c : cases) EXPECT(available_memory(c.sources) == c.expected);
    // This machine knows at least its available memory.
    EXPECT(available_memory(read_memory_sources()).has_value());
}

NATIVE_TEST(size_estimates_saturate_instead_of_wrapping) {
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    EXPECT(saturating_mul(1ULL << 40, 1ULL << 30) == most);
    EXPECT(saturating_mul(0, most) == 0);
    EXPECT(saturating_add({most - 1, 1}) == most);
    EXPECT(saturating_add({most, 5, 7}) == most);
    EXPECT(saturating_add({2, 3}) == 5);
}

NATIVE_TEST(bytes_are_formatted_in_binary_units) {
    EXPECT(format_bytes(100) == "100 bytes");
    EXPECT(format_bytes(1536) == "1.50 kiB");
    EXPECT(format_bytes(24ULL << 30) == "24.0 GiB");
    EXPECT(format_bytes(std::numeric_limits<std::uint64_t>::max()) == "16.0 EiB");
    EXPECT(native_tests::failure_message([] { require_memory(std::numeric_limits<std::uint64_t>::max(), "a test"); })
               .rfind("not enough memory: a test needs about 16.0 EiB, but only ", 0) == 0);
}
