#include "probabilistic.hpp"

#include <limits>
#include <vector>

#include "literal.hpp"

namespace corvane {
namespace {

// A worker's best sample so far. Keeping one per worker instead of every
// sample bounds memory by the number of workers, whatever kmax is.
struct BestSample {
    Solution solution;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
};

// The first sample in index order with the strictly largest score wins, and
// nothing at or below 0.0 replaces the empty start; so between two samples
// the higher score wins and on equal scores the lower index.
bool improves(double score, std::uint64_t index, const BestSample& best) {
    if (!(score > 0.0)) return false;
    return score > best.solution.score || (score == best.solution.score && index < best.index);
}

Solution build_sample(const Task& task, const RealMatrix& heuristic) {
    return build_selection_literally(task, [&](std::size_t k) { return heuristic.data[k]; },
                                     thread_generator());
}

}  // namespace

Solution solve(const ProbabilisticParameters& parameters, const Task& task) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (parameters.kmax > limit / sizeof(Solution)) fail("kmax too large to hold its samples");

    const RealMatrix heuristic = heuristic_matrix(task);
    std::vector<BestSample> best_per_worker(worker_count());
    run_on_pool(parameters.kmax, [&](std::uint64_t index) {
        Solution sample = build_sample(task, heuristic);
        BestSample& best = best_per_worker[current_worker_index()];
        if (improves(sample.score, index, best)) best = {std::move(sample), index};
    });

    BestSample overall{{IntMatrix(task.m, task.n), 0.0}};
    for (BestSample& best : best_per_worker)
        if (improves(best.solution.score, best.index, overall)) overall = std::move(best);
    return std::move(overall.solution);
}

}  // namespace corvane
