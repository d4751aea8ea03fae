// The worker pool (and the row reduction over it), the progress bar, the
// inverse transform, and the pacing and progress counting every computation
// shares: the throttle and the counter of finished units.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <numbers>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.hpp"
#include "harness.hpp"
#include "reference/reduce.hpp"
#include "runtime/inverse_fft.hpp"
#include "runtime/progress.hpp"
#include "runtime/progress_bar.hpp"
#include "runtime/throttle.hpp"
#include "runtime/worker_pool.hpp"

using namespace vexlume;

using native_tests::failure_message;

namespace {

using Clock = Throttle::Clock;
using std::chrono::milliseconds;

// N rows of P points laid out with every other element skipped and the rows
// stored back to front, so that a reduction only sees them through strides.
// Logical point k of row i holds (i + k/4, k).
struct StridedEnsemble {
    std::vector<Complex> storage;
    View2<Complex> rows;

    // Storage has at least one element, so data() points into a real buffer even when n is 0.
    StridedEnsemble(std::size_t n, std::size_t p) : storage(std::max<std::size_t>(1, 2 * n * p)) {
        const auto row_stride = static_cast<std::ptrdiff_t>(2 * p);
        // Row 0 starts in the last row block, and the negative row stride walks back toward the
        // front. For n = 3 and p = 2, rows 0, 1 and 2 start at offsets 8, 4 and 0, and row 0 reads
        // offsets 8 and 10.
        const Complex* first = storage.data() + (n == 0 ? 0 : (n - 1) * 2 * p);
        rows = View2<Complex>{first, n, p, -row_stride, 2};
        for (std::size_t i = 0; i < n; ++i) {
            for (std::size_t k = 0; k < p; ++k) {
                // Writing through the view's const access checks that the strides cover distinct
                // elements; storage itself is not const.
                const_cast<Complex&>(rows(i, k)) = Complex{double(i) + double(k) / 4, double(k)};
            }
        }
    }
    // Row index recovered from the values, so a row seen twice is noticed.
    static std::size_t index_of(View1<Complex> row) { return static_cast<std::size_t>(row[0].re); }
    // For p = 2, row 1 holds (1, 0) and (1.25, 1), which gives 3 + 4.75 = 7.75.
    static double statistic(View1<Complex> row) {
        double sum = 0.0;
        for (std::size_t k = 0; k < row.size; ++k) sum += row[k].re * 3 + row[k].im;
        return sum;
    }
};

}  // namespace

// ---------------------------------------------------------------- reduction

NATIVE_TEST(reduction_writes_every_row_in_range_exactly_once) {
    constexpr std::size_t points = 3;
    // This sentinel marks outputs the reduction must not write.
    constexpr double untouched = -12345.0;
    for (std::size_t workers : {1, 2, 3, 7}) {
        WorkerPool pool(workers);
        for (std::size_t n : {0, 1, 2, 7, 1000}) {
            // Only the first min(n, out_len) rows may be evaluated and written. Zero and n/2 check
            // that the rest stay untouched.
            for (std::size_t out_len : {n, n / 2, std::size_t{0}}) {
                StridedEnsemble ensemble(n, points);
                std::vector<std::atomic<int>> calls(n);
                std::atomic<bool> on_caller{false};
                const auto caller = std::this_thread::get_id();
                // One extra slot past n detects a write beyond the rows.
                std::vector<double> out(n + 1, untouched);
                complex_reduce_inplace(pool, ensemble.rows, out.data(), out_len,
                                       [&](View1<Complex> row) {
                                           // Rows are expected to run only on pool workers, never
                                           // on the calling thread.
                                           if (std::this_thread::get_id() == caller) on_caller = true;
                                           calls[StridedEnsemble::index_of(row)]++;
                                           return StridedEnsemble::statistic(row);
                                       });
                const std::size_t evaluated = std::min(n, out_len);
                bool rows_ok = true;
                for (std::size_t i = 0; i < n; ++i) {
                    const int expected_calls = i < evaluated ? 1 : 0;
                    const double expected =
                        i < evaluated ? StridedEnsemble::statistic(ensemble.rows.row(i)) : untouched;
                    rows_ok = rows_ok && calls[i] == expected_calls && out[i] == expected;
                }
                // Prints the case on failure, since EXPECT alone does not show which combination
                // of the loops failed.
                if (!rows_ok || on_caller || out[n] != untouched) {
                    std::fprintf(stderr, "  workers %zu, rows %zu, out_len %zu\n", workers, n, out_len);
                }
                EXPECT(rows_ok);
                EXPECT(!on_caller);
                EXPECT(out[n] == untouched);
            }
        }
    }
}

NATIVE_TEST(reduction_rethrows_the_first_failure_after_every_part_stopped) {
    constexpr std::size_t n = 2000;
    StridedEnsemble ensemble(n, 2);
    std::vector<double> out(n);
    WorkerPool pool(4);

    struct Case {
        std::size_t failing_row;
        bool internal;  // InternalFailure or a foreign exception type
    };
    // The cases are a failure at the first row, one in the middle, and one at the last row with an
    // exception type the library does not define.
    for (const Case c : {Case{0, true}, Case{777, true}, Case{n - 1, false}}) {
        std::atomic<int> running{0};
        std::atomic<std::size_t> evaluated{0};
        std::string message;
        bool right_type = false;
        try {
            complex_reduce_inplace(pool, ensemble.rows, out.data(), n, [&](View1<Complex> row) {
                // running counts bodies still executing. It must be 0 once the exception reaches
                // the caller, meaning every part had stopped before the rethrow.
                running++;
                evaluated++;
                // The sleep makes the workers overlap, so several parts are in flight when one
                // fails.
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                const std::size_t i = StridedEnsemble::index_of(row);
                if (i == c.failing_row) {
                    // Decremented before throwing, so running counts only bodies that have not yet
                    // left.
                    running--;
                    // fail is expected to throw InternalFailure, which the first catch below
                    // receives.
                    if (c.internal) fail("row " + std::to_string(i) + " failed");
                    throw std::runtime_error("foreign failure");
                }
                running--;
                return 0.0;
            });
        } catch (const InternalFailure& failure) {
            message = failure.message();
            right_type = c.internal;
        } catch (const std::runtime_error& failure) {
            message = failure.what();
            right_type = !c.internal;
        }
        EXPECT(right_type);
        EXPECT(message == (c.internal ? "row " + std::to_string(c.failing_row) + " failed"
                                      : std::string("foreign failure")));
        EXPECT(running == 0);
        // After a failure at the first row no worker claims another part,
        // so far from all rows are evaluated.
        if (c.failing_row == 0) EXPECT(evaluated < n);
    }

    // One worker failing at row 0 stops at once.
    WorkerPool single(1);
    std::atomic<std::size_t> evaluated{0};
    // With one worker there is nothing in parallel, so exactly one row is evaluated before the
    // failure propagates.
    const std::string message = failure_message([&] {
        complex_reduce_inplace(single, ensemble.rows, out.data(), n, [&](View1<Complex>) -> double {
            evaluated++;
            fail("first row failed");
        });
    });
    EXPECT(message == "first row failed");
    EXPECT(evaluated == 1);

    // Both pools still work.
    for (WorkerPool* p : {&pool, &single}) {
        std::vector<double> again(n, -1.0);
        complex_reduce_inplace(*p, ensemble.rows, again.data(), n, StridedEnsemble::statistic);
        bool all = true;
        for (std::size_t i = 0; i < n; ++i) all = all && again[i] == StridedEnsemble::statistic(ensemble.rows.row(i));
        EXPECT(all);
    }
}

NATIVE_TEST(reduction_started_from_a_worker_of_the_same_pool_runs_serially) {
    WorkerPool pool(2);
    StridedEnsemble outer(4, 2), inner(3, 2);
    std::vector<double> out(4);
    // The inner reduction is started from inside a worker of the same pool. It must complete
    // there, and its result is added to each outer row.
    complex_reduce_inplace(pool, outer.rows, out.data(), 4, [&](View1<Complex> row) {
        // Each outer row has its own inner output array, so concurrent outer rows do not share it.
        double inner_out[3];
        complex_reduce_inplace(pool, inner.rows, inner_out, 3, StridedEnsemble::statistic);
        return inner_out[0] + inner_out[1] + inner_out[2] + StridedEnsemble::statistic(row);
    });
    const double inner_total = StridedEnsemble::statistic(inner.rows.row(0)) +
                               StridedEnsemble::statistic(inner.rows.row(1)) +
                               StridedEnsemble::statistic(inner.rows.row(2));
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT(out[i] == inner_total + StridedEnsemble::statistic(outer.rows.row(i)));
    }
}

// A job body that counts the threads inside it at once and which threads took
// part, sleeping a little per item so that the threads overlap.
struct CountingBody {
    std::vector<std::atomic<int>>& calls;
    // inside counts the threads currently in the body; most_inside keeps its largest value.
    std::atomic<int> inside{0};
    std::atomic<int> most_inside{0};
    std::atomic<bool> caller_took_part{false};
    std::thread::id caller = std::this_thread::get_id();

    void operator()(std::size_t begin, std::size_t end) {
        const int now = ++inside;
        int seen = most_inside.load();
        // On failure, compare_exchange_weak reloads seen. The loop ends once this count is stored
        // or a larger one is already there.
        while (now > seen && !most_inside.compare_exchange_weak(seen, now)) {
        }
        if (std::this_thread::get_id() == caller) caller_took_part = true;
        for (std::size_t i = begin; i < end; ++i) {
            // checkpoint returning false means the job is stopping, so the body leaves its range
            // early.
            if (!WorkerPool::checkpoint()) break;
            calls[i]++;
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        --inside;
    }
};

NATIVE_TEST(a_job_takes_at_most_its_cap_of_threads_the_caller_included) {
    WorkerPool pool(4);
    struct Case {
        std::size_t cap;
        bool caller_takes_part;
        int most;  // threads inside at once, at most
    };
    // A cap of 0, or one above the pool size (9), is expected to allow at most 4 threads, the
    // pool's size. The caller counts toward the cap when it takes part.
    for (const Case c : {Case{0, false, 4}, Case{2, false, 2}, Case{0, true, 4}, Case{2, true, 2},
                         Case{1, true, 1}, Case{9, true, 4}}) {
        constexpr std::size_t items = 300;
        std::vector<std::atomic<int>> calls(items);
        CountingBody body{calls};
        RunOptions options;
        options.max_workers = c.cap;
        options.caller_takes_part = c.caller_takes_part;
        pool.run(items, body, options);
        bool once = true;
        for (auto& count : calls) once = once && count == 1;
        EXPECT(once);
        // most_inside depends on timing, so it is only checked as an upper bound.
        EXPECT(body.most_inside.load() <= c.most);
        EXPECT(body.caller_took_part.load() == c.caller_takes_part);
    }
}

NATIVE_TEST(a_job_of_one_thread_runs_on_its_caller_without_the_pool) {
    constexpr std::size_t items = 50;
    std::vector<std::atomic<int>> calls(items);
    CountingBody body{calls};
    std::size_t polls = 0;
    RunOptions options;
    options.max_workers = 1;
    options.caller_takes_part = true;
    options.poll_interval = std::chrono::milliseconds(1);
    // The poll does its work through exclusive.run, the same way the pool's own polls would.
    options.poll = [&](ExclusiveSection& exclusive) { exclusive.run([&] { ++polls; }); };
    WorkerPool::run_alone(items, body, options);
    bool once = true;
    for (auto& count : calls) once = once && count == 1;
    EXPECT(once);
    EXPECT(body.caller_took_part.load() && body.most_inside.load() == 1);
    EXPECT(polls > 0);  // polled between items, from inside the one range
}

NATIVE_TEST(a_short_job_started_during_a_long_one_does_not_wait_for_it) {
    WorkerPool pool(2);
    for (const bool short_caller_takes_part : {true, false}) {
        constexpr std::size_t long_items = 2000, short_items = 20;
        std::vector<std::atomic<int>> long_calls(long_items), short_calls(short_items);
        std::atomic<bool> long_started{false};
        std::atomic<bool> short_done{false};
        // The second thread waits until the long job has begun, so the short job is started while
        // that job is running.
        std::thread second([&] {
            while (!long_started) std::this_thread::yield();
            CountingBody body{short_calls};
            RunOptions options;
            options.caller_takes_part = short_caller_takes_part;
            // max_workers 1 lets the short job run either on its caller or on the one worker the
            // long job leaves free.
            options.max_workers = 1;
            pool.run(short_items, body, options);
            short_done = true;
        });
        const auto long_body = [&](std::size_t begin, std::size_t end) {
            long_started = true;
            for (std::size_t i = begin; i < end; ++i) {
                if (!WorkerPool::checkpoint()) return;
                long_calls[i]++;
                // At 300 µs per item, 2000 items across two threads take about 0.3 s, long enough
                // for the short job to finish first.
                std::this_thread::sleep_for(std::chrono::microseconds(300));
            }
        };
        RunOptions options;
        options.caller_takes_part = true;
        options.max_workers = 2;  // one worker stays free for the other call
        pool.run(long_items, long_body, options);
        // Read before join, so this records whether the short job ended while the long job was
        // still running.
        const bool short_finished_first = short_done.load();
        second.join();
        bool once = true;
        for (auto& count : long_calls) once = once && count == 1;
        for (auto& count : short_calls) once = once && count == 1;
        EXPECT(once);
        EXPECT(short_finished_first);
    }
}

NATIVE_TEST(the_exclusive_section_runs_while_no_other_thread_is_inside_an_item) {
    WorkerPool pool(3);
    constexpr std::size_t items = 2000;
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    // This plain counter is changed only inside the exclusive section.
    std::size_t sections = 0;
    const auto body = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (!WorkerPool::checkpoint()) return;
            ++inside;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
            --inside;
        }
    };
    RunOptions options;
    options.caller_takes_part = true;
    options.poll_interval = std::chrono::milliseconds(1);
    options.poll = [&](ExclusiveSection& exclusive) {
        exclusive.run([&] {
            ++sections;
            // inside is checked both before and after the sleep, so an item that starts during the
            // section is also caught.
            if (inside.load() != 0) overlapped = true;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
            if (inside.load() != 0) overlapped = true;
        });
    };
    pool.run(items, body, options);
    EXPECT(sections > 0);
    EXPECT(!overlapped.load());

    // A section that throws stops the job before any thread reads again.
    std::atomic<bool> read_after_failure{false};
    std::atomic<bool> failed{false};
    const auto reading = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            if (!WorkerPool::checkpoint()) return;
            // Any item read after the section has set failed would mean the job kept reading past
            // the throw.
            if (failed) read_after_failure = true;
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    };
    options.poll = [&](ExclusiveSection& exclusive) {
        exclusive.run([&] {
            failed = true;
            fail("input freed");
        });
    };
    // The message thrown inside the section must reach the caller of run unchanged.
    EXPECT(failure_message([&] { pool.run(items, reading, options); }) == "input freed");
    EXPECT(!read_after_failure.load());
}

NATIVE_TEST(worker_count_comes_from_a_positive_integer_only) {
    struct Case {
        const char* text;
        std::size_t maximum;
        std::size_t count;    // 0: rejected
        const char* reason;   // what a rejection adds after the value
    };
    // Leading zeros are accepted. Signs, spaces, trailing text and exponents are rejected without
    // a reason. Only numbers that are all digits and too large get the "more than the maximum"
    // reason, including ones too long to hold at all. Trailing text wins over size.
    const Case cases[] = {
        {"1", 1024, 1, ""}, {"7", 1024, 7, ""}, {"0012", 1024, 12, ""}, {"1024", 1024, 1024, ""},
        {"5", 5, 5, ""}, {"0", 1024, 0, ""}, {"", 1024, 0, ""}, {"-2", 1024, 0, ""},
        {"+2", 1024, 0, ""}, {" 4", 1024, 0, ""}, {"4 ", 1024, 0, ""}, {"3x", 1024, 0, ""},
        {"two", 1024, 0, ""}, {"1e3", 1024, 0, ""},
        {"99999999999999999999999x", 1024, 0, ""},
        {"1025", 1024, 0, ", which is more than the maximum of 1024"},
        {"6", 5, 0, ", which is more than the maximum of 5"},
        {"1000000000000", 1024, 0, ", which is more than the maximum of 1024"},
        {"18446744073709551615", 1024, 0, ", which is more than the maximum of 1024"},
        {"18446744073709551616", 1024, 0, ", which is more than the maximum of 1024"},
        {"99999999999999999999999", 1024, 0, ", which is more than the maximum of 1024"},
        {"18446744073709551616", SIZE_MAX, 0, ", which is more than the maximum of 18446744073709551615"},
    };
    for (const Case& c : cases) {
        std::size_t parsed = 0;
        const std::string message =
            failure_message([&] { parsed = parse_worker_count(c.text, c.maximum); });
        if (c.count != 0) {
            EXPECT(message.empty() && parsed == c.count);
        } else {
            const std::string expected =
                std::string("VEXLUME_NUM_THREADS must be a positive integer (the number of "
                            "worker threads), but it is \"") +
                c.text + "\"" + c.reason;
            EXPECT(message == expected);
            if (message != expected) std::fprintf(stderr, "  got \"%s\"\n", message.c_str());
        }
    }

    const std::size_t maximum = maximum_worker_count();
    // The maximum is expected to be at least 1024 and a multiple of 16.
    EXPECT(maximum >= 1024 && maximum % 16 == 0);
    // The variable is saved here and restored at the end, so later tests see the environment they
    // started with.
    const char* saved = std::getenv("VEXLUME_NUM_THREADS");
    const std::string saved_value = saved ? saved : "";
    setenv("VEXLUME_NUM_THREADS", "3", 1);
    EXPECT(configured_worker_count() == 3);
    setenv("VEXLUME_NUM_THREADS", std::to_string(maximum).c_str(), 1);
    EXPECT(configured_worker_count() == maximum);
    setenv("VEXLUME_NUM_THREADS", std::to_string(maximum + 1).c_str(), 1);
    EXPECT(failure_message([] { configured_worker_count(); })
               .ends_with(", which is more than the maximum of " + std::to_string(maximum)));
    setenv("VEXLUME_NUM_THREADS", "many", 1);
    EXPECT(failure_message([] { configured_worker_count(); }).find("\"many\"") != std::string::npos);
    unsetenv("VEXLUME_NUM_THREADS");
    // With the variable unset, the count falls back to a default of at least one.
    EXPECT(configured_worker_count() >= 1);
    if (saved) setenv("VEXLUME_NUM_THREADS", saved_value.c_str(), 1);
}

NATIVE_TEST(forked_child_gets_a_working_pool_of_its_own) {
    StridedEnsemble ensemble(100, 2);
    std::vector<double> out(100);
    // This reduction takes no pool argument and runs in the parent before the fork. fork copies
    // only the calling thread, so the child needs a pool of its own.
    complex_reduce_inplace(ensemble.rows, out.data(), 100, StridedEnsemble::statistic);
    const WorkerPool* parent_pool = &process_pool();

    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a hang ends the child instead of the test run
        std::vector<double> again(100, 0.0);
        complex_reduce_inplace(ensemble.rows, again.data(), 100, StridedEnsemble::statistic);
        // The child must get equal results and a process_pool at a different address from the
        // parent's.
        const bool same = again == out && &process_pool() != parent_pool;
        // _exit ends the child without running exit handlers or static destructors copied from the
        // parent.
        _exit(same ? 0 : 1);
    }
    EXPECT(child > 0);
    int status = 0;
    EXPECT(waitpid(child, &status, 0) == child);
    EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The parent's pool is the one it had.
    EXPECT(&process_pool() == parent_pool);
}

// ------------------------------------------------------------- progress bar

namespace {

// A pseudo-terminal whose slave side the bar writes to.
struct PseudoTerminal {
    int master = -1;
    int slave = -1;

    explicit PseudoTerminal(unsigned short columns) {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        // If opening or unlocking fails, slave stays -1.
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        slave = open(ptsname(master), O_RDWR | O_NOCTTY);
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        // Sets the window size that the bar reads as its width on the slave side; 0 columns leaves
        // the width unknown.
        ioctl(master, TIOCSWINSZ, &size);
        // The master is made non-blocking, so a read in drain returns instead of waiting when no
        // data is left.
        fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    }
    ~PseudoTerminal() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    // Everything written so far; the terminal delivers asynchronously, so
    // read until it has been quiet for a moment.
    std::string drain() const {
        std::string text;
        pollfd ready{master, POLLIN, 0};
        // The loop stops after 150 ms with no data.
        while (poll(&ready, 1, 150) > 0) {
            char chunk[4096];
            const ssize_t got = read(master, chunk, sizeof chunk);
            if (got <= 0) break;
            text.append(chunk, static_cast<std::size_t>(got));
        }
        return text;
    }
};

std::string repeat(const char* cell, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count; ++i) text += cell;
    return text;
}

}  // namespace

NATIVE_TEST(progress_line_fills_the_width_but_the_last_column) {
    struct Case {
        std::size_t position, total, columns, filled, empty;
        const char* counter;
    };
    // The bar takes columns − 1 − counter length cells, and the filled count is rounded down. For
    // 2/4 at 20 columns, " 2/4" is 4 long, so 15 cells with 7.5 rounded to 7 filled. For 3/10, the
    // counter is padded to "  3/10", giving 13 cells and 3.9 rounded to 3 filled. At 4 columns no
    // cells remain.
    const Case cases[] = {
        {0, 4, 20, 0, 15, " 0/4"},
        {2, 4, 20, 7, 8, " 2/4"},
        {4, 4, 20, 15, 0, " 4/4"},
        {3, 10, 20, 3, 10, "  3/10"},
        {10, 10, 80, 73, 0, " 10/10"},
        {1, 2, 4, 0, 0, " 1/2"},
    };
    for (const Case& c : cases) {
        EXPECT(progress_line(c.position, c.total, c.columns) ==
               repeat("\u2588", c.filled) + repeat("\u2591", c.empty) + c.counter);
    }
}

NATIVE_TEST(progress_bar_draws_only_on_a_terminal_and_for_two_or_more_steps) {
    struct Case {
        std::size_t total;
        bool terminal;
        unsigned short columns;  // of the terminal; 0: unknown
        const char* columns_variable;
        bool finish;
        const char* last_line;  // "" when nothing may be written
    };
    // 25 cells plus " 3/3" make 29 characters, one less than the 30 columns.
    const std::string full30 = repeat("\u2588", 25) + " 3/3";
    const std::string full40 = repeat("\u2588", 35) + " 2/2";
    const std::string full80 = repeat("\u2588", 75) + " 2/2";
    const std::string half30 = repeat("\u2588", 12) + repeat("\u2591", 13) + " 1/2";
    // With an unknown terminal width, COLUMNS is used, and 80 without it. Totals of 0 or 1 and a
    // pipe output must write nothing.
    const Case cases[] = {
        {3, true, 30, nullptr, true, full30.c_str()},
        {2, true, 0, "40", true, full40.c_str()},
        {2, true, 0, nullptr, true, full80.c_str()},
        {2, true, 30, nullptr, false, half30.c_str()},
        {1, true, 30, nullptr, true, ""},
        {0, true, 30, nullptr, true, ""},
        {5, false, 30, nullptr, true, ""},
    };
    const char* saved = std::getenv("COLUMNS");
    const std::string saved_value = saved ? saved : "";
    for (const Case& c : cases) {
        if (c.columns_variable) setenv("COLUMNS", c.columns_variable, 1);
        else unsetenv("COLUMNS");
        PseudoTerminal terminal(c.columns);
        int pipe_ends[2];
        EXPECT(pipe(pipe_ends) == 0);
        // The pipe's write end stands in for output that is not a terminal.
        const int fd = c.terminal ? terminal.slave : pipe_ends[1];
        {
            ProgressBar bar = ProgressBar::counting(c.total, fd);
            bar.set_prefix("jitter");
            for (std::size_t i = 0; i < c.total; ++i) {
                // When not finishing, the last step is skipped; the bar is then left at 1/2 by its
                // destructor.
                if (!c.finish && i + 1 == c.total) break;
                // The 60 ms pause between steps is longer than the redraw interval, so each step
                // can be drawn.
                std::this_thread::sleep_for(std::chrono::milliseconds(60));
                bar.advance(1);
            }
            if (c.finish) bar.finish();
        }
        // Closing the write end lets the read loop below reach end of file.
        close(pipe_ends[1]);
        std::string written;
        if (c.terminal) {
            written = terminal.drain();
        } else {
            char chunk[256];
            for (ssize_t got; (got = read(pipe_ends[0], chunk, sizeof chunk)) > 0;) written.append(chunk, got);
        }
        close(pipe_ends[0]);

        const std::string expected = c.last_line;
        if (expected.empty()) {
            EXPECT(written.empty());
            continue;
        }
        // The terminal turns the final "\n" into "\r\n"; the bar stays on screen.
        const std::string ending = "\r" + expected + "\r\n";
        const bool ends_right = written.size() >= ending.size() &&
                                written.compare(written.size() - ending.size(), ending.size(), ending) == 0;
        if (!ends_right) std::fprintf(stderr, "  total %zu: wrote \"%s\"\n", c.total, written.c_str());
        EXPECT(ends_right);
        // The prefix set above must not appear in any of the drawn lines.
        EXPECT(written.find("jitter") == std::string::npos);
    }
    if (saved) setenv("COLUMNS", saved_value.c_str(), 1);
    else unsetenv("COLUMNS");
}

NATIVE_TEST(progress_bar_redraws_at_most_about_twenty_times_a_second) {
    PseudoTerminal terminal(40);
    const auto start = std::chrono::steady_clock::now();
    {
        ProgressBar bar = ProgressBar::counting(100000, terminal.slave);
        for (int i = 0; i < 100000; ++i) bar.advance(1);
        bar.finish();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const std::string written = terminal.drain();
    std::size_t draws = 0;
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Each "\r" not followed by "\n" starts a redraw. The "\r\n" the terminal makes of the
        // final newline is not counted.
        if (written[i] == '\r' && (i + 1 == written.size() || written[i + 1] != '\n')) ++draws;
    }
    // The first state, the final state, and one redraw per 50 ms between.
    EXPECT(draws >= 2);
    // The bound allows the first and final states, one redraw per 50 ms of elapsed time, and one
    // more for rounding.
    EXPECT(draws <= 2 + static_cast<std::size_t>(seconds * 20) + 1);
}

// -------------------------------------------------------- inverse transform

NATIVE_TEST(inverse_fft_is_the_unnormalised_backward_transform) {
    // The sizes include 1, primes and non-powers of two.
    for (std::size_t n : {1, 2, 5, 7, 8, 12}) {
        const InverseFft transform(n);
        FftwBuffer buffer(n);
        std::vector<std::complex<double>> input(n);
        for (std::size_t u = 0; u < n; ++u) {
            input[u] = {std::cos(1.3 * double(u)) + 0.25, std::sin(0.7 * double(u * u))};
            buffer[u] = Complex{input[u].real(), input[u].imag()};
        }
        FftwBuffer output(n);
        transform.execute(buffer, output);
        double worst = 0.0;
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0.0;
            for (std::size_t u = 0; u < n; ++u) {
                // The reference is the backward DFT with a positive exponent and no 1/n factor.
                // Reducing u·k mod n keeps the angle below 2π.
                sum += input[u] * std::polar(1.0, 2 * std::numbers::pi * double(u * k % n) / double(n));
            }
            worst = std::max(worst, std::abs(sum - std::complex<double>(output[k].re, output[k].im)));
            // Out of place, the input is kept.
            EXPECT(buffer[k].re == input[k].real() && buffer[k].im == input[k].imag());
        }
        // The tolerance grows with n, since each output sums n products.
        EXPECT(worst < 1e-12 * double(n));
    }
    // An empty transform has nothing to do.
    const InverseFft empty(0);
    FftwBuffer nothing(0);
    FftwBuffer nothing_out(0);
    empty.execute(nothing, nothing_out);
    EXPECT(empty.length() == 0);
}
// ------------------------------------------------- throttle and progress counter

NATIVE_TEST(throttle_is_due_once_an_interval_after_its_last_restart) {
    // The throttle only compares the times it is given, so the time points are exact.
    const Clock::time_point start{};  // any fixed origin: no clock is read
    Throttle throttle(milliseconds(100), start);
    struct Step {
        int at_ms;
        bool take;  // take() rather than due()
        bool expected;
    };
    // Trace: due at 100; take at 150 returns true and restarts there, so 200 and 249 are not due.
    // due at 250 is true without restarting, take at 250 restarts, and take at 350 restarts again,
    // so 351 is not due.
    const Step steps[] = {
        {0, false, false},    {99, false, false},  {100, false, true},
        {99, true, false},    {150, true, true},   // restarts at 150
        {200, true, false},   {249, true, false},  {250, false, true},
        {250, true, true},    {350, true, true},   {351, true, false},
    };
    for (const Step& step : steps) {
        const Clock::time_point now = start + milliseconds(step.at_ms);
        const bool got = step.take ? throttle.take(now) : throttle.due(now);
        if (got != step.expected) {
            std::fprintf(stderr, "  at %d ms: %s gave %d\n", step.at_ms,
                         step.take ? "take" : "due", got);
        }
        EXPECT(got == step.expected);
    }
    throttle.restart(start + milliseconds(1000));
    // next() is the last restart plus the interval.
    EXPECT(throttle.next() == start + milliseconds(1100));
}

NATIVE_TEST(progress_counter_reports_counts_that_rise_to_the_total_last) {
    for (const std::size_t threads : {std::size_t{1}, std::size_t{2}}) {
        constexpr std::size_t items = 200;
        constexpr std::size_t units_per_item = 3;
        std::vector<std::size_t> reports;  // written on the calling thread only
        const std::thread::id caller = std::this_thread::get_id();
        bool on_caller = true;
        // Reports must arrive on the calling thread, and their list is changed only inside the
        // exclusive section.
        const ProgressFunction report = [&](std::size_t done, ExclusiveSection& exclusive) {
            on_caller = on_caller && std::this_thread::get_id() == caller;
            exclusive.run([&] { reports.push_back(done); });
        };
        ProgressCounter counter(report);
        const auto body = [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) {
                if (!WorkerPool::checkpoint()) return;
                std::this_thread::sleep_for(std::chrono::microseconds(50));
                counter.add(units_per_item);
            }
        };
        RunOptions options;
        options.max_workers = threads;
        options.caller_takes_part = true;
        counter.report_while_running(options);
        // Assigned after report_while_running, so this is the interval run_job receives.
        options.poll_interval = milliseconds(0);  // poll at every item
        run_job(items, body, options);
        // finish with the full count must deliver that count as the last report.
        counter.finish(items * units_per_item);

        EXPECT(on_caller);
        EXPECT(reports.size() >= 2);  // at least one report while running, then the total
        bool rising = true;
        for (std::size_t i = 1; i < reports.size(); ++i) {
            rising = rising && reports[i - 1] <= reports[i];
        }
        EXPECT(rising);
        EXPECT(!reports.empty() && reports.back() == items * units_per_item);
        // Every add contributes 3 units, so any reported count is a multiple of 3.
        EXPECT(reports.front() % units_per_item == 0);
    }
}

NATIVE_TEST(progress_counter_without_a_report_installs_no_poll) {
    // An empty ProgressFunction is expected to leave options.poll unset, and add and finish must
    // then do nothing that fails.
    const ProgressFunction none;
    ProgressCounter counter(none);
    RunOptions options;
    counter.report_while_running(options);
    EXPECT(!options.poll);
    counter.add(5);
    counter.finish(5);  // nothing to call, nothing fails
}
