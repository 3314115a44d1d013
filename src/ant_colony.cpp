#include "ant_colony.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "literal.hpp"

namespace corvane {
namespace {

__extension__ using Int128 = __int128;

}  // namespace

AntSolution build_ant_solution(const Task& task, const RealMatrix& pheromone,
                               const AntColonyParameters& parameters, const RealMatrix& heuristic) {
    return build_selection_literally(
        task,
        [&](std::size_t k) {
            return std::pow(pheromone.data[k], parameters.alpha) * std::pow(heuristic.data[k], parameters.beta);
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
    return (static_cast<double>(task.b_total) / mean_resource) * static_cast<double>(largest_cost);
}

Solution solve(const AntColonyParameters& parameters, const Task& task) {
    RealMatrix pheromone(task.m, task.n, parameters.initial_pheromone);
    const RealMatrix heuristic = heuristic_matrix(task);
    const double scale = deposit_scale(task);
    Solution best{IntMatrix(task.m, task.n), 0.0};

    for (std::uint64_t iteration = 0; iteration < parameters.kmax; ++iteration) {
        std::vector<AntSolution> ants = parallel_map<AntSolution>(parameters.num_ants, [&](std::uint64_t) {
            return build_ant_solution(task, pheromone, parameters, heuristic);
        });
        for (const AntSolution& ant : ants)
            if (ant.score > best.score) best = ant;

        const double factor = 1.0 - parameters.rho;
        for (double& tau : pheromone.data) tau *= factor;
        for (const AntSolution& ant : ants) {
            const double delta = ant.score / scale;
            for (std::size_t k = 0; k < ant.assignment.size(); ++k)
                if (ant.assignment.data[k] == 1) pheromone.data[k] += delta;
        }
    }
    return best;
}

}  // namespace corvane
