/*
 * Runs the sampling skeleton, preparing once on the calling thread a resource order and a weight
 * tree filled from the heuristic, then building each sample on a worker with its own scratch and
 * thread generator.
 */
#include "probabilistic.hpp"

#include "random_generator.hpp"

namespace corvane {

bool detail::improves(double score, std::uint64_t index, const BestSample& best) {
    // Written as a negation so that a NaN score is rejected as well.
    if (!(score > 0.0)) return false;
    return score > best.selection.score || (score == best.selection.score && index < best.index);
}

Solution solve(const ProbabilisticParameters& parameters, const Task& task) {
    ResourceOrder order;
    WeightTree weights;
    std::vector<ConstructionScratch> scratch;
    return detail::sample_best(parameters, task, [&](const RealMatrix& heuristic) {
        order = order_by_resource(task);
        fill_weight_tree(weights, order.cells, heuristic.data);
        // One scratch per worker, indexed by current_worker_index, so samples running at the same
        // time never share one.
        scratch.resize(worker_count());
        return [&] {
            return build_selection(task, order, weights, scratch[current_worker_index()], thread_generator());
        };
    });
}

}  // namespace corvane
