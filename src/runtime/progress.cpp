#include "runtime/progress.hpp"

namespace vexlume {

namespace {

// The exclusive section once no other thread computes (any more).
class Alone final : public ExclusiveSection {
public:
    void run(const std::function<void()>& body) override { body(); }
};

}  // namespace

void ProgressCounter::report_while_running(RunOptions& options) {
    if (!report_) return;
    options.poll = [this](ExclusiveSection& exclusive) {
        report_(done_.load(std::memory_order_relaxed), exclusive);
    };
}

void ProgressCounter::finish(std::size_t total) {
    if (!report_) return;
    Alone alone;
    report_(total, alone);
}

}  // namespace vexlume
