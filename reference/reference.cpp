#include "reference.hpp"

#include <cmath>

namespace corvane {
namespace {

// Every step of every ant rescans all pairs and recomputes their weights.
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

Solution solve_literally(const AntColonyParameters& parameters, const Task& task) {
    return detail::run_colony<LiteralAnts>(parameters, task);
}

Solution solve_literally(const ProbabilisticParameters& parameters, const Task& task) {
    return detail::sample_best(parameters, task, [&](const RealMatrix& heuristic) {
        return [&task, weights = &heuristic.data] {
            return selection_of(build_selection_literally(
                task, [&](std::size_t k) { return (*weights)[k]; }, thread_generator()));
        };
    });
}

}  // namespace corvane
