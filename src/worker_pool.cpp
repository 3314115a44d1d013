#include "worker_pool.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform.hpp"

namespace corvane {
namespace {

// Bumped in the child after fork(), where the pool is replaced.
std::atomic<std::uint64_t> fork_generation{0};

struct Runtime;
std::atomic<Runtime*> runtime_instance{nullptr};

void on_fork_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
    // The parent's workers do not exist here and its mutexes may be held by
    // threads that vanished, so the old pool is abandoned, never touched.
    runtime_instance.store(nullptr, std::memory_order_relaxed);
}

void install_fork_handler() {
    static const bool installed = (platform::at_fork_child(&on_fork_child), true);
    (void)installed;
}

// One parallel map, living on the caller's stack. Workers reach it only
// through Pool::job and count themselves in participants, both under the pool
// mutex, so it is not freed while any worker can still see it.
struct Job {
    Job(std::uint64_t count_, detail::FunctionRef<void(std::uint64_t)> body_) : count(count_), body(body_) {}

    std::uint64_t count;
    detail::FunctionRef<void(std::uint64_t)> body;
    // Next unclaimed index; stopping early stores count here, so a stop and a
    // claim can never both succeed.
    std::atomic<std::uint64_t> next{0};
    std::uint64_t participants = 0;
    std::exception_ptr error;
    // Set with the first error, so that long bodies can give up early.
    std::atomic<bool> stopping{false};

    [[nodiscard]] bool finished() const {
        return participants == 0 && next.load(std::memory_order_relaxed) >= count;
    }
};

struct Pool {
    std::mutex mutex;
    std::condition_variable work_ready;
    std::condition_variable work_done;
    std::uint64_t epoch = 0;
    Job* job = nullptr;
    std::uint64_t threads = 0;
};

// Everything a fork child must replace at once: the pool and the mutex that
// serialises maps, which a vanished thread may have held.
struct Runtime {
    std::mutex map_mutex;
    std::once_flag pool_once;
    Pool* pool = nullptr;
};

// Set on workers for their lifetime and on a caller while its map runs: a map
// started there would wait on itself.
thread_local bool inside_map = false;

constexpr std::uint64_t not_a_worker = std::numeric_limits<std::uint64_t>::max();
thread_local std::uint64_t worker_index = not_a_worker;

std::atomic<void (*)()> wait_poll{nullptr};

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(20);

// Per thread and kept across maps: a solve made of many maps shorter than the
// interval must still poll.
thread_local Clock::time_point next_poll_at{};

void run_poll(void (*poll)()) {
    next_poll_at = Clock::now() + poll_interval;
    poll();
}

// The map the calling worker is running a body of, if any.
thread_local const Job* running_job = nullptr;

void stop_with(Job& job, std::exception_ptr error) {
    if (!job.error) job.error = std::move(error);
    job.next.store(job.count, std::memory_order_relaxed);
    job.stopping.store(true, std::memory_order_relaxed);
}

void run_bodies(Pool& pool, Job& job) {
    for (;;) {
        std::uint64_t k = job.next.load(std::memory_order_relaxed);
        do {
            if (k >= job.count) return;
        } while (!job.next.compare_exchange_weak(k, k + 1, std::memory_order_relaxed));
        try {
            job.body(k);
        } catch (...) {
            std::lock_guard lock(pool.mutex);
            stop_with(job, std::current_exception());
            return;
        }
    }
}

void work_on(Pool& pool, Job& job) {
    running_job = &job;
    run_bodies(pool, job);  // lets nothing a body throws through
    running_job = nullptr;
}

void worker_loop(Pool* pool, std::uint64_t index) {
    inside_map = true;
    worker_index = index;
    std::unique_lock lock(pool->mutex);
    // Zero rather than the current epoch: a thread that starts late must still
    // join the first map.
    std::uint64_t seen = 0;
    for (;;) {
        pool->work_ready.wait(lock, [&] { return pool->epoch != seen; });
        seen = pool->epoch;
        Job* job = pool->job;
        if (job == nullptr) continue;
        ++job->participants;
        lock.unlock();
        work_on(*pool, *job);
        lock.lock();
        if (--job->participants == 0) pool->work_done.notify_all();
    }
}

Pool* start_pool() {
    const std::uint64_t wanted =
        pool_size(platform::environment_variable("RAYON_NUM_THREADS"),
                  platform::environment_variable("RAYON_RS_NUM_CPUS"), platform::logical_processor_count());
    // A size such as 2^64 - 1 cannot be honoured literally, and far more threads
    // than processors only add memory and scheduling cost.
    const std::uint64_t target = std::min(wanted, max_worker_threads);
    // Leaked on purpose: detached workers wait on it until the process ends.
    auto* pool = new Pool;
    for (std::uint64_t i = 0; i < target; ++i) {
        try {
            std::thread(worker_loop, pool, i).detach();
        } catch (const std::system_error&) {
            // Workers already running serve as the pool; with none there is no pool.
            if (i == 0) fail("could not start any worker thread");
            break;
        }
        pool->threads = i + 1;
    }
    return pool;
}

Runtime& runtime() {
    install_fork_handler();
    Runtime* current = runtime_instance.load(std::memory_order_acquire);
    if (current != nullptr) return *current;
    auto* fresh = new Runtime;
    if (runtime_instance.compare_exchange_strong(current, fresh, std::memory_order_acq_rel,
                                                 std::memory_order_acquire))
        return *fresh;
    delete fresh;
    return *current;
}

Pool& pool_of(Runtime& rt) {
    std::call_once(rt.pool_once, [&] { rt.pool = start_pool(); });
    return *rt.pool;
}

}  // namespace

std::optional<std::uint64_t> parse_thread_count(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(ch - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::uint64_t pool_size(std::optional<std::string> rayon_num_threads,
                        std::optional<std::string> rayon_rs_num_cpus, std::uint64_t processors) {
    const auto fallback = processors == 0 ? std::uint64_t{1} : processors;
    if (rayon_num_threads) {
        if (const auto count = parse_thread_count(*rayon_num_threads)) {
            if (*count > 0) return *count;
            return fallback;  // an explicit 0 means "choose for me"
        }
    }
    if (rayon_rs_num_cpus) {
        if (const auto count = parse_thread_count(*rayon_rs_num_cpus); count && *count > 0) return *count;
    }
    return fallback;
}

std::uint64_t worker_count() { return pool_of(runtime()).threads; }

std::uint64_t current_worker_index() {
    if (worker_index == not_a_worker) fail("worker index asked for off the pool");
    return worker_index;
}

void abandon_if_map_stopped() {
    if (running_job != nullptr && running_job->stopping.load(std::memory_order_relaxed)) throw MapStopped{};
}

void set_wait_poll(void (*poll)()) { wait_poll.store(poll, std::memory_order_relaxed); }

void poll_if_due() {
    if (inside_map) return;
    auto* poll = wait_poll.load(std::memory_order_relaxed);
    if (poll == nullptr || Clock::now() < next_poll_at) return;
    run_poll(poll);
}

void parallel_for(std::uint64_t count, detail::FunctionRef<void(std::uint64_t)> body) {
    if (count == 0) {
        poll_if_due();
        return;
    }
    if (inside_map) fail("a parallel map was started inside a construction or a wait poll");
    // Before any work is handed out, so a pending stop costs nothing.
    poll_if_due();
    inside_map = true;
    struct Reset {
        Reset() = default;
        Reset(const Reset&) = delete;
        Reset& operator=(const Reset&) = delete;
        Reset(Reset&&) = delete;
        Reset& operator=(Reset&&) = delete;
        ~Reset() { inside_map = false; }
    } reset;

    Runtime& rt = runtime();
    const std::uint64_t generation = fork_generation.load(std::memory_order_relaxed);
    std::lock_guard map_lock(rt.map_mutex);
    Pool& pool = pool_of(rt);
    Job job{count, body};

    std::unique_lock lock(pool.mutex);
    pool.job = &job;
    ++pool.epoch;
    pool.work_ready.notify_all();
    const auto finished = [&] { return job.finished(); };
    auto* poll = wait_poll.load(std::memory_order_relaxed);
    while (!finished()) {
        if (poll == nullptr) {
            pool.work_done.wait(lock, finished);
            break;
        }
        if (pool.work_done.wait_until(lock, next_poll_at, finished)) break;
        lock.unlock();
        std::exception_ptr error;
        try {
            run_poll(poll);
        } catch (...) {
            error = std::current_exception();
        }
        if (fork_generation.load(std::memory_order_relaxed) != generation) {
            // The poll forked and this is the child: the workers that would
            // finish the map are the parent's, and the pool mutex may be held
            // by one of them forever. The pool is abandoned, never relocked.
            (void)lock.release();
            fail("the process forked during a parallel map, which cannot finish in the child");
        }
        lock.lock();
        if (error) {
            poll = nullptr;
            stop_with(job, std::move(error));
        }
    }
    pool.job = nullptr;
    std::exception_ptr error = std::move(job.error);
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

}  // namespace corvane
