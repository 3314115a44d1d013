// Weighted random choice: the plain one over a list of weights, and a sum
// tree that draws from any contiguous range of its leaves in O(log K) steps.
#pragma once

#include <algorithm>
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
/// entries of the level below (as node_sum adds them), so a step reads one
/// run of eight values per level. Sums are always recomputed from what they
/// sum, never adjusted by a change.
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
    double least_positive = 0.0; ///< the least positive leaf, +inf when there is none
    double greatest = 0.0;       ///< the greatest leaf
};

/// Refills the tree (reusing its storage) with weights[source[p]] at leaf p,
/// for the source.size() positions.
void fill_weight_tree(WeightTree& tree, std::span<const std::size_t> source, std::span<const double> weights);

/// A fill in two steps, for callers that compute each weight where it goes:
/// sizes the tree for `positions` positions, reusing its storage; the caller
/// then sets every one of leaves[0 .. positions) to leaf_weight of its
/// weight, and calls finish_weight_tree.
void start_weight_tree(WeightTree& tree, std::size_t positions);

/// What a leaf holds for weight w: w where it is above 0.0, else 0.0.
[[nodiscard]] inline double leaf_weight(double w) { return w > 0.0 ? w : 0.0; }

/// Sums the leaves as they stand and gives the tree a new version.
void finish_weight_tree(WeightTree& tree);

/// Makes `copy` equal to `tree` when it holds another fill.
void copy_weight_tree(WeightTree& copy, const WeightTree& tree);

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

// The steps a construction takes for every pair it draws, defined here so
// that they inline into its loop.

namespace detail {

inline constexpr std::size_t fanout = WeightTree::fanout;

// Level 0 is the leaves; level k > 0 lies in sums from level_start[k].
inline const double* level_values(const WeightTree& tree, std::size_t k) {
    return k == 0 ? tree.leaves.data() : tree.sums.data() + tree.level_start[k];
}

inline double* level_values(WeightTree& tree, std::size_t k) {
    return k == 0 ? tree.leaves.data() : tree.sums.data() + tree.level_start[k];
}

inline std::size_t level_size(const WeightTree& tree, std::size_t k) {
    if (k == 0) return tree.leaves.size();
    return (k == tree.levels ? tree.sums.size() : tree.level_start[k + 1]) - tree.level_start[k];
}

// Added in pairs, then pairs of pairs: three dependent additions instead of
// seven, on the path every draw recomputes. Any fixed order would do, as
// long as every sum is always recomputed the same way from its children.
inline double node_sum(const double* children) {
    static_assert(fanout == 8);
    const double low = (children[0] + children[1]) + (children[2] + children[3]);
    const double high = (children[4] + children[5]) + (children[6] + children[7]);
    return low + high;
}

inline void prefetch(const void* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;  // only a hint
#endif
}

// Fails: a positive sum was found without a positive term under it.
[[noreturn]] void no_positive_term();

// The last positive entry among n, which must hold one.
inline std::size_t last_positive_of(const double* values, std::size_t n) {
    for (std::size_t i = n; i-- > 0;)
        if (values[i] > 0.0) return i;
    no_positive_term();
}

// Enters a node only while acc + node > r >= acc, so the node is positive,
// and within it takes the first child whose running sum exceeds r, which is
// then positive too. Running sums never fall, so that child is the count of
// those not above r; counting spares a mispredicted branch per level. If
// they all round to r or below, the node's last positive child stands in.
inline std::size_t descend(const WeightTree& tree, std::size_t level, std::size_t v, double acc, double r) {
    for (std::size_t k = level; k-- > 0;) {
        const double* children = level_values(tree, k) + v * fanout;
        // The next line read is one of the eight below these children;
        // fetching them all now overlaps their latency with these sums.
        if (k >= 1) {
            const double* below = level_values(tree, k - 1);
            const std::size_t first = v * fanout * fanout;
            const std::size_t end = std::min(first + fanout * fanout, level_size(tree, k - 1));
            for (std::size_t i = first; i < end; i += fanout) prefetch(below + i);
            if (first < end) prefetch(below + end - 1);
        }
        std::array<double, fanout + 1> running;
        running[0] = acc;
        for (std::size_t i = 0; i < fanout; ++i) running[i + 1] = running[i] + children[i];
        std::size_t chosen = 0;
        for (std::size_t i = 1; i <= fanout; ++i) chosen += running[i] <= r;
        if (chosen == fanout) chosen = last_positive_of(children, fanout);
        acc = running[chosen];
        v = v * fanout + chosen;
    }
    return v;
}

inline std::size_t last_positive(const WeightTree& tree, std::size_t level, std::size_t v) {
    for (std::size_t k = level; k-- > 0;)
        v = v * fanout + last_positive_of(level_values(tree, k) + v * fanout, fanout);
    return v;
}

}  // namespace detail

/// Sets leaf p, recomputing the sums above it.
inline void set_leaf(WeightTree& tree, std::size_t position, double weight) {
    // Every sum above the leaf is recomputed from what it sums, so a leaf set
    // to 0.0 leaves no rounding residue above it.
    tree.leaves[position] = weight;
    const double* below = tree.leaves.data();
    for (std::size_t k = 1; k <= tree.levels; ++k) {
        position /= detail::fanout;
        double* here = detail::level_values(tree, k);
        here[position] = detail::node_sum(below + position * detail::fanout);
        below = here;
    }
}

/// Fills `cover` for the positions [lo, hi).
inline void cover_positions(const WeightTree& tree, std::size_t lo, std::size_t hi, TreeCover& cover) {
    // At each level the loose entries at either end, below the whole nodes
    // between them. Where the range reaches the last position, the padding
    // after it is 0.0, so the whole node holding its end stands in for that end.
    cover.count = 0;
    std::array<TreeRun, WeightTree::max_levels> right;
    std::size_t right_count = 0;
    const bool to_end = hi == tree.size;
    std::size_t l = lo;
    std::size_t r = hi;
    for (std::size_t k = 0; l < r; ++k) {
        const std::size_t inner_l = (l + detail::fanout - 1) / detail::fanout * detail::fanout;
        const std::size_t inner_r = to_end ? (r + detail::fanout - 1) / detail::fanout * detail::fanout
                                          : r / detail::fanout * detail::fanout;
        if (k == tree.levels || inner_l >= inner_r) {
            cover.runs[cover.count++] = {k, l, r};
            break;
        }
        if (l < inner_l) cover.runs[cover.count++] = {k, l, inner_l};
        if (inner_r < r) right[right_count++] = {k, inner_r, r};
        l = inner_l / detail::fanout;
        r = inner_r / detail::fanout;
    }
    while (right_count > 0) cover.runs[cover.count++] = right[--right_count];
}

/// The total weight of the covered positions, summed run by run.
inline double cover_total(const WeightTree& tree, const TreeCover& cover) {
    double total = 0.0;
    for (std::size_t i = 0; i < cover.count; ++i) {
        const TreeRun run = cover.runs[i];
        const double* values = detail::level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) total += values[j];
    }
    return total;
}

/// The first covered position whose running sum exceeds r, where r lies in
/// [0, cover_total); as with choose_index, a draw on a boundary picks the
/// later position. Only positions of positive weight are ever picked.
inline std::size_t pick_position(const WeightTree& tree, const TreeCover& cover, double r) {
    double acc = 0.0;
    for (std::size_t i = 0; i < cover.count; ++i) {
        const TreeRun run = cover.runs[i];
        const double* values = detail::level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) {
            if (acc + values[j] > r) return detail::descend(tree, run.level, j, acc, r);
            acc += values[j];
        }
    }
    // Rounding may leave r at or above the last running sum; then the last
    // position of positive weight stands in.
    for (std::size_t i = cover.count; i-- > 0;) {
        const TreeRun run = cover.runs[i];
        const double* values = detail::level_values(tree, run.level);
        for (std::size_t j = run.end; j-- > run.begin;)
            if (values[j] > 0.0) return detail::last_positive(tree, run.level, j);
    }
    detail::no_positive_term();
}

}  // namespace corvane
