// A rate limit on the steady clock: due once an interval has passed since it
// was last restarted (or made). The pool's polls, the package's progress
// reports and the progress bar's redraws are all paced by one.
#pragma once

#include <chrono>

namespace vexlume {

class Throttle {
public:
    using Clock = std::chrono::steady_clock;

    // First due one interval after `now`.
    explicit Throttle(Clock::duration interval, Clock::time_point now = Clock::now())
        : interval_(interval), next_(now + interval) {}

    bool due(Clock::time_point now = Clock::now()) const { return now >= next_; }
    // The next interval starts at `now`.
    void restart(Clock::time_point now = Clock::now()) { next_ = now + interval_; }
    // When due: restarts and returns true.
    bool take(Clock::time_point now = Clock::now()) {
        if (!due(now)) return false;
        restart(now);
        return true;
    }
    // When it falls due, for a timed wait.
    Clock::time_point next() const { return next_; }

private:
    Clock::duration interval_;
    Clock::time_point next_;
};

}  // namespace vexlume
