// The process-wide pool of worker threads behind the ensemble reductions.
//
// A job is a range of independent items. Items are claimed dynamically
// (guided self-scheduling: large parts first, down to single items), so
// threads that finish early take over what is left when items differ in
// cost. Several jobs run at once: a free worker joins the open job with the
// fewest threads in it, and a job never has more threads in it than its cap,
// so concurrent callers share the workers instead of queueing behind each
// other.
//
// The caller of a job either only waits (RunOptions::caller_takes_part
// false) or computes alongside the workers, claiming one item at a time so
// that it can poll between items; a job capped at one thread then runs
// entirely on the caller and never touches the pool. The first failure of
// any thread stops the job (see Job::stop) and is rethrown on the caller
// once every thread has left it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace vexlume {

// A non-owning reference to a callable taking a half-open range of items.
// The referenced callable must outlive every call made through it; binding
// only to lvalues keeps temporaries from being referenced by accident.
class RangeFunction {
public:
    template <class Callable>
        requires(!std::is_same_v<std::remove_cvref_t<Callable>, RangeFunction>)
    RangeFunction(Callable& callable)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_(&invoke<Callable>) {}

    void operator()(std::size_t begin, std::size_t end) const { call_(object_, begin, end); }

private:
    template <class Callable>
    static void invoke(void* object, std::size_t begin, std::size_t end) {
        (*static_cast<Callable*>(object))(begin, end);
    }

    void* object_;
    void (*call_)(void*, std::size_t, std::size_t);
};

class WorkerPool;

// Handed to the poll: runs code while no other thread of the job is inside
// an item, for code (Python's) that may change or free what the items read.
class ExclusiveSection {
public:
    virtual void run(const std::function<void()>& body) = 0;

protected:
    ~ExclusiveSection() = default;
};

// How one job runs: on how many threads, and what the caller does meanwhile.
struct RunOptions {
    // At most this many threads compute the job, the caller included when it
    // takes part; 0 means as many as the pool has workers.
    std::size_t max_workers = 0;
    // The caller computes too (claiming one item at a time) instead of only
    // waiting.
    bool caller_takes_part = false;
    // Called on the calling thread about every poll_interval while the job
    // runs: between items when the caller takes part, else while it waits.
    // If it throws, the job stops (no further items are started) and the
    // exception is rethrown once every thread has left the job.
    std::function<void(ExclusiveSection&)> poll;
    std::chrono::milliseconds poll_interval{50};
};

class WorkerPool {
public:
    // Starts `workers` threads (at least one). Fails if a thread cannot start.
    explicit WorkerPool(std::size_t workers);
    // Stops and joins the workers. Never called for the process-wide pool.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    std::size_t size() const { return threads_.size(); }

    // Calls body on disjoint ranges covering [0, count) exactly once each and
    // returns when all are done. After a failure no further ranges are
    // handed out; the first failure is rethrown here once every thread has
    // left the job, on every way out of run, a forced unwind of the calling
    // thread included. A call made from one of this pool's own workers runs
    // serially on that worker.
    void run(std::size_t count, RangeFunction body, const RunOptions& options = {});

    // The number of threads a job capped at `max_workers` (0: none) computes
    // on at most: the caller, when it takes part, counts as one of them.
    std::size_t threads_for(std::size_t max_workers) const;
    static std::size_t threads_for(std::size_t max_workers, std::size_t pool_size);

    // For the body of a job, between items: false once the job has been
    // stopped (by a failure of any of its threads or of the poll). On the
    // caller of a job that takes part, it first runs the poll when it is
    // due, so a poll that throws ends the body through here; on the other
    // threads it waits while the caller is in an exclusive section. Outside
    // a job it returns true.
    static bool checkpoint();

    // A job capped at one thread whose caller takes part: the whole range in
    // one call of `body` on the calling thread, polling through checkpoint().
    static void run_alone(std::size_t count, RangeFunction body, const RunOptions& options);

    struct Job;

private:
    class Pause;
    void work();
    Job* open_job();
    void execute(Job& job);
    void enter_item(Job& job);
    void leave_item(Job& job);

    std::vector<std::thread> threads_;
    // Guards jobs_, each job's thread count, stopping_; held only briefly.
    std::mutex state_;
    std::condition_variable wake_;  // workers wait here for an open job or for stop
    std::condition_variable left_;  // callers wait here for threads to leave their job or item
    std::condition_variable resumed_;  // threads wait here while their job is paused
    std::vector<Job*> jobs_;
    bool stopping_ = false;
};

// Within this scope a job that would have to wait for a pool already running
// another job runs its whole range on the calling thread instead. For callers
// that hold a lock the other job's caller may need before it lets go (the
// interpreter lock, which the package's poll takes while its workers pause):
// waiting would deadlock. Items are independent, so the results are the
// same. Scopes nest.
class NeverWaitForPool {
public:
    NeverWaitForPool();
    ~NeverWaitForPool();
    NeverWaitForPool(const NeverWaitForPool&) = delete;
    NeverWaitForPool& operator=(const NeverWaitForPool&) = delete;

private:
    bool previous_;
};

// The largest number of workers VEXLUME_NUM_THREADS may ask for: 1024, or 16
// per processor this process may run on when that is more. A larger value is
// a mistake (or a number too large to start that many threads for).
std::size_t maximum_worker_count();

// The number a VEXLUME_NUM_THREADS value asks for: a positive decimal
// integer, nothing else, no more than `maximum`. Fails, naming the variable
// and the value (and the maximum when it is exceeded), otherwise.
std::size_t parse_worker_count(const char* text, std::size_t maximum);

// VEXLUME_NUM_THREADS when set, else the number of processors this process
// may run on.
std::size_t configured_worker_count();

// The pool shared by all calls, created at its first use. A process forked
// from one that used it gets a pool of its own at its first call: the
// parent's threads do not exist in the child.
WorkerPool& process_pool();

// Runs a job: on the calling thread alone when it is capped at one thread
// and the caller takes part (the pool is not even started), else on the
// process-wide pool.
void run_job(std::size_t count, RangeFunction body, const RunOptions& options);

// The size the process-wide pool has or will have, without starting it.
std::size_t process_pool_size();

}  // namespace vexlume
