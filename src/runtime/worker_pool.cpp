#include "runtime/worker_pool.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pthread.h>

#include "core/error.hpp"
#include "core/forced_unwind.hpp"
#include "runtime/throttle.hpp"

namespace vexlume {

namespace {

// The pool whose worker the current thread is, if any: a job submitted from
// inside a job of the same pool would wait for itself.
thread_local const WorkerPool* pool_of_this_thread = nullptr;
thread_local bool never_waits_for_pool = false;

// condition_variable::wait(lock, predicate) without a deadline. The untimed
// wait is a library function that libstdc++ 12 versioned anew
// (GLIBCXX_3.4.30), which the C++ runtimes of older systems lack; the timed
// one is compiled in from the header.
template <class Predicate>
void wait_untimed(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                  Predicate done) {
    while (!condition.wait_for(lock, std::chrono::hours(24), done)) {
    }
}

std::size_t processors_available() {
    // sched_getaffinity needs a set at least as large as the kernel's; grow
    // it for machines with more processors than a cpu_set_t holds.
    for (int processors = CPU_SETSIZE; processors <= (1 << 20); processors *= 2) {
        cpu_set_t* set = CPU_ALLOC(processors);
        if (set == nullptr) break;
        const std::size_t bytes = CPU_ALLOC_SIZE(processors);
        CPU_ZERO_S(bytes, set);
        const int result = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0) return count > 0 ? static_cast<std::size_t>(count) : 1;
        if (error != EINVAL) break;
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? hardware : 1;
}

}  // namespace

// One job. Lives on its caller's stack; run() returns (or unwinds) only
// after every thread has left it and it is off the pool's list.
struct WorkerPool::Job {
    Job(RangeFunction body, std::size_t count, std::size_t limit)
        : body(body), count(count), limit(limit) {}

    RangeFunction body;
    std::size_t count;
    std::size_t limit;        // threads at most, the caller included when it takes part
    std::size_t threads = 0;  // threads inside the job now; guarded by the pool's state_
    std::atomic<std::size_t> next{0};

    // The job's one cancel flag: the first failure or interrupt stops every
    // thread of the job through it. Set by the first thread whose range
    // throws, by the caller when its poll (which checks for Ctrl-C and
    // reports progress) throws, and when the caller's thread is unwound; the
    // thread that sets it first alone stores `failure`. Only the calling
    // thread polls, with no lock of the pool held (from checkpoint() between
    // its items, or while it waits for the workers); every thread reads the
    // flag before it claims a range and in checkpoint() between items. The
    // caller reads `failure` after the last thread has left the job (seen
    // under state_) and rethrows it on its own thread, out of run().
    std::atomic<bool> stop{false};
    std::exception_ptr failure;

    // The exclusive section: while `paused`, threads wait in checkpoint()
    // (or before their next range) and `in_item` counts those still inside
    // an item. Both are sequentially consistent: a thread either sees the
    // pause or is counted by the caller that set it.
    std::atomic<bool> paused{false};
    std::atomic<std::size_t> in_item{0};

    void record_failure() {
        if (!stop.exchange(true)) failure = std::current_exception();
    }
};

namespace {

// What the current thread does for the job it is in, for checkpoint().
struct Participation {
    WorkerPool::Job* job;
    WorkerPool* pool;
    const RunOptions* options;  // the caller's, when it polls between items
    Throttle poll;  // when the caller polls next
};

thread_local Participation* participation = nullptr;

// Installs a participation for the current scope; nested calls (a call from
// a progress callback on the caller's thread) restore the outer one.
class Participating {
public:
    explicit Participating(Participation& mine) : previous_(participation) { participation = &mine; }
    ~Participating() { participation = previous_; }
    Participating(const Participating&) = delete;
    Participating& operator=(const Participating&) = delete;

private:
    Participation* previous_;
};

}  // namespace

// The exclusive section of one job, run by its caller from the poll.
class WorkerPool::Pause final : public ExclusiveSection {
public:
    Pause(WorkerPool* pool, Job& job, bool caller_inside)
        : pool_(pool), job_(job), caller_inside_(caller_inside) {}

    void run(const std::function<void()>& body) override {
        if (pool_ == nullptr) {  // a job of the caller alone
            body();
            return;
        }
        job_.paused.store(true);
        if (caller_inside_) job_.in_item.fetch_sub(1);
        struct Resume {
            Pause& self;
            ~Resume() {
                {
                    std::lock_guard lock(self.pool_->state_);
                    self.job_.paused.store(false);
                }
                self.pool_->resumed_.notify_all();
                self.pool_->wake_.notify_all();
                if (self.caller_inside_) self.job_.in_item.fetch_add(1);
            }
        } resume{*this};
        {
            std::unique_lock lock(pool_->state_);
            wait_untimed(pool_->left_, lock, [&] { return job_.in_item.load() == 0; });
        }
        try {
            body();
        } catch (...) {
            // Stopped before the others resume: what the body failed on
            // (an input freed by Python code) must not be read again.
            job_.record_failure();
            throw;
        }
    }

private:
    WorkerPool* pool_;
    Job& job_;
    bool caller_inside_;
};

void WorkerPool::enter_item(Job& job) {
    for (;;) {
        job.in_item.fetch_add(1);
        if (!job.paused.load()) return;
        leave_item(job);
        std::unique_lock lock(state_);
        wait_untimed(resumed_, lock, [&] { return !job.paused.load(); });
    }
}

void WorkerPool::leave_item(Job& job) {
    job.in_item.fetch_sub(1);
    if (job.paused.load()) {
        std::lock_guard lock(state_);
        left_.notify_all();
    }
}

bool WorkerPool::checkpoint() {
    Participation* mine = participation;
    if (mine == nullptr) return true;
    Job& job = *mine->job;
    if (mine->options != nullptr) {
        if (mine->poll.take()) {
            Pause pause(mine->pool, job, true);
            mine->options->poll(pause);
        }
    } else if (job.paused.load()) {
        mine->pool->leave_item(job);
        mine->pool->enter_item(job);
    }
    return !job.stop.load(std::memory_order_relaxed);
}

WorkerPool::WorkerPool(std::size_t workers) {
    workers = std::max<std::size_t>(workers, 1);
    threads_.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            threads_.emplace_back([this] { work(); });
        }
    } catch (const std::system_error& error) {
        const std::size_t started = threads_.size();
        {
            std::lock_guard lock(state_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (auto& thread : threads_) thread.join();
        fail("could not start worker thread " + std::to_string(started + 1) + " of " +
             std::to_string(workers) + ": " + error.what());
    }
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard lock(state_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& thread : threads_) thread.join();
}

void WorkerPool::execute(Job& job) {
    while (!job.stop.load(std::memory_order_relaxed)) {
        // Guided self-scheduling: each claim takes a share of what is left,
        // so parts shrink towards single items as the range runs out.
        std::size_t begin = job.next.load(std::memory_order_relaxed);
        std::size_t end = 0;
        do {
            if (begin >= job.count) return;
            const std::size_t part =
                std::max<std::size_t>(1, (job.count - begin) / (2 * job.limit));
            end = begin + part;
        } while (!job.next.compare_exchange_weak(begin, end, std::memory_order_relaxed));
        enter_item(job);
        try {
            job.body(begin, end);
        } catch (...) {
            if (thread_being_ended()) {
                // The caller's thread is being ended: the job stops, and the
                // unwind goes on (run() waits for the other threads on its way).
                job.stop.store(true);
                leave_item(job);
                throw;
            }
            job.record_failure();
            leave_item(job);
            return;
        }
        leave_item(job);
    }
}

WorkerPool::Job* WorkerPool::open_job() {
    Job* best = nullptr;
    for (Job* job : jobs_) {
        if (job->threads >= job->limit || job->paused.load() ||
            job->stop.load(std::memory_order_relaxed) ||
            job->next.load(std::memory_order_relaxed) >= job->count) {
            continue;
        }
        if (best == nullptr || job->threads < best->threads) best = job;
    }
    return best;
}

void WorkerPool::work() {
    pool_of_this_thread = this;
    std::unique_lock lock(state_);
    for (;;) {
        Job* job = nullptr;
        wait_untimed(wake_, lock, [&] { return stopping_ || (job = open_job()) != nullptr; });
        if (stopping_) return;
        ++job->threads;
        lock.unlock();
        {
            Participation mine{job, this, nullptr, Throttle(Throttle::Clock::duration::zero())};
            Participating scope(mine);
            execute(*job);
        }
        lock.lock();
        if (--job->threads == 0) left_.notify_all();
    }
}

std::size_t WorkerPool::threads_for(std::size_t max_workers, std::size_t pool_size) {
    return max_workers == 0 ? pool_size : std::min(max_workers, pool_size);
}

std::size_t WorkerPool::threads_for(std::size_t max_workers) const {
    return threads_for(max_workers, threads_.size());
}

void WorkerPool::run(std::size_t count, RangeFunction body, const RunOptions& options) {
    if (count == 0) return;
    if (pool_of_this_thread == this) {
        body(0, count);
        return;
    }
    if (never_waits_for_pool) {
        std::unique_lock lock(state_);
        if (!jobs_.empty()) {
            lock.unlock();
            body(0, count);
            return;
        }
    }
    Job job{body, count, threads_for(options.max_workers)};
    const bool polls = static_cast<bool>(options.poll);
    const bool takes_part = options.caller_takes_part;

    // On every way out, an unwind included: the job is stopped unless it
    // finished, leaves the list, and the caller waits (without polling)
    // until no thread is inside it any more.
    struct Closing {
        WorkerPool& pool;
        Job& job;
        bool caller_inside;
        ~Closing() {
            if (job.next.load() < job.count) job.stop.store(true);
            std::unique_lock lock(pool.state_);
            pool.jobs_.erase(std::remove(pool.jobs_.begin(), pool.jobs_.end(), &job),
                             pool.jobs_.end());
            if (caller_inside) --job.threads;
            wait_untimed(pool.left_, lock, [&] { return job.threads == 0; });
        }
    };
    {
        std::lock_guard lock(state_);
        job.threads = takes_part ? 1 : 0;
        jobs_.push_back(&job);
    }
    Closing closing{*this, job, takes_part};
    wake_.notify_all();

    if (takes_part) {
        Participation mine{&job, this, polls ? &options : nullptr,
                           Throttle(options.poll_interval)};
        Participating scope(mine);
        execute(job);
        std::lock_guard lock(state_);
        jobs_.erase(std::remove(jobs_.begin(), jobs_.end(), &job), jobs_.end());
        --job.threads;
        closing.caller_inside = false;
    }

    // Wait for the workers, polling while they finish (on a clock of its own:
    // other jobs' threads wake this one too).
    std::unique_lock lock(state_);
    const auto finished = [&] {
        return job.threads == 0 &&
               (takes_part || job.stop.load() || job.next.load() >= job.count);
    };
    Throttle poll(options.poll_interval);
    while (!finished()) {
        if (!polls) {
            wait_untimed(left_, lock, finished);
            break;
        }
        if (left_.wait_until(lock, poll.next(), finished)) break;
        poll.restart();
        lock.unlock();
        if (!job.stop.load()) {
            Pause pause(this, job, false);
            try {
                options.poll(pause);
            } catch (...) {
                if (thread_being_ended()) throw;
                job.record_failure();
            }
        }
        lock.lock();
    }
    lock.unlock();
    if (job.failure) std::rethrow_exception(job.failure);
}

void run_job(std::size_t count, RangeFunction body, const RunOptions& options) {
    if (count == 0) return;
    if (options.caller_takes_part && options.max_workers == 1 && pool_of_this_thread == nullptr) {
        WorkerPool::run_alone(count, body, options);
        return;
    }
    process_pool().run(count, body, options);
}

void WorkerPool::run_alone(std::size_t count, RangeFunction body, const RunOptions& options) {
    if (count == 0) return;
    Job job{body, count, 1};
    job.threads = 1;
    Participation mine{&job, nullptr, options.poll ? &options : nullptr,
                       Throttle(options.poll_interval)};
    Participating scope(mine);
    job.body(0, count);
}

NeverWaitForPool::NeverWaitForPool() : previous_(never_waits_for_pool) {
    never_waits_for_pool = true;
}

NeverWaitForPool::~NeverWaitForPool() { never_waits_for_pool = previous_; }

std::size_t maximum_worker_count() {
    return std::max<std::size_t>(1024, 16 * processors_available());
}

std::size_t parse_worker_count(const char* text, std::size_t maximum) {
    const auto reject = [&](const std::string& why) {
        fail(std::string("VEXLUME_NUM_THREADS must be a positive integer (the number of worker "
                         "threads), but it is \"") +
             text + "\"" + why);
    };
    if (*text == '\0') reject("");
    for (const char* c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') reject("");
    }
    std::size_t value = 0;
    bool beyond_size = false;
    for (const char* c = text; *c != '\0' && !beyond_size; ++c) {
        const std::size_t digit = static_cast<std::size_t>(*c - '0');
        beyond_size = value > (SIZE_MAX - digit) / 10;
        value = value * 10 + digit;
    }
    if (value == 0 && !beyond_size) reject("");
    if (beyond_size || value > maximum) {
        reject(", which is more than the maximum of " + std::to_string(maximum));
    }
    return value;
}

std::size_t configured_worker_count() {
    if (const char* text = std::getenv("VEXLUME_NUM_THREADS")) {
        return parse_worker_count(text, maximum_worker_count());
    }
    return processors_available();
}

namespace {

// Guards the process-wide pool's creation. It is held only briefly, and a
// fork waits for it (see the handlers below), so a child never inherits it
// locked.
std::mutex creating_pool;
WorkerPool* the_pool = nullptr;
pid_t pool_owner = 0;

void register_fork_handlers() {
    static bool registered = false;  // read and written under creating_pool
    if (registered) return;
    pthread_atfork([] { creating_pool.lock(); }, [] { creating_pool.unlock(); },
                   [] { creating_pool.unlock(); });
    registered = true;
}

}  // namespace

WorkerPool& process_pool() {
    std::lock_guard lock(creating_pool);
    register_fork_handlers();
    const pid_t self = getpid();
    if (the_pool == nullptr || pool_owner != self) {
        // In a forked child the inherited pool's threads do not exist: its
        // state may say "busy" forever and joining would hang. Leave it
        // untouched (leaked) and start a pool for this process. The pool is
        // never destroyed: joining workers during exit gains nothing.
        the_pool = new WorkerPool(configured_worker_count());
        pool_owner = self;
    }
    return *the_pool;
}

std::size_t process_pool_size() {
    {
        std::lock_guard lock(creating_pool);
        if (the_pool != nullptr && pool_owner == getpid()) return the_pool->size();
    }
    return configured_worker_count();
}

}  // namespace vexlume
