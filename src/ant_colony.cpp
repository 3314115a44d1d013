#include "ant_colony.hpp"

#include <algorithm>
#include <cmath>

#include "checked_arithmetic.hpp"
#include "random_generator.hpp"

namespace corvane {
namespace {

// Ants built on a weight tree: the weights are computed once per iteration
// and shared by all of its ants, and pow(heuristic, beta) once per solve.
struct TreeAnts {
    const Task& task;
    double alpha;
    ResourceOrder order;
    std::vector<double> heuristic_term;
    WeightTree tree;
    std::vector<ConstructionScratch> scratch;  // one per worker

    TreeAnts(const Task& task_, const AntColonyParameters& parameters, const RealMatrix& heuristic)
        : task(task_),
          alpha(parameters.alpha),
          order(order_by_resource(task_)),
          heuristic_term(heuristic.size()),
          scratch(worker_count()) {
        parallel_for(heuristic.size(), cell_block, [&](std::size_t k) {
            heuristic_term[k] = std::pow(heuristic.data[k], parameters.beta);
        });
    }

    void start_iteration(const RealMatrix& pheromone) {
        // The same product as the plainly built ant's, so the same weights,
        // computed straight into the tree's leaves in resource order.
        // pow(x, 1.0) is exactly x (pow is within an ulp of x, which is
        // representable, and keeps NaN, infinities and signed zeros), so the
        // default alpha skips the call.
        start_weight_tree(tree, order.cells.size());
        parallel_for(order.cells.size(), cell_block, [&](std::size_t p) {
            const std::size_t k = order.cells[p];
            const double tau = pheromone.data[k];
            tree.leaves[p] = leaf_weight((alpha == 1.0 ? tau : std::pow(tau, alpha)) * heuristic_term[k]);
        });
        finish_weight_tree(tree);
    }

    [[nodiscard]] Selection build() {
        return build_selection(task, order, tree, scratch[current_worker_index()], thread_generator());
    }
};

}  // namespace

double deposit_scale(const Task& task) {
    // Summed exactly: a wrapped 64-bit sum would flip the scale's sign.
    ExactSum resource_sum;
    for (std::int64_t b : task.b_ij.data) resource_sum.add(b);
    const double mean_resource =
        resource_sum.to_double() / (static_cast<double>(task.m) * static_cast<double>(task.n));
    std::int64_t largest_cost = 0;
    for (std::int64_t c : task.c.data) largest_cost = std::max(largest_cost, c);
    const double scale = (static_cast<double>(task.b_total) / mean_resource) * static_cast<double>(largest_cost);
    // With no positive cost a negative mean would make this -0.0, and a
    // negative score would then deposit +inf; a zero scale is +0.0, so that
    // such a score deposits -inf whatever the sign of the mean.
    return scale == 0.0 ? 0.0 : scale;
}

Solution solve(const AntColonyParameters& parameters, const Task& task) {
    return detail::run_colony<TreeAnts>(parameters, task);
}

}  // namespace corvane
