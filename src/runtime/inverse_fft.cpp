// The once-only preparation of FFTW's planner, with the wisdom shipped for
// the long transforms.

#include "runtime/inverse_fft.hpp"

namespace vexlume {

namespace {
#include "runtime/fftw_wisdom.inc"
}  // namespace

bool PlanningLock::wisdom_accepted_ = false;

// Under the lock, once, before the process's first plan, so that every plan
// of ours sees the same wisdom, whatever the process planned first.
void PlanningLock::prepare() {
    fftw_make_planner_thread_safe();
    // FFTW checks the wisdom's solver list against its own and, on a
    // mismatch, keeps its wisdom as it was and returns 0.
    wisdom_accepted_ = fftw_import_wisdom_from_string(fftw_wisdom) != 0;
    pthread_atfork([] { mutex().lock(); }, [] { mutex().unlock(); }, [] { mutex().unlock(); });
}

const char* InverseFft::shipped_wisdom_fftw_version() { return fftw_wisdom_version; }

}  // namespace vexlume
