// Ant colony search over budgeted selections.
#pragma once

#include <cstdint>
#include <vector>

#include "construction.hpp"
#include "heuristic.hpp"
#include "task.hpp"
#include "worker_pool.hpp"

namespace corvane {

struct AntColonyParameters {
    std::uint64_t num_ants = 20;     ///< ants built per iteration
    std::uint64_t kmax = 100;        ///< iterations
    double alpha = 1.0;              ///< pheromone exponent
    double beta = 2.0;               ///< heuristic exponent
    double rho = 0.1;                ///< evaporation rate
    double initial_pheromone = 1.0;  ///< every pheromone cell at the start of a solve
};

/// Q: budget over mean resource per pair, times the largest cost (at least
/// 0); +0.0 whenever it is zero.
[[nodiscard]] double deposit_scale(const Task& task);

/// Runs kmax iterations of num_ants ants and returns the best selection seen.
[[nodiscard]] Solution solve(const AntColonyParameters& parameters, const Task& task);

namespace detail {

/// The colony skeleton, whatever builds the ants. `Ants` is made from
/// (task, parameters, heuristic); start_iteration(pheromone) readies an
/// iteration and build() makes one ant's Selection on a worker.
template <class Ants>
[[nodiscard]] Solution run_colony(const AntColonyParameters& parameters, const Task& task) {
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

}  // namespace detail
}  // namespace corvane
