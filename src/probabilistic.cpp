#include "probabilistic.hpp"

#include <limits>
#include <vector>

#include "construction.hpp"
#include "literal.hpp"

namespace corvane {
namespace {

// A worker's best sample so far. Keeping one per worker instead of every
// sample bounds memory by the number of workers, whatever kmax is.
struct BestSample {
    Selection selection;
    std::uint64_t index = std::numeric_limits<std::uint64_t>::max();
};

// The first sample in index order with the strictly largest score wins, and
// nothing at or below 0.0 replaces the empty start; so between two samples
// the higher score wins and on equal scores the lower index.
bool improves(double score, std::uint64_t index, const BestSample& best) {
    if (!(score > 0.0)) return false;
    return score > best.selection.score || (score == best.selection.score && index < best.index);
}

// The one sampling skeleton. `prepare(heuristic)` runs on the calling thread
// and returns the construction, which each sample calls on a worker.
template <class Prepare>
Solution sample_best(const ProbabilisticParameters& parameters, const Task& task, Prepare&& prepare) {
    constexpr auto limit = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (parameters.kmax > limit / sizeof(Solution)) fail("kmax too large to hold its samples");

    const RealMatrix heuristic = heuristic_matrix(task);
    auto construct = prepare(heuristic);
    std::vector<BestSample> best_per_worker(worker_count());
    run_on_pool(parameters.kmax, [&](std::uint64_t index) {
        Selection sample = construct();
        BestSample& best = best_per_worker[current_worker_index()];
        if (improves(sample.score, index, best)) best = {std::move(sample), index};
    });

    BestSample overall;
    for (BestSample& best : best_per_worker)
        if (improves(best.selection.score, best.index, overall)) overall = std::move(best);
    return materialise(task, overall.selection);
}

}  // namespace

Solution solve(const ProbabilisticParameters& parameters, const Task& task) {
    ResourceOrder order;
    WeightTree weights;
    std::vector<ConstructionScratch> scratch;
    return sample_best(parameters, task, [&](const RealMatrix& heuristic) {
        order = order_by_resource(task);
        fill_weight_tree(weights, order, heuristic.data);
        scratch.resize(worker_count());
        return [&] {
            return build_selection(task, order, weights, scratch[current_worker_index()], thread_generator());
        };
    });
}

Solution solve_literally(const ProbabilisticParameters& parameters, const Task& task) {
    return sample_best(parameters, task, [&](const RealMatrix& heuristic) {
        return [&task, weights = &heuristic.data] {
            return selection_of(build_selection_literally(
                task, [&](std::size_t k) { return (*weights)[k]; }, thread_generator()));
        };
    });
}

}  // namespace corvane
