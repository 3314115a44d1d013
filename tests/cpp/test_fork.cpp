// The pool and the generators across fork(): POSIX only.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "platform.hpp"
#include "random_generator.hpp"
#include "support.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

using namespace test_support;
using namespace std::chrono_literals;

// Waits for the child for at most a minute, then kills it.
int wait_for_child(pid_t child) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child, &status, WNOHANG);
        if (done == child) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 || std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(10ms);
    }
}

TEST(Fork, ChildGetsAFreshPoolAndNewRandomStreams) {
    ASSERT_EQ(parallel_map<std::uint64_t>(4, [](std::uint64_t k) { return k; }).size(), 4u);
    Generator explicit_key(test_key(6), &second_key);
    (void)explicit_key.next_u32();
    (void)thread_generator().next_u64();
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipe_ends[0]);
        bool ok = explicit_key.next_u32() == reference_words(second_key(), 1)[0];
        const auto squares = parallel_map<std::uint64_t>(100, [](std::uint64_t k) { return k * k; });
        for (std::uint64_t k = 0; k < 100; ++k) ok = ok && squares.at(k) == k * k;
        const std::uint64_t draw = thread_generator().next_u64();
        ok = ok && ::write(pipe_ends[1], &draw, sizeof draw) == static_cast<ssize_t>(sizeof draw);
        ::_exit(ok ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    // Waiting first keeps a hung child from blocking the read; the pipe holds
    // its eight bytes after it exits.
    EXPECT_EQ(wait_for_child(child), 0);
    std::uint64_t child_draw = 0;
    const ssize_t got = ::read(pipe_ends[0], &child_draw, sizeof child_draw);
    ::close(pipe_ends[0]);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof child_draw));
    EXPECT_NE(child_draw, thread_generator().next_u64()) << "the child replayed the parent's stream";
    EXPECT_EQ(explicit_key.next_u32(), reference_words(test_key(6), 2)[1]);
    EXPECT_EQ(parallel_map<std::uint64_t>(2, [](std::uint64_t k) { return k + 1; }),
              (std::vector<std::uint64_t>{1, 2}));
}

std::atomic<bool> map_running{false};
std::atomic<pid_t> forked_child{0};

void fork_once() {
    // Not in the poll a map makes as it starts: only once the map is running.
    if (!map_running || forked_child != 0) return;
    const pid_t child = ::fork();
    // The parent carries on with the map; the child returns into it.
    forked_child = child == 0 ? -1 : child;
}

TEST(Fork, ChildForkedByThePollFailsTheMapInsteadOfHanging) {
    map_running = false;
    forked_child = 0;
    set_wait_poll(&fork_once);
    struct Unset {
        ~Unset() { set_wait_poll(nullptr); }
    } unset;
    bool child_failed_cleanly = false;
    try {
        (void)parallel_map<int>(2 * worker_count(), [](std::uint64_t) {
            map_running = true;
            while (forked_child == 0) std::this_thread::sleep_for(100us);
            return 0;
        });
    } catch (const InternalFailure&) {
        child_failed_cleanly = true;
    }
    if (forked_child == -1) ::_exit(child_failed_cleanly ? 0 : 1);
    EXPECT_FALSE(child_failed_cleanly);
    ASSERT_GT(forked_child, 0);
    EXPECT_EQ(wait_for_child(forked_child), 0);
}

// The size of the pool a forked child starts under the given environment,
// where an empty optional removes the variable; 0 when the child failed.
std::uint64_t pool_started_with(std::optional<std::string> threads, std::optional<std::string> cpus) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 0;
    const pid_t child = ::fork();
    if (child == 0) {
        // The child's pool is a fresh one, started on its first use here.
        const auto set = [](const char* name, const std::optional<std::string>& value) {
            if (value) {
                ::setenv(name, value->c_str(), 1);
            } else {
                ::unsetenv(name);
            }
        };
        set("RAYON_NUM_THREADS", threads);
        set("RAYON_RS_NUM_CPUS", cpus);
        const std::uint64_t count = worker_count();
        const bool sent = ::write(pipe_ends[1], &count, sizeof count) == static_cast<ssize_t>(sizeof count);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipe_ends[1]);
    std::uint64_t count = 0;
    if (child < 0 || wait_for_child(child) != 0 ||
        ::read(pipe_ends[0], &count, sizeof count) != static_cast<ssize_t>(sizeof count))
        count = 0;
    ::close(pipe_ends[0]);
    return count;
}

TEST(ParallelMap, PoolIsSizedFromTheEnvironmentWithACap) {
    const std::uint64_t processors = platform::logical_processor_count();
    ASSERT_GT(processors, 0u);
    const std::optional<std::string> unset;
    struct Case {
        const char* name;
        std::optional<std::string> threads, cpus;
        std::uint64_t expected;
    };
    const Case cases[] = {
        {"threads", "3", "5", 3},
        {"cpus", unset, "5", 5},
        {"threads zero chooses", "0", "5", processors},
        {"nothing set", unset, unset, processors},
        {"unreadable", "many", "x", processors},
        {"capped", "2000", unset, max_worker_threads},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pool_started_with(c.threads, c.cpus), c.expected);
    }
}

}  // namespace
}  // namespace corvane
