// The process-wide pool of worker threads, sized from the environment, and
// the parallel loops the solvers run on it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "failure.hpp"
#include "matrix.hpp"

namespace corvane {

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

/// body(k) for every k in [0, count), each index handed to a worker on its
/// own while the calling thread waits. The first exception thrown stops the
/// map (indices not yet started are skipped) and is rethrown here once
/// running calls finish. Maps from different threads run one after another;
/// starting a map from inside a body or the wait poll fails. Polls as
/// poll_if_due does when it starts, even for count 0, and while it waits.
void parallel_for(std::uint64_t count, detail::FunctionRef<void(std::uint64_t)> body);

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

/// parallel_for with the indices handed out `grain` at a time, for bodies too
/// small to be worth a hand-off each: indices g * grain up to (g + 1) * grain
/// run in order on one thread. When all of them fit in one grain they run on
/// the calling thread, where waking the workers would cost more than the
/// work; such bodies must not ask for current_worker_index.
template <class F>
void parallel_for(std::size_t count, std::size_t grain, F&& body) {
    if (count <= grain) {
        for (std::size_t k = 0; k < count; ++k) body(k);
        return;
    }
    parallel_for((count + grain - 1) / grain, [&](std::uint64_t g) {
        const std::size_t begin = static_cast<std::size_t>(g) * grain;
        const std::size_t end = std::min(count, begin + grain);
        for (std::size_t k = begin; k < end; ++k) body(k);
    });
}

/// The ordered parallel map: construct(k) for every k, collected in index
/// order, run as parallel_for runs its bodies.
template <class R, class F>
[[nodiscard]] std::vector<R> parallel_map(std::uint64_t count, F&& construct) {
    if (count == 0) {
        poll_if_due();
        return {};
    }
    if (count > std::vector<std::optional<R>>().max_size()) fail("parallel map count out of range");
    if (!fits_in_memory(count, sizeof(std::optional<R>) + sizeof(R))) throw std::bad_alloc();
    std::vector<std::optional<R>> slots(static_cast<std::size_t>(count));
    parallel_for(count, [&](std::uint64_t k) { slots[static_cast<std::size_t>(k)].emplace(construct(k)); });
    std::vector<R> results;
    results.reserve(slots.size());
    for (auto& slot : slots) {
        if (!slot) fail("a construction left no result");
        results.push_back(std::move(*slot));
    }
    return results;
}

}  // namespace corvane
