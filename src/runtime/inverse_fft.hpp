// FFTW's unnormalised inverse (backward) transform, wrapped so that plans and
// buffers are released on every path.
//
// A plan is out of place and made with FFTW_ESTIMATE, which never times
// anything: the plan follows from the problem and the planner's wisdom alone.
// Before the process's first plan, FFTW's planner gets the wisdom shipped in
// fftw_wisdom.inc (made once by tools/make_fftw_wisdom.cpp, patient or
// measured plans of 2^10 .. 2^20 points, the lengths where an estimated plan
// is 1.2 to 2 times slower), so estimated plans of those lengths are the
// shipped plans and every other length is estimated as before. Either way every
// process on one machine makes the same plan for a length from its first call
// on, whatever it planned earlier, and seeded results come out the same bits
// (a plan measured in the process would pick by timing and differ between
// processes). An FFTW whose solvers differ from the one the wisdom was made
// with (another version or SIMD options, a processor without AVX, or threaded
// solvers another library registered with fftw_init_threads before our first
// plan) refuses it as a whole, and then every length is estimated: still the
// same plan in every process, only slower for the long lengths.
//
// FFTW's planner is not thread-safe in itself, so every plan is made and
// destroyed, and the wisdom imported, under our planning lock, and other
// libraries in the process that plan with FFTW are kept apart by FFTW's own
// planner lock (fftw_make_planner_thread_safe), installed under ours before
// our first plan. That lock does not cover wisdom: the import, once, before
// our first plan, is kept apart from our own plans only. Our lock is held
// only while the planner is prepared or one plan is made or destroyed, and a
// fork waits for it (pthread_atfork), so a child never inherits it, or FFTW's
// lock through us, locked; the child keeps the imported wisdom. Executing a
// shared plan is safe from many threads at once, as long as every thread
// brings its own buffers with the alignment the plan was made for, which is
// why every transformed buffer comes from fftw_malloc (the shipped wisdom was
// planned on such buffers too).
#pragma once

#include <fftw3.h>
#include <pthread.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/view.hpp"

namespace vexlume {

static_assert(sizeof(fftw_complex) == sizeof(Complex));

// The lock every plan is made and destroyed under; the first lock prepares
// FFTW's planner (its own lock, the shipped wisdom) and installs the fork
// handlers.
class PlanningLock {
public:
    PlanningLock() : lock_(mutex()) {
        static bool prepared = false;  // read and written under the lock
        if (!prepared) {
            prepare();
            prepared = true;
        }
    }

    // Whether FFTW accepted the shipped wisdom.
    bool wisdom_accepted() const { return wisdom_accepted_; }

private:
    static void prepare();
    static std::mutex& mutex() {
        static std::mutex planning;
        return planning;
    }
    static bool wisdom_accepted_;  // written once under the lock, before any plan
    std::lock_guard<std::mutex> lock_;
};

// A contiguous run of complex values from fftw_malloc.
class FftwBuffer {
public:
    explicit FftwBuffer(std::size_t size) : size_(size) {
        if (size > SIZE_MAX / sizeof(fftw_complex)) {
            fail("out of memory: a buffer of " + std::to_string(size) +
                 " complex values exceeds the address space");
        }
        const std::size_t bytes = size * sizeof(fftw_complex);
        // fftw_malloc(0) may return null; ask for one element so null means failure.
        data_ = static_cast<Complex*>(fftw_malloc(bytes == 0 ? sizeof(fftw_complex) : bytes));
        if (data_ == nullptr) fail("out of memory: could not allocate " + std::to_string(bytes) + " bytes");
    }
    FftwBuffer(FftwBuffer&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    FftwBuffer& operator=(FftwBuffer&&) = delete;
    FftwBuffer(const FftwBuffer&) = delete;
    FftwBuffer& operator=(const FftwBuffer&) = delete;
    ~FftwBuffer() { fftw_free(data_); }

    Complex* data() { return data_; }
    const Complex* data() const { return data_; }
    std::size_t size() const { return size_; }
    Complex& operator[](std::size_t i) { return data_[i]; }
    View1<Complex> view() const { return View1<Complex>{data_, size_, 1}; }

private:
    Complex* data_;
    std::size_t size_;
};

// One out-of-place plan for the inverse transform of a given length:
// X_k = sum_u x_u exp(+2 pi i u k / n), no normalisation, no shift. With
// `rows` > 1 one call transforms that many consecutive rows of `length`
// values, which saves FFTW's per-call work on short rows; a row's result does
// not depend on the rows beside it (checked in tests/native).
class InverseFft {
public:
    explicit InverseFft(std::size_t length, std::size_t rows = 1) : length_(length), rows_(rows) {
        // An empty transform has nothing to do; FFTW is not asked for it.
        if (length == 0 || rows == 0) return;
        if (length > static_cast<std::size_t>(INT_MAX) ||
            rows > static_cast<std::size_t>(INT_MAX) / length) {
            fail("the transform length " + std::to_string(length) + " exceeds what FFTW can plan");
        }
        FftwBuffer input(length * rows);
        FftwBuffer output(length * rows);
        const PlanningLock planning;
        if (rows == 1) {
            plan_ = fftw_plan_dft_1d(static_cast<int>(length), as_fftw(input.data()),
                                     as_fftw(output.data()), FFTW_BACKWARD, FFTW_ESTIMATE);
        } else {
            const int n = static_cast<int>(length);
            plan_ = fftw_plan_many_dft(1, &n, static_cast<int>(rows), as_fftw(input.data()), nullptr,
                                       1, n, as_fftw(output.data()), nullptr, 1, n,
                                       FFTW_BACKWARD, FFTW_ESTIMATE);
        }
        if (plan_ == nullptr) {
            fail("FFTW could not plan an inverse transform of length " + std::to_string(length));
        }
    }
    InverseFft(const InverseFft&) = delete;
    InverseFft& operator=(const InverseFft&) = delete;
    ~InverseFft() {
        if (plan_ != nullptr) {
            const PlanningLock planning;
            fftw_destroy_plan(plan_);
        }
    }

    std::size_t length() const { return length_; }
    std::size_t rows() const { return rows_; }

    // Transforms `input` into `output` (distinct buffers of the plan's
    // length times rows); safe to call from several threads at once on
    // different buffers. The input is left as it was.
    void execute(const FftwBuffer& input, FftwBuffer& output) const {
        check(input.size() == length_ * rows_ && output.size() == length_ * rows_,
              "buffer sizes == transform length");
        if (plan_ == nullptr) return;
        // Out of place, FFTW's backward complex transforms keep their input.
        fftw_execute_dft(plan_, as_fftw(const_cast<Complex*>(input.data())),
                         as_fftw(output.data()));
    }

    // Bytes a plan of `length` may hold beyond its own buffers, for memory
    // estimates: planning buffers and FFTW's tables.
    static std::uint64_t planning_bytes(std::size_t length) {
        return static_cast<std::uint64_t>(length) * 4 * sizeof(fftw_complex);
    }

    // Whether this process's FFTW took the wisdom shipped with vexlume, so
    // that plans of 2^10 .. 2^20 points follow it (false on an FFTW with
    // other solvers); prepares the planner if nothing was planned yet.
    static bool shipped_wisdom_accepted() {
        const PlanningLock planning;
        return planning.wisdom_accepted();
    }
    // FFTW's version string (fftw_version) of the build the wisdom was made with.
    static const char* shipped_wisdom_fftw_version();

private:
    static fftw_complex* as_fftw(Complex* data) { return reinterpret_cast<fftw_complex*>(data); }

    std::size_t length_;
    std::size_t rows_;
    fftw_plan plan_ = nullptr;
};

}  // namespace vexlume
