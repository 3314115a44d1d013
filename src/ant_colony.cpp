#include "ant_colony.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "construction.hpp"
#include "literal.hpp"

namespace corvane {
namespace {

__extension__ using Int128 = __int128;

// Ants built plainly: every step of every ant rescans all pairs and
// recomputes their weights.
struct LiteralAnts {
    const Task& task;
    const AntColonyParameters& parameters;
    const RealMatrix& heuristic;
    const RealMatrix* pheromone = nullptr;

    void start_iteration(const RealMatrix& iteration_pheromone) { pheromone = &iteration_pheromone; }

    [[nodiscard]] Selection build() const {
        return selection_of(build_ant_solution(task, *pheromone, parameters, heuristic));
    }
};

// Ants built on a weight tree: the weights are computed once per iteration
// and shared by all of its ants, and pow(heuristic, beta) once per solve.
struct TreeAnts {
    const Task& task;
    double alpha;
    ResourceOrder order;
    std::vector<double> heuristic_term;
    std::vector<double> weights;
    WeightTree tree;
    std::vector<ConstructionScratch> scratch;  // one per worker

    TreeAnts(const Task& task_, const AntColonyParameters& parameters, const RealMatrix& heuristic)
        : task(task_),
          alpha(parameters.alpha),
          order(order_by_resource(task_)),
          heuristic_term(heuristic.size()),
          weights(heuristic.size()),
          scratch(worker_count()) {
        for_each_in_blocks(heuristic.size(), cell_block, [&](std::size_t k) {
            heuristic_term[k] = std::pow(heuristic.data[k], parameters.beta);
        });
    }

    void start_iteration(const RealMatrix& pheromone) {
        // The same product as the literal ant's, so the same weights.
        for_each_in_blocks(weights.size(), cell_block, [&](std::size_t k) {
            weights[k] = std::pow(pheromone.data[k], alpha) * heuristic_term[k];
        });
        fill_weight_tree(tree, order, weights);
    }

    [[nodiscard]] Selection build() {
        return build_selection(task, order, tree, scratch[current_worker_index()], thread_generator());
    }
};

// The one colony skeleton; Ants decides how each ant is built.
template <class Ants>
Solution run_colony(const AntColonyParameters& parameters, const Task& task) {
    RealMatrix pheromone(task.m, task.n, parameters.initial_pheromone);
    const RealMatrix heuristic = heuristic_matrix(task);
    const double scale = deposit_scale(task);
    Selection best;
    if (parameters.kmax == 0) return materialise(task, best);
    // Each pass over millions of pairs on this thread takes a noticeable
    // time; Ctrl-C is looked for between them.
    poll_if_due();
    Ants ants{task, parameters, heuristic};

    for (std::uint64_t iteration = 0; iteration < parameters.kmax; ++iteration) {
        // Iterations can be short and endless (no ants, huge kmax): Ctrl-C
        // must still get through.
        poll_if_due();
        ants.start_iteration(pheromone);
        const std::vector<Selection> built =
            parallel_map<Selection>(parameters.num_ants, [&](std::uint64_t) { return ants.build(); });
        for (const Selection& ant : built)
            if (ant.score > best.score) best = ant;

        const double factor = 1.0 - parameters.rho;
        for (double& tau : pheromone.data) tau *= factor;
        for (const Selection& ant : built) {
            poll_if_due();
            const double delta = ant.score / scale;
            for (std::size_t k : ant.cells) pheromone.data[k] += delta;
        }
    }
    return materialise(task, best);
}

}  // namespace

AntSolution build_ant_solution(const Task& task, const RealMatrix& pheromone,
                               const AntColonyParameters& parameters, const RealMatrix& heuristic) {
    return build_selection_literally(
        task,
        [&](std::size_t k) {
            return std::pow(pheromone.data[k], parameters.alpha) *
                   std::pow(heuristic.data[k], parameters.beta);
        },
        thread_generator());
}

double deposit_scale(const Task& task) {
    // Summed exactly: a wrapped 64-bit sum would flip the scale's sign.
    Int128 resource_sum = 0;
    for (std::int64_t b : task.b_ij.data) resource_sum += b;
    const double mean_resource =
        static_cast<double>(resource_sum) / (static_cast<double>(task.m) * static_cast<double>(task.n));
    std::int64_t largest_cost = 0;
    for (std::int64_t c : task.c.data) largest_cost = std::max(largest_cost, c);
    const double scale = (static_cast<double>(task.b_total) / mean_resource) * static_cast<double>(largest_cost);
    // With no positive cost a negative mean would make this -0.0, and a
    // negative score would then deposit +inf; a zero scale is +0.0, so that
    // such a score deposits -inf whatever the sign of the mean.
    return scale == 0.0 ? 0.0 : scale;
}

Solution solve(const AntColonyParameters& parameters, const Task& task) {
    return run_colony<TreeAnts>(parameters, task);
}

Solution solve_literally(const AntColonyParameters& parameters, const Task& task) {
    return run_colony<LiteralAnts>(parameters, task);
}

}  // namespace corvane
