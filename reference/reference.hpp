// The reference construction, written plainly: every step rescans all pairs.
// The solvers use a faster construction with the same distribution; this one
// is what the core tests check it against and the benchmark measures it
// against. It is not part of the extension.
#pragma once

#include "ant_colony.hpp"
#include "probabilistic.hpp"
#include "random_generator.hpp"
#include "task.hpp"
#include "weighted_choice.hpp"

namespace corvane {

/// Grows a selection pair by pair: each step collects, in row-major order,
/// the unchosen pairs that fit the remaining budget and whose weight is
/// above 0.0, and picks one by weighted choice. `weight(k)` gives the weight
/// of the pair with row-major index k.
template <class Weight>
[[nodiscard]] Solution build_selection_literally(const Task& task, Weight&& weight, Generator& generator) {
    IntMatrix assignment(task.m, task.n);
    std::int64_t used = 0;
    std::vector<std::size_t> candidates;
    std::vector<double> weights;
    for (;;) {
        candidates.clear();
        weights.clear();
        candidates.reserve(assignment.size());
        weights.reserve(assignment.size());
        for (std::size_t k = 0; k < assignment.size(); ++k) {
            if (assignment.data[k] != 0 || !fits_budget(used, task.b_ij.data[k], task.b_total)) continue;
            const double w = weight(k);
            if (!(w > 0.0)) continue;
            candidates.push_back(k);
            weights.push_back(w);
        }
        if (candidates.empty()) break;
        const std::size_t chosen = candidates[weighted_choice(generator, weights)];
        assignment.data[chosen] = 1;
        used += task.b_ij.data[chosen];
    }
    const double score = selection_score(task, assignment);
    return {std::move(assignment), score};
}

using AntSolution = Solution;

/// One ant built plainly by build_selection_literally: grows a budgeted
/// selection, each pair drawn with probability proportional to
/// pow(pheromone, alpha) x pow(heuristic, beta).
[[nodiscard]] AntSolution build_ant_solution(const Task& task, const RealMatrix& pheromone,
                                             const AntColonyParameters& parameters,
                                             const RealMatrix& heuristic);

/// The ant colony solve with every ant built by build_ant_solution.
[[nodiscard]] Solution solve_literally(const AntColonyParameters& parameters, const Task& task);

/// The probabilistic solve with every sample built by build_selection_literally.
[[nodiscard]] Solution solve_literally(const ProbabilisticParameters& parameters, const Task& task);

}  // namespace corvane
