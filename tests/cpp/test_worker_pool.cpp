/*
 * Tests the worker pool: how its size comes from two optional environment strings and a processor
 * count, and how parallel_map runs a body for each index on worker threads and returns the results
 * in index order. A failure may come from a body, from the pool's own checks or from the installed
 * wait poll. It stops the map and reaches the caller only after every started body has ended, and
 * the pool stays usable afterwards. The wait poll runs only on the thread that called the map, at
 * most about once per 20 ms, even during empty and very short maps. Bodies can call
 * abandon_if_map_stopped to leave early once their map has stopped.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "support.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

using namespace test_support;

using namespace std::chrono_literals;

TEST(PoolSize, ParsesUnsignedDecimalsOnly) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> expected;
    };
    // Only digits with at most one leading plus are accepted. Leading zeros and zero itself parse,
    // and values above 2^64 - 1 are rejected rather than wrapped. Signs alone, a minus, trailing
    // text and surrounding spaces are rejected too.
    const Case cases[] = {
        {"4", 4},
        {"0", 0},
        {"+2", 2},
        {"007", 7},
        {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"++1", std::nullopt},
        {"-1", std::nullopt},
        {"4x", std::nullopt},
        {" 4", std::nullopt},
        {"4 ", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_thread_count(c.text), c.expected);
    }
}

TEST(PoolSize, FollowsTheEnvironmentFallbacks) {
    struct Case {
        const char* name;
        std::optional<std::string> threads;
        std::optional<std::string> cpus;
        std::uint64_t processors;
        std::uint64_t expected;
    };
    const std::optional<std::string> unset;
    // Precedence: a readable nonzero thread count wins, and a readable zero skips the cpu string
    // and goes straight to the processor count. An unreadable or absent thread string falls back
    // to a readable nonzero cpu string. Otherwise the processor count is used, or 1 when that
    // count is 0.
    const Case cases[] = {
        {"threads wins", "4", "8", 16, 4},
        {"zero threads skips cpus", "0", "8", 16, 16},
        {"plus sign", "+2", unset, 16, 2},
        {"unreadable threads falls to cpus", "4x", "8", 16, 8},
        {"empty threads falls to cpus", "", "8", 16, 8},
        {"negative threads falls to cpus", "-1", "3", 16, 3},
        {"double sign falls to cpus", "++1", "3", 16, 3},
        {"overflowing threads falls to cpus", "18446744073709551616", "3", 16, 3},
        {"largest threads", "18446744073709551615", unset, 16, std::numeric_limits<std::uint64_t>::max()},
        {"unset threads uses cpus", unset, "6", 16, 6},
        {"zero cpus uses processors", unset, "0", 16, 16},
        {"unreadable cpus uses processors", "x", "y", 16, 16},
        {"nothing set", unset, unset, 16, 16},
        {"unknown processor count", unset, unset, 0, 1},
        {"zero threads and unknown processors", "0", "8", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pool_size(c.threads, c.cpus, c.processors), c.expected);
    }
}

TEST(ParallelMap, ResultsComeInIndexOrderUnderUnevenWork) {
    constexpr std::uint64_t count = 48;
    const auto caller = std::this_thread::get_id();
    std::atomic<bool> ran_on_caller{false};
    // Move-only results: the map must move them out.
    const auto results = parallel_map<std::unique_ptr<std::uint64_t>>(count, [&](std::uint64_t k) {
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        std::this_thread::sleep_for((count - k) * 200us);  // early indices finish last
        return std::make_unique<std::uint64_t>(k * k + 1);
    });
    ASSERT_EQ(results.size(), count);
    for (std::uint64_t k = 0; k < count; ++k) {
        ASSERT_TRUE(results[k]);
        EXPECT_EQ(*results[k], k * k + 1);
    }
    EXPECT_FALSE(ran_on_caller);
}

TEST(ParallelMap, EmptyMapCallsNothing) {
    bool called = false;
    const auto results = parallel_map<int>(0, [&](std::uint64_t) {
        called = true;
        return 1;
    });
    EXPECT_TRUE(results.empty());
    EXPECT_FALSE(called);
}

TEST(ParallelMap, WorkerIndicesStayWithinThePool) {
    // Inside a body current_worker_index gives a value below worker_count; outside any map it
    // throws InternalFailure.
    const std::uint64_t workers = worker_count();
    const auto indices =
        parallel_map<std::uint64_t>(200, [](std::uint64_t) { return current_worker_index(); });
    for (std::uint64_t index : indices) EXPECT_LT(index, workers);
    EXPECT_THROW((void)current_worker_index(), InternalFailure);
}

// Counts constructions in progress and finished, however they end.
struct Tracker {
    std::atomic<std::uint64_t> started{0};
    std::atomic<std::uint64_t> finished{0};

    struct Scope {
        Tracker& tracker;
        // started rises when a body enters, and finished rises when its Scope is destroyed,
        // including by unwinding from an exception. Equal counts after the map therefore mean that
        // no body was still running.
        explicit Scope(Tracker& t) : tracker(t) { ++tracker.started; }
        ~Scope() { ++tracker.finished; }
    };
};

TEST(ParallelMap, FirstFailureStopsTheMapAndReachesTheCaller) {
    // Enough that the map cannot drain while the failure is on its way back.
    const std::uint64_t count = 100 * worker_count() + 100;
    Tracker tracker;
    std::atomic<bool> failing{false};
    try {
        (void)parallel_map<int>(count, [&](std::uint64_t k) {
            Tracker::Scope scope(tracker);
            if (k == 0) {
                failing = true;
                fail("construction 0 failed");
            }
            // Index 0 is always handed out first; holding the others until it
            // fails keeps almost all of the map unstarted.
            while (!failing) std::this_thread::sleep_for(100us);
            std::this_thread::sleep_for(1ms);
            return 0;
        });
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& failure) {
        EXPECT_EQ(failure.message, "construction 0 failed");
    }
    // Checked after the exception arrives. Equal counts mean the map waited for every started
    // body, and fewer finishes than indices mean the rest were never run.
    EXPECT_EQ(tracker.started.load(), tracker.finished.load()) << "a construction outlived the map";
    EXPECT_LT(tracker.finished.load(), count);
    // The pool is still usable.
    EXPECT_EQ(parallel_map<std::uint64_t>(3, [](std::uint64_t k) { return k; }),
              (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(ParallelMap, LongBodiesGiveUpWhenTheMapStops) {
    abandon_if_map_stopped();  // nothing to give up outside a map
    const std::uint64_t count = 2 * worker_count();
    std::atomic<std::uint64_t> running{0};
    std::atomic<std::uint64_t> gave_up{0};
    std::atomic<bool> ran_to_deadline{false};
    try {
        (void)parallel_map<int>(count, [&](std::uint64_t k) {
            if (k == 0) {
                // Fails once every other worker is inside an endless body.
                while (running < worker_count() - 1) std::this_thread::sleep_for(100us);
                fail("construction 0 failed");
            }
            // running counts the bodies other than index 0 that reached the loop; with one worker
            // the wait target is 0, so index 0 fails at once.
            ++running;
            const auto deadline = std::chrono::steady_clock::now() + 30s;
            try {
                while (std::chrono::steady_clock::now() < deadline) {
                    // Throws MapStopped once the map has stopped; the catch counts it and
                    // rethrows, so the body still ends by exception.
                    abandon_if_map_stopped();
                    std::this_thread::sleep_for(100us);
                }
            } catch (const MapStopped&) {
                ++gave_up;
                throw;
            }
            ran_to_deadline = true;
            return 0;
        });
        ADD_FAILURE() << "no failure";
    } catch (const InternalFailure& failure) {
        // The first failure is what reaches the caller, not the MapStopped thrown by the bodies
        // that gave up.
        EXPECT_EQ(failure.message, "construction 0 failed");
    }
    EXPECT_FALSE(ran_to_deadline.load());
    // Every body that entered the loop left it through MapStopped, and none by reaching its 30 s
    // deadline.
    EXPECT_EQ(gave_up.load(), running.load());
    EXPECT_EQ(parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k; }),
              (std::vector<std::uint64_t>{0, 1}));
}

struct Interrupted {};

// Shared between the poll and the bodies below, which spin on it; the test resets it before use.
std::atomic<int> poll_calls{0};

void poll_interrupting_on_third_call() {
    // The third call throws Interrupted, a type the pool does not know, which shows that the map
    // passes it on unchanged.
    if (++poll_calls == 3) throw Interrupted{};
}

TEST(ParallelMap, WaitPollCanStopTheMap) {
    const std::uint64_t count = 100 * worker_count() + 100;
    Tracker tracker;
    poll_calls = 0;
    // Unset clears the poll on every exit from the test, so later tests do not call this function.
    set_wait_poll(&poll_interrupting_on_third_call);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    EXPECT_THROW((void)parallel_map<int>(count,
                                         [&](std::uint64_t) {
                                             Tracker::Scope scope(tracker);
                                             // Held until the poll throws, so the map is
                                             // still running then whatever the pool size.
                                             while (poll_calls < 3) std::this_thread::sleep_for(100us);
                                             std::this_thread::sleep_for(5ms);
                                             return 0;
                                         }),
                 Interrupted);
    // Exactly 3 means the pool stopped calling the poll once it had thrown, even while bodies were
    // still finishing.
    EXPECT_EQ(poll_calls.load(), 3) << "the poll ran again after it threw";
    EXPECT_EQ(tracker.started.load(), tracker.finished.load()) << "a construction outlived the map";
    EXPECT_LT(tracker.finished.load(), count);
}

// Counts polls and where they ran; unset again when the test ends.
struct PollRecorder {
    // Static, so that record, installed as a plain function pointer, can reach them; the
    // constructor resets them for each test.
    static inline std::atomic<int> calls{0};
    static inline std::atomic<bool> off_caller{false};
    static inline std::thread::id caller;

    PollRecorder() {
        calls = 0;
        off_caller = false;
        caller = std::this_thread::get_id();
        set_wait_poll(&record);
    }
    ~PollRecorder() { set_wait_poll(nullptr); }

    static void record() {
        ++calls;
        if (std::this_thread::get_id() != caller) off_caller = true;
    }
};

// Runs step until `duration` has passed; returns the time it took.
template <class Step>
std::chrono::steady_clock::duration repeat_for(std::chrono::milliseconds duration, Step&& step) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < duration) step();
    // The returned time is at least duration and includes the last step's overrun, which
    // expect_polled_at_interval divides by 20 ms.
    return std::chrono::steady_clock::now() - start;
}

// At least twice in the period, and never more often than every 20 ms.
void expect_polled_at_interval(int calls, std::chrono::steady_clock::duration elapsed) {
    EXPECT_GE(calls, 2);
    // For a 200 ms run the bound is 200 / 20 + 1 = 11 calls; the +1 allows for a poll at the very
    // start.
    EXPECT_LE(calls, elapsed / 20ms + 1);
}

TEST(WaitPoll, PollIfDueIsThrottled) {
    PollRecorder recorder;
    // A tight loop calls poll_if_due far more than 11 times in 200 ms, so the upper bound holds
    // only if most calls skip the poll.
    const auto elapsed = repeat_for(200ms, [] { poll_if_due(); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
}

TEST(WaitPoll, MapsShorterThanTheIntervalStillPoll) {
    PollRecorder recorder;
    // Each two-element map ends well inside 20 ms. The upper bound shows that the interval carries
    // over between maps rather than each map polling on entry, and the lower bound shows that
    // short maps still poll.
    const auto elapsed =
        repeat_for(200ms, [] { (void)parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k; }); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
    // The polls happen on this thread even though workers run the bodies.
    EXPECT_FALSE(PollRecorder::off_caller);
}

TEST(WaitPoll, EmptyMapsPoll) {
    PollRecorder recorder;
    // A zero-length map calls no body, but the poll still runs here.
    const auto elapsed =
        repeat_for(200ms, [] { (void)parallel_map<int>(0, [](std::uint64_t) { return 0; }); });
    expect_polled_at_interval(PollRecorder::calls, elapsed);
}

TEST(WaitPoll, NeverPollsFromAWorker) {
    PollRecorder recorder;
    (void)parallel_map<int>(4 * worker_count(), [](std::uint64_t) {
        (void)repeat_for(30ms, [] { poll_if_due(); });
        return 0;
    });
    EXPECT_FALSE(PollRecorder::off_caller);
}

void interrupt() { throw Interrupted{}; }

TEST(WaitPoll, PollIfDueLetsTheFailureThrough) {
    set_wait_poll(&interrupt);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    std::this_thread::sleep_for(25ms);  // whatever polled last on this thread, one is due now
    // poll_if_due passes the poll's own exception out unchanged.
    EXPECT_THROW(poll_if_due(), Interrupted);
}

TEST(ParallelMap, NestedMapFails) {
    // A map started from inside a body throws InternalFailure, which then reaches the outer caller
    // like any failure in a body.
    EXPECT_THROW(
        (void)parallel_map<std::size_t>(
            2, [](std::uint64_t) { return parallel_map<int>(1, [](std::uint64_t) { return 0; }).size(); }),
        InternalFailure);
}

TEST(ParallelMap, ConcurrentCallersEachGetTheirOwnResults) {
    // Each thread runs 20 maps of 64 indices with its own offset, so results mixed between callers
    // would show up as a wrong offset. ok is written through std::ref and read only after join.
    auto caller = [](std::uint64_t offset, bool& ok) {
        ok = true;
        for (int round = 0; round < 20; ++round) {
            const auto results = parallel_map<std::uint64_t>(64, [&](std::uint64_t k) { return k + offset; });
            for (std::uint64_t k = 0; k < results.size(); ++k) ok = ok && results[k] == k + offset;
            ok = ok && results.size() == 64;
        }
    };
    bool ok_a = false;
    bool ok_b = false;
    std::thread a(caller, 1000, std::ref(ok_a));
    std::thread b(caller, 2000, std::ref(ok_b));
    a.join();
    b.join();
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
}

TEST(ParallelMap, WorkersRunConstructionsConcurrently) {
    // Two bodies can only meet if two workers run them.
    if (worker_count() < 2) GTEST_SKIP() << "one worker";
    std::atomic<int> arrived{0};
    // Each construction waits for the other, so they must run at the same time.
    const auto met = parallel_map<bool>(2, [&](std::uint64_t) {
        ++arrived;
        // The 30 s deadline turns a failure to run together into a false result instead of a hang.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (arrived < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(100us);
        return arrived == 2;
    });
    EXPECT_EQ(met, (std::vector<bool>{true, true}));
}

}  // namespace
}  // namespace corvane
