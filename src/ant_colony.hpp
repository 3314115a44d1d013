// Ant colony search over budgeted selections.
#pragma once

#include <cstdint>

#include "search.hpp"
#include "task.hpp"

namespace corvane {

struct AntColonyParameters {
    std::uint64_t num_ants = 20;     ///< ants built per iteration
    std::uint64_t kmax = 100;        ///< iterations
    double alpha = 1.0;              ///< pheromone exponent
    double beta = 2.0;               ///< heuristic exponent
    double rho = 0.1;                ///< evaporation rate
    double initial_pheromone = 1.0;  ///< every pheromone cell at the start of a solve
};

using AntSolution = Solution;

/// One ant built plainly by build_selection_literally: grows a budgeted
/// selection, each pair drawn with probability proportional to
/// pow(pheromone, alpha) x pow(heuristic, beta).
[[nodiscard]] AntSolution build_ant_solution(const Task& task, const RealMatrix& pheromone,
                                             const AntColonyParameters& parameters,
                                             const RealMatrix& heuristic);

/// Q: budget over mean resource per pair, times the largest cost (at least 0).
[[nodiscard]] double deposit_scale(const Task& task);

/// Runs kmax iterations of num_ants ants and returns the best selection seen.
[[nodiscard]] Solution solve(const AntColonyParameters& parameters, const Task& task);

/// solve with every ant built by build_ant_solution: the baseline the fast
/// construction is checked and measured against.
[[nodiscard]] Solution solve_literally(const AntColonyParameters& parameters, const Task& task);

}  // namespace corvane
