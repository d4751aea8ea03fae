#include "noise/rng.hpp"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "core/error.hpp"
#include "noise/simd.hpp"
#include "noise/gaussian.hpp"

namespace vexlume {

namespace {

// strerror_r comes in a GNU flavour (returns the text) and an XSI flavour
// (fills the buffer); these overloads accept whichever the C library has.
[[maybe_unused]] std::string error_text(int result, const char* buffer) {
    return result == 0 ? std::string(buffer) : std::string("unknown error");
}
[[maybe_unused]] std::string error_text(const char* result, const char*) {
    return std::string(result);
}

std::string describe_errno(int error) {
    char buffer[256] = {};
    return error_text(strerror_r(error, buffer, sizeof buffer), buffer);
}

[[noreturn]] void seeding_failed(int error) {
    fail("seeding from the operating system failed: " + describe_errno(error));
}

// Fills `bytes` from the kernel's random device file. Returns 0 or an errno.
int read_random_device(unsigned char* bytes, std::size_t count) {
    int fd;
    do {
        fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return errno;
    std::size_t filled = 0;
    int error = 0;
    while (filled < count) {
        const ssize_t got = ::read(fd, bytes + filled, count - filled);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            error = got < 0 ? errno : EIO;  // end of file on a random device is broken
            break;
        }
    }
    ::close(fd);
    return error;
}

// Fills `bytes` with entropy: getrandom, or the device file on kernels that
// lack the system call. Fails with the seeding error.
void entropy_bytes(unsigned char* bytes, std::size_t count) {
    std::size_t filled = 0;
    while (filled < count) {
        const ssize_t got = ::getrandom(bytes + filled, count - filled, 0);
        if (got > 0) {
            filled += static_cast<std::size_t>(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else if (got < 0 && errno == ENOSYS) {
            const int error = read_random_device(bytes, count);
            if (error != 0) seeding_failed(error);
            return;
        } else {
            seeding_failed(got < 0 ? errno : EIO);
        }
    }
}

}  // namespace

NoiseRng::NoiseRng(const std::uint32_t key[8]) {
    for (int i = 0; i < 8; ++i) key_[i] = key[i];
}

void seed_key(std::uint64_t seed, std::uint32_t key[8]) {
    // One output per key word, each taken after its state step.
    std::uint64_t state = seed;
    for (int i = 0; i < 8; ++i) {
        state = state * 6364136223846793005ULL + 11634580027462260723ULL;
        const auto xorshifted = static_cast<std::uint32_t>(((state >> 18) ^ state) >> 27);
        key[i] = std::rotr(xorshifted, static_cast<int>(state >> 59));
    }
}

void entropy_key(std::uint32_t key[8]) {
    unsigned char bytes[32];
    entropy_bytes(bytes, sizeof bytes);
    for (int i = 0; i < 8; ++i) {
        const unsigned char* b = bytes + 4 * i;
        key[i] = std::uint32_t{b[0]} | std::uint32_t{b[1]} << 8 | std::uint32_t{b[2]} << 16 |
                 std::uint32_t{b[3]} << 24;
    }
}

NoiseRng NoiseRng::with_seed(std::uint64_t seed) {
    std::uint32_t key[8];
    seed_key(seed, key);
    return NoiseRng(key);
}

NoiseRng NoiseRng::from_entropy() {
    std::uint32_t key[8];
    entropy_key(key);
    return NoiseRng(key);
}

void NoiseRng::refill() {
    chacha12_blocks(key_, 0, counter_, blocks_per_refill, buffer_);
    counter_ += blocks_per_refill;
    position_ = 0;
}

std::uint64_t NoiseRng::draw64() {
    // Draws always take two words, so a draw never straddles a refill.
    if (position_ >= buffer_words) refill();
    const std::uint64_t low = buffer_[position_];
    const std::uint64_t high = buffer_[position_ + 1];
    position_ += 2;
    return high << 32 | low;
}

double NoiseRng::uniform() {
    return static_cast<double>(draw64() >> 11) * 0x1.0p-53;
}

double NoiseRng::phase() {
    return uniform() * 6.283185307179586;
}

void NoiseRng::phases(double* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) out[i] = phase();
}

double NoiseRng::normal_deviate() { return ziggurat_normal(*this); }

}  // namespace vexlume
