// The solvers' construction of one selection: the same distribution as
// build_selection_literally, but each step costs O(log K) instead of O(K).
// Pairs are kept sorted by resource use, so the pairs that fit the remaining
// budget form one contiguous range, and a sum tree over that order draws a
// pair from the range with probability proportional to its weight.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "search.hpp"
#include "task.hpp"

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

/// Sum tree over the positions of a ResourceOrder. Leaf p holds the weight of
/// the pair at position p, or 0.0 where that weight is not above 0.0. Every
/// node sums eight consecutive entries of the level below, left to right, so
/// a step reads one run of eight values per level. Sums are always
/// recomputed from what they sum, never adjusted by a change.
struct WeightTree {
    static constexpr std::size_t fanout = 8;
    static constexpr std::size_t max_levels = 24;
    std::size_t levels = 0;  ///< levels above the leaves; the top one holds only the root
    /// Where each level above the leaves starts in `sums`; each level is
    /// padded with 0.0 to a whole number of nodes of the level above it.
    std::array<std::size_t, max_levels + 1> level_start{};
    std::vector<double> leaves;  ///< a multiple of fanout, 0.0 past the last position
    std::vector<double> sums;    ///< every level above the leaves, lowest first
    std::uint64_t version = 0;   ///< unique per fill, so a copy can tell it is stale
};

/// Refills the tree (reusing its storage) with weights[order.cells[p]] at
/// leaf p; `weights` is indexed by row-major pair.
void fill_weight_tree(WeightTree& tree, const ResourceOrder& order, std::span<const double> weights);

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
