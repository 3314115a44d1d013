// Independent random sampling of budgeted selections, keeping the best.
#pragma once

#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include "construction.hpp"
#include "heuristic.hpp"
#include "task.hpp"
#include "worker_pool.hpp"

namespace corvane {

struct ProbabilisticParameters {
    std::uint64_t kmax = 100;  ///< samples drawn per solve
};

/// Draws kmax samples on the worker pool and returns the first one with the
/// strictly largest score above 0.0, or the empty selection with 0.0.
[[nodiscard]] Solution solve(const ProbabilisticParameters& parameters, const Task& task);

namespace detail {

/// A worker's best sample so far. Keeping one per worker instead of every
/// sample bounds memory by the number of workers, whatever kmax is.
struct BestSample {
    Selection selection;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
};

/// Whether a sample replaces `best`. The first sample in index order with the
/// strictly largest score wins, and nothing at or below 0.0 replaces the
/// empty start; so between two samples the higher score wins and on equal
/// scores the lower index.
[[nodiscard]] bool improves(double score, std::uint64_t index, const BestSample& best);

/// The sampling skeleton, whatever builds the samples. `prepare(heuristic)`
/// runs on the calling thread and returns the construction, which each
/// sample calls on a worker.
template <class Prepare>
[[nodiscard]] Solution sample_best(const ProbabilisticParameters& parameters, const Task& task, Prepare&& prepare) {
    // Samples are not kept, but a kmax whose samples could not all be held
    // is still refused at once: no machine would finish drawing them, and a
    // caller is better served by an immediate error than by a solve that
    // runs until it is killed.
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (parameters.kmax > limit / sizeof(Solution)) fail("kmax too large to hold its samples");

    const RealMatrix heuristic = heuristic_matrix(task);
    auto construct = prepare(heuristic);
    std::vector<BestSample> best_per_worker(worker_count());
    parallel_for(parameters.kmax, [&](std::uint64_t index) {
        Selection sample = construct();
        BestSample& best = best_per_worker[current_worker_index()];
        if (improves(sample.score, index, best)) best = {std::move(sample), index};
    });

    BestSample overall;
    for (BestSample& best : best_per_worker)
        if (improves(best.selection.score, best.index, overall)) overall = std::move(best);
    return materialise(task, overall.selection);
}

}  // namespace detail
}  // namespace corvane
