// The solvers' construction of one selection: the same distribution as the
// plain reference construction (reference/), but each step costs O(log K)
// instead of O(K).
// Pairs are kept sorted by resource use, so the pairs that fit the remaining
// budget form one contiguous range, and a sum tree over that order draws a
// pair from the range with probability proportional to its weight.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "random_generator.hpp"
#include "task.hpp"
#include "weighted_choice.hpp"

namespace corvane {

/// A construction's outcome: the chosen pairs as ascending row-major indices,
/// and their score as selection_score gives it.
struct Selection {
    std::vector<std::size_t> cells;
    double score = 0.0;
};

/// The 0/1 matrix of a selection.
[[nodiscard]] Solution materialise(const Task& task, const Selection& selection);

/// The selection a 0/1 matrix holds, with its score.
[[nodiscard]] Selection selection_of(const Solution& solution);

/// The pairs sorted by b_ij, ties in row-major order; fixed for a solve.
struct ResourceOrder {
    std::vector<std::size_t> cells;       ///< row-major index of the pair at each position
    std::vector<std::int64_t> resources;  ///< its b_ij, ascending
};

[[nodiscard]] ResourceOrder order_by_resource(const Task& task);

/// A range [lo, hi) of positions of a ResourceOrder.
struct FittingRange {
    std::size_t lo = 0;
    std::size_t hi = 0;
};

/// Positions [lo, hi) of the pairs that fit when `used` is spent. The search
/// starts from `hint`, usually the range before the last step, and is quick
/// when the range moved little; any hint gives the same answer.
[[nodiscard]] FittingRange fitting_range(const ResourceOrder& order, std::int64_t used, std::int64_t b_total,
                                         FittingRange hint = {});

/// A worker's own copy of the tree and buffers, reused between constructions
/// so that a construction allocates only its result. Aligned so that two
/// workers' records never share a cache line.
struct alignas(64) ConstructionScratch {
    WeightTree tree;
    std::vector<std::size_t> positions;
    std::vector<std::uint64_t> marks;  ///< one bit per pair, clear between constructions
};

/// One construction: pairs are drawn from the fitting range with probability
/// weight / total, one uniform_draw per pair, until the range holds no
/// weight. Fails, like weighted_choice, when the total is +inf. `scratch`
/// takes a copy of `weights` when its copy is stale and is left equal to it.
[[nodiscard]] Selection build_selection(const Task& task, const ResourceOrder& order,
                                        const WeightTree& weights, ConstructionScratch& scratch,
                                        Generator& generator);

}  // namespace corvane
