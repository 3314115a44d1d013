#include "weighted_choice.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "failure.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

using detail::fanout;
using detail::level_values;
using detail::node_sum;

// Starts at 1 so that a scratch tree never filled (version 0) is always stale.
std::atomic<std::uint64_t> next_tree_version{1};

}  // namespace

void detail::no_positive_term() { fail("a positive sum without a positive term"); }

std::size_t choose_index(std::span<const double> weights, double r) {
    // The sums only grow, so the count of boundaries <= r is the index of the
    // first one above it; rebuilding them here saves storing them.
    double sum = 0.0;
    std::size_t k = 0;
    for (; k + 1 < weights.size(); ++k) {
        sum += weights[k];
        if (sum > r) break;
    }
    return k;
}

std::size_t weighted_choice(Generator& g, std::span<const double> weights) {
    if (weights.empty()) fail("weighted choice over no candidates");
    double total = weights[0];
    for (std::size_t k = 1; k < weights.size(); ++k) total += weights[k];
    if (!(total < std::numeric_limits<double>::infinity()))
        fail("weighted choice over an infinite total weight");
    return choose_index(weights, uniform_draw(g) * total);
}

void start_weight_tree(WeightTree& tree, std::size_t positions) {
    if (positions > std::numeric_limits<std::size_t>::max() / 4) fail("too many pairs for a weight tree");
    // Each level holds whole nodes of the level above it, up to a lone root.
    const std::size_t leaf_count = (std::max(positions, std::size_t{1}) + fanout - 1) / fanout * fanout;
    std::size_t levels = 0;
    std::size_t sums_size = 0;
    for (std::size_t nodes = leaf_count / fanout;; nodes = (nodes + fanout - 1) / fanout) {
        tree.level_start[++levels] = sums_size;
        if (nodes == 1) {
            sums_size += 1;
            break;
        }
        sums_size += (nodes + fanout - 1) / fanout * fanout;
    }
    tree.size = positions;
    tree.levels = levels;
    // The caller sets every leaf before the sums are taken, so only the
    // padding after the last position needs clearing here.
    tree.leaves.resize(leaf_count);
    std::fill(tree.leaves.begin() + static_cast<std::ptrdiff_t>(positions), tree.leaves.end(), 0.0);
    tree.sums.assign(sums_size, 0.0);
    tree.version = 0;
}

void finish_weight_tree(WeightTree& tree) {
    // The lowest level of sums reads every leaf, so it is taken in parallel,
    // noting the range of the leaves on the way, one range per grain of
    // nodes; the levels above are small.
    constexpr std::size_t nodes_per_grain = 4096;
    std::size_t nodes = tree.leaves.size() / fanout;
    // A cache line each, as the grains' threads update them node by node.
    struct alignas(64) Range {
        double least_positive = std::numeric_limits<double>::infinity();
        double greatest = 0.0;
    };
    std::vector<Range> ranges((nodes + nodes_per_grain - 1) / nodes_per_grain);
    double* first_sums = level_values(tree, 1);
    parallel_for(nodes, nodes_per_grain, [&](std::size_t v) {
        const double* children = tree.leaves.data() + v * fanout;
        first_sums[v] = node_sum(children);
        Range& range = ranges[v / nodes_per_grain];  // only this grain's thread writes it
        for (std::size_t i = 0; i < fanout; ++i) {
            if (children[i] > 0.0) range.least_positive = std::min(range.least_positive, children[i]);
            range.greatest = std::max(range.greatest, children[i]);
        }
    });
    for (std::size_t k = 2; k <= tree.levels; ++k) {
        nodes = (nodes + fanout - 1) / fanout;
        const double* below = level_values(tree, k - 1);
        double* here = level_values(tree, k);
        for (std::size_t v = 0; v < nodes; ++v) here[v] = node_sum(below + v * fanout);
    }
    tree.least_positive = std::numeric_limits<double>::infinity();
    tree.greatest = 0.0;
    for (const Range& range : ranges) {
        tree.least_positive = std::min(tree.least_positive, range.least_positive);
        tree.greatest = std::max(tree.greatest, range.greatest);
    }
    tree.version = next_tree_version.fetch_add(1, std::memory_order_relaxed);
}

void fill_weight_tree(WeightTree& tree, std::span<const std::size_t> source, std::span<const double> weights) {
    if (weights.size() != source.size()) fail("a weight for every position, and only those");
    start_weight_tree(tree, source.size());
    parallel_for(source.size(), cell_block, [&](std::size_t p) { tree.leaves[p] = leaf_weight(weights[source[p]]); });
    finish_weight_tree(tree);
}

void copy_weight_tree(WeightTree& copy, const WeightTree& tree) {
    if (copy.version == tree.version) return;
    copy.size = tree.size;
    copy.levels = tree.levels;
    copy.level_start = tree.level_start;
    copy.leaves.assign(tree.leaves.begin(), tree.leaves.end());
    copy.sums.assign(tree.sums.begin(), tree.sums.end());
    copy.version = tree.version;
    copy.least_positive = tree.least_positive;
    copy.greatest = tree.greatest;
}

void restore_leaves(WeightTree& tree, const WeightTree& filled, std::span<const std::size_t> positions) {
    // Three ways, all exact; the cheapest for how much was touched. Leaves
    // restored one by one are scattered reads and writes, so once a few per
    // cent of them were touched one sequential copy of all is faster.
    if (positions.size() * 32 > tree.leaves.size()) {
        std::copy(filled.leaves.begin(), filled.leaves.end(), tree.leaves.begin());
        std::copy(filled.sums.begin(), filled.sums.end(), tree.sums.begin());
        return;
    }
    // The tree of sums is small: copying it whole is often cheaper than
    // recomputing the path above every restored leaf.
    const bool copy_sums = positions.size() * tree.levels * fanout > tree.sums.size();
    for (std::size_t p : positions) {
        if (copy_sums) {
            tree.leaves[p] = filled.leaves[p];
        } else {
            set_leaf(tree, p, filled.leaves[p]);
        }
    }
    if (copy_sums) std::copy(filled.sums.begin(), filled.sums.end(), tree.sums.begin());
}

}  // namespace corvane
