#include "core/buffer.hpp"

#include <cstdint>
#include <string>

#include <sys/mman.h>

namespace vexlume {

namespace {

constexpr std::size_t huge_page_bytes = std::size_t{2} << 20;
constexpr std::size_t huge_page_threshold = std::size_t{4} << 20;

}  // namespace

void* allocate_bytes(std::size_t count, std::size_t element_size) {
    if (element_size != 0 && count > SIZE_MAX / element_size) {
        fail("out of memory: a buffer of " + std::to_string(count) + " elements of " +
             std::to_string(element_size) + " bytes exceeds the address space");
    }
    std::size_t bytes = count * element_size;
    void* memory = nullptr;
    // Large buffers (results the size of the grid or the ensemble) are filled
    // once, right after they are made: on huge pages that costs one page
    // fault per 2 MiB instead of one per 4 kiB.
    const bool large = bytes >= huge_page_threshold;
    // posix_memalign accepts zero bytes; ask for one so a valid pointer comes back.
    if (posix_memalign(&memory, large ? huge_page_bytes : buffer_alignment, bytes == 0 ? 1 : bytes) != 0) {
        fail("out of memory: could not allocate " + std::to_string(bytes) + " bytes");
    }
    if (large) madvise(memory, bytes - bytes % huge_page_bytes, MADV_HUGEPAGE);  // a hint only
    return memory;
}

}  // namespace vexlume
