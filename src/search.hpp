// Search primitives shared by the solvers: the heuristic matrix, random draws
// and the worker pool that runs independent constructions in parallel.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "matrix.hpp"
#include "task.hpp"

namespace corvane {

/// Per-cell desirability (1 - omega) * c / b, or 0 where b is 0.
[[nodiscard]] RealMatrix heuristic_matrix(const Task& task);

/// A 256-bit ChaCha key as eight little-endian words.
using ChaChaKey = std::array<std::uint32_t, 8>;

/// One 64-byte ChaCha output block as sixteen words.
using ChaChaBlock = std::array<std::uint32_t, 16>;

/// The key whose words are the little-endian reading of the 32 bytes.
[[nodiscard]] ChaChaKey chacha_key_from_bytes(std::span<const std::byte, 32> bytes);

/// The ChaCha block for a key and input words 12..15 (counter and nonce in
/// whichever layout the caller uses); rounds must be even.
[[nodiscard]] ChaChaBlock chacha_block(const ChaChaKey& key,
                                       const std::array<std::uint32_t, 4>& counter_and_nonce, int rounds);

/// The ChaCha block with a 64-bit block counter in words 12-13 and a 64-bit
/// nonce in words 14-15, low words first.
[[nodiscard]] ChaChaBlock chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t nonce,
                                       int rounds);

/// ChaCha12 random generator for one thread. Each key yields the blocks for
/// counters 0, 1, 2, ... under nonce 0, four blocks per refill; after 65,536
/// bytes of output, and in the child after fork(), it takes a fresh key.
class Generator {
public:
    /// Where fresh keys come from.
    using KeySource = ChaChaKey (*)();

    /// Keyed, and later rekeyed, from the operating system.
    Generator();
    /// Starts from the given key and takes every later key from rekey.
    Generator(const ChaChaKey& key, KeySource rekey);

    /// The next 32-bit output word.
    [[nodiscard]] std::uint32_t next_u32();
    /// Two consecutive output words, the earlier one as the low half.
    [[nodiscard]] std::uint64_t next_u64();

private:
    static constexpr std::size_t buffer_words = 64;
    static constexpr std::uint32_t refills_per_key = 256;

    void start_key(const ChaChaKey& key);
    void refill();

    ChaChaKey key_{};
    KeySource rekey_ = nullptr;
    std::uint64_t fork_generation_ = 0;
    std::uint64_t next_block_ = 0;
    std::uint32_t refills_ = 0;
    std::size_t position_ = buffer_words;
    std::array<std::uint32_t, buffer_words> buffer_{};
};

/// The calling thread's generator, created on first use.
[[nodiscard]] Generator& thread_generator();

/// (v >> 12) * 2^-52: the top 52 bits of v as a double in [0, 1).
[[nodiscard]] double uniform_from_bits(std::uint64_t v);

/// A uniform double in [0, 1) from one 64-bit draw.
[[nodiscard]] double uniform_draw(Generator& g);

/// With running sums S_k of the weights, the number of S_0 .. S_{K-2} that
/// are <= r; a draw landing exactly on a boundary picks the later candidate.
[[nodiscard]] std::size_t choose_index(std::span<const double> weights, double r);

/// Index k with probability w_k / sum(w); one 64-bit draw. Every weight must
/// be positive; fails when their sum overflows to infinity.
[[nodiscard]] std::size_t weighted_choice(Generator& g, std::span<const double> weights);

/// An unsigned decimal with an optional leading '+', or nothing when the text
/// is anything else or exceeds 64 bits.
[[nodiscard]] std::optional<std::uint64_t> parse_thread_count(std::string_view text);

/// The pool size the environment asks for: RAYON_NUM_THREADS when positive,
/// else (unless it reads exactly 0) RAYON_RS_NUM_CPUS when positive, else the
/// processor count, at least 1.
[[nodiscard]] std::uint64_t pool_size(std::optional<std::string> rayon_num_threads,
                                      std::optional<std::string> rayon_rs_num_cpus, std::uint64_t processors);

/// Most worker threads the pool starts, whatever size is asked for.
inline constexpr std::uint64_t max_worker_threads = 1024;

/// Threads of the process-wide pool, creating the pool on first call.
[[nodiscard]] std::uint64_t worker_count();

/// A function the thread waiting on a parallel map calls about every 20 ms;
/// if it throws, the map stops early and rethrows. Null disables it.
void set_wait_poll(void (*poll)());

/// Calls the wait poll when 20 ms have passed since it last ran on this
/// thread, letting what it throws through. For loops on the calling thread
/// that can run long between parallel maps (a map also polls when due, as it
/// starts). Costs one clock read; does nothing on a worker or inside a map.
void poll_if_due();

namespace detail {

// Non-owning reference to a callable, so the pool core need not be a template.
// Binding a temporary is safe for the length of the call it is passed to.
template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> && std::is_invocable_r_v<R, F&, Args...>)
        // The constraint keeps copies and moves of FunctionRef itself away.
        FunctionRef(F&& callable)  // NOLINT(bugprone-forwarding-reference-overload)
        : object_(const_cast<void*>(static_cast<const void*>(std::addressof(callable)))),
          call_([](void* object, Args... args) -> R {
              return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
          }) {}

    R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

private:
    void* object_;
    R (*call_)(void*, Args...);
};

}  // namespace detail

/// body(k) for every k in [0, count), run on the pool's workers while the
/// calling thread waits. The first exception thrown stops the map (indices not
/// yet started are skipped) and is rethrown here once running calls finish.
/// Maps from different threads run one after another; starting a map from
/// inside a body or the wait poll fails. Polls as poll_if_due does when it
/// starts, even for count 0, and while it waits.
void run_on_pool(std::uint64_t count, detail::FunctionRef<void(std::uint64_t)> body);

/// Thrown out of a body that gives up because its map was stopped; the map
/// rethrows the error that stopped it instead.
struct MapStopped {};

/// Throws MapStopped when the map whose body the calling thread runs has been
/// stopped (a body failed, or the wait poll threw, say on Ctrl-C). Long bodies
/// call it every few thousand steps so that a stop need not wait for them to
/// finish. Does nothing outside a map's body.
void abandon_if_map_stopped();

/// The calling worker's index in [0, worker_count()); fails off the pool.
[[nodiscard]] std::uint64_t current_worker_index();

/// Cells per block when a pass over a matrix is spread over the pool: enough
/// work per block to outweigh handing it out.
inline constexpr std::size_t cell_block = 1024;

/// f(k) for every k in [0, count), in blocks of `block` indices spread over
/// the pool; a single block runs on the calling thread, where waking the
/// workers would cost more than the work.
template <class F>
void for_each_in_blocks(std::size_t count, std::size_t block, F&& f) {
    if (count <= block) {
        for (std::size_t k = 0; k < count; ++k) f(k);
        return;
    }
    run_on_pool((count + block - 1) / block, [&](std::uint64_t b) {
        const std::size_t begin = static_cast<std::size_t>(b) * block;
        const std::size_t end = std::min(count, begin + block);
        for (std::size_t k = begin; k < end; ++k) f(k);
    });
}

/// run_on_pool collecting construct(k) for every k, in index order.
template <class R, class F>
[[nodiscard]] std::vector<R> parallel_map(std::uint64_t count, F&& construct) {
    if (count == 0) {
        poll_if_due();
        return {};
    }
    if (count > std::vector<std::optional<R>>().max_size()) fail("parallel map count out of range");
    if (!fits_in_memory(count, sizeof(std::optional<R>) + sizeof(R))) throw std::bad_alloc();
    std::vector<std::optional<R>> slots(static_cast<std::size_t>(count));
    auto body = [&](std::uint64_t k) { slots[static_cast<std::size_t>(k)].emplace(construct(k)); };
    run_on_pool(count, body);
    std::vector<R> results;
    results.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot) fail("a construction left no result");
        results.push_back(std::move(*slot));
    }
    return results;
}

}  // namespace corvane
