// Weighted random choice: the plain one over a list of weights, and a sum
// tree that draws from any contiguous range of its leaves in O(log K) steps.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "random_generator.hpp"

namespace corvane {

/// With running sums S_k of the weights, the number of S_0 .. S_{K-2} that
/// are <= r; a draw landing exactly on a boundary picks the later candidate.
[[nodiscard]] std::size_t choose_index(std::span<const double> weights, double r);

/// Index k with probability w_k / sum(w); one 64-bit draw. Every weight must
/// be positive; fails when their sum overflows to infinity.
[[nodiscard]] std::size_t weighted_choice(Generator& g, std::span<const double> weights);

/// Sum tree over K positions. Leaf p holds the weight of position p, or 0.0
/// where that weight is not above 0.0. Every node sums eight consecutive
/// entries of the level below, left to right, so a step reads one run of
/// eight values per level. Sums are always recomputed from what they sum,
/// never adjusted by a change.
struct WeightTree {
    static constexpr std::size_t fanout = 8;
    static constexpr std::size_t max_levels = 24;
    std::size_t size = 0;    ///< positions K; the leaves after them are 0.0 padding
    std::size_t levels = 0;  ///< levels above the leaves; the top one holds only the root
    /// Where each level above the leaves starts in `sums`; each level is
    /// padded with 0.0 to a whole number of nodes of the level above it.
    std::array<std::size_t, max_levels + 1> level_start{};
    std::vector<double> leaves;  ///< a multiple of fanout, 0.0 past the last position
    std::vector<double> sums;    ///< every level above the leaves, lowest first
    std::uint64_t version = 0;   ///< unique per fill, so a copy can tell it is stale
};

/// Refills the tree (reusing its storage) with weights[source[p]] at leaf p,
/// for the source.size() positions.
void fill_weight_tree(WeightTree& tree, std::span<const std::size_t> source, std::span<const double> weights);

/// Makes `copy` equal to `tree` when it holds another fill.
void copy_weight_tree(WeightTree& copy, const WeightTree& tree);

/// Sets leaf p, recomputing the sums above it.
void set_leaf(WeightTree& tree, std::size_t position, double weight);

/// Gives the leaves at `positions` back the weights `filled` has there, as
/// if every one had been set with set_leaf; `filled` is what `tree` was
/// copied from.
void restore_leaves(WeightTree& tree, const WeightTree& filled, std::span<const std::size_t> positions);

/// Consecutive entries [begin, end) of one level of a tree (0 is the leaves).
struct TreeRun {
    std::size_t level;
    std::size_t begin;
    std::size_t end;
};

/// The fewest runs of entries that add up to exactly the leaves of a range
/// of positions, left to right.
struct TreeCover {
    std::array<TreeRun, 2 * WeightTree::max_levels + 1> runs;
    std::size_t count = 0;
};

/// Fills `cover` for the positions [lo, hi).
void cover_positions(const WeightTree& tree, std::size_t lo, std::size_t hi, TreeCover& cover);

/// The total weight of the covered positions, summed run by run.
[[nodiscard]] double cover_total(const WeightTree& tree, const TreeCover& cover);

/// The first covered position whose running sum exceeds r, where r lies in
/// [0, cover_total); as with choose_index, a draw on a boundary picks the
/// later position. Only positions of positive weight are ever picked.
[[nodiscard]] std::size_t pick_position(const WeightTree& tree, const TreeCover& cover, double r);

}  // namespace corvane
