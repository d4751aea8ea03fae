// How a computation reports its progress: the units done (realisations,
// rows), told on the calling thread while its job runs and once at the end.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>

#include "runtime/worker_pool.hpp"

namespace vexlume {

// Called on the calling thread with the units done so far, about every poll
// interval while a job runs and once with the total at the end. Code that
// may change the computation's inputs runs inside exclusive.run(...), while
// no worker reads them. It may throw to stop the computation: the workers
// stop after their current item and the exception reaches the caller.
using ProgressFunction = std::function<void(std::size_t done, ExclusiveSection& exclusive)>;

// Counts the units a job's threads finish and tells a ProgressFunction (when
// there is one): from the job's poll while it runs, and the total once no
// other thread computes.
class ProgressCounter {
public:
    explicit ProgressCounter(const ProgressFunction& report) : report_(report) {}
    ProgressCounter(const ProgressCounter&) = delete;
    ProgressCounter& operator=(const ProgressCounter&) = delete;

    // From any thread of the job, as units finish.
    void add(std::size_t units) { done_.fetch_add(units, std::memory_order_relaxed); }

    // Makes the job run with `options` report the count from its poll.
    void report_while_running(RunOptions& options);

    // The last report, of `total` units, on the calling thread after the job.
    void finish(std::size_t total);

private:
    const ProgressFunction& report_;
    std::atomic<std::size_t> done_{0};
};

}  // namespace vexlume
