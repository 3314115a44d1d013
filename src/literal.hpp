// The construction of one selection written plainly: every step rescans all
// pairs. The solvers use a faster construction with the same distribution;
// this one is the reference it is checked and measured against.
#pragma once

#include "search.hpp"
#include "task.hpp"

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

}  // namespace corvane
