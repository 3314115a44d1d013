#include "weighted_choice.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "failure.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

// Starts at 1 so that a scratch tree never filled (version 0) is always stale.
std::atomic<std::uint64_t> next_tree_version{1};

constexpr std::size_t fanout = WeightTree::fanout;

// Level 0 is the leaves; level k > 0 lies in sums from level_start[k].
const double* level_values(const WeightTree& tree, std::size_t k) {
    return k == 0 ? tree.leaves.data() : tree.sums.data() + tree.level_start[k];
}

double* level_values(WeightTree& tree, std::size_t k) {
    return k == 0 ? tree.leaves.data() : tree.sums.data() + tree.level_start[k];
}

std::size_t level_size(const WeightTree& tree, std::size_t k) {
    if (k == 0) return tree.leaves.size();
    return (k == tree.levels ? tree.sums.size() : tree.level_start[k + 1]) - tree.level_start[k];
}

double node_sum(const double* children) {
    double sum = children[0];
    for (std::size_t i = 1; i < fanout; ++i) sum += children[i];
    return sum;
}

void prefetch(const double* address) {
#if defined(__GNUC__) || defined(__clang__)
    __builtin_prefetch(address);
#else
    (void)address;  // only a hint
#endif
}

// The last positive entry among n, which must hold one.
std::size_t last_positive_of(const double* values, std::size_t n) {
    for (std::size_t i = n; i-- > 0;)
        if (values[i] > 0.0) return i;
    fail("a positive sum without a positive term");
}

// Enters a node only while acc + node > r >= acc, so the node is positive,
// and within it takes the first child whose running sum exceeds r, which is
// then positive too. Running sums never fall, so that child is the count of
// those not above r; counting spares a mispredicted branch per level. If
// they all round to r or below, the node's last positive child stands in.
std::size_t descend(const WeightTree& tree, std::size_t level, std::size_t v, double acc, double r) {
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

std::size_t last_positive(const WeightTree& tree, std::size_t level, std::size_t v) {
    for (std::size_t k = level; k-- > 0;)
        v = v * fanout + last_positive_of(level_values(tree, k) + v * fanout, fanout);
    return v;
}

}  // namespace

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

void fill_weight_tree(WeightTree& tree, std::span<const std::size_t> source, std::span<const double> weights) {
    const std::size_t positions = source.size();
    if (weights.size() != positions) fail("a weight for every position, and only those");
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
    tree.leaves.assign(leaf_count, 0.0);
    tree.sums.assign(sums_size, 0.0);
    // The gather from row-major weights is the costly part, so leaves and
    // their sums are filled in parallel; the levels above are small.
    constexpr std::size_t nodes_per_task = 128;
    double* first_sums = level_values(tree, 1);
    parallel_for(leaf_count / fanout, nodes_per_task, [&](std::size_t b) {
        const std::size_t end = std::min(positions, (b + 1) * fanout);
        for (std::size_t p = b * fanout; p < end; ++p) {
            const double w = weights[source[p]];
            tree.leaves[p] = w > 0.0 ? w : 0.0;
        }
        first_sums[b] = node_sum(tree.leaves.data() + b * fanout);
    });
    std::size_t nodes = leaf_count / fanout;
    for (std::size_t k = 2; k <= levels; ++k) {
        nodes = (nodes + fanout - 1) / fanout;
        const double* below = level_values(tree, k - 1);
        double* here = level_values(tree, k);
        for (std::size_t v = 0; v < nodes; ++v) here[v] = node_sum(below + v * fanout);
    }
    tree.version = next_tree_version.fetch_add(1, std::memory_order_relaxed);
}

void set_leaf(WeightTree& tree, std::size_t position, double weight) {
    // Every sum above the leaf is recomputed from what it sums, so a leaf set
    // to 0.0 leaves no rounding residue above it.
    tree.leaves[position] = weight;
    const double* below = tree.leaves.data();
    for (std::size_t k = 1; k <= tree.levels; ++k) {
        position /= fanout;
        double* here = level_values(tree, k);
        here[position] = node_sum(below + position * fanout);
        below = here;
    }
}

void copy_weight_tree(WeightTree& copy, const WeightTree& tree) {
    if (copy.version == tree.version) return;
    copy.size = tree.size;
    copy.levels = tree.levels;
    copy.level_start = tree.level_start;
    copy.leaves.assign(tree.leaves.begin(), tree.leaves.end());
    copy.sums.assign(tree.sums.begin(), tree.sums.end());
    copy.version = tree.version;
}

void restore_leaves(WeightTree& tree, const WeightTree& filled, std::span<const std::size_t> positions) {
    // The tree of sums is small: copying it whole is often cheaper than
    // recomputing the path above every restored leaf, and exact either way.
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

void cover_positions(const WeightTree& tree, std::size_t lo, std::size_t hi, TreeCover& cover) {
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
        const std::size_t inner_l = (l + fanout - 1) / fanout * fanout;
        const std::size_t inner_r = to_end ? (r + fanout - 1) / fanout * fanout : r / fanout * fanout;
        if (k == tree.levels || inner_l >= inner_r) {
            cover.runs[cover.count++] = {k, l, r};
            break;
        }
        if (l < inner_l) cover.runs[cover.count++] = {k, l, inner_l};
        if (inner_r < r) right[right_count++] = {k, inner_r, r};
        l = inner_l / fanout;
        r = inner_r / fanout;
    }
    while (right_count > 0) cover.runs[cover.count++] = right[--right_count];
}

double cover_total(const WeightTree& tree, const TreeCover& cover) {
    double total = 0.0;
    for (std::size_t i = 0; i < cover.count; ++i) {
        const TreeRun run = cover.runs[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) total += values[j];
    }
    return total;
}

std::size_t pick_position(const WeightTree& tree, const TreeCover& cover, double r) {
    double acc = 0.0;
    for (std::size_t i = 0; i < cover.count; ++i) {
        const TreeRun run = cover.runs[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) {
            if (acc + values[j] > r) return descend(tree, run.level, j, acc, r);
            acc += values[j];
        }
    }
    // Rounding may leave r at or above the last running sum; then the last
    // position of positive weight stands in.
    for (std::size_t i = cover.count; i-- > 0;) {
        const TreeRun run = cover.runs[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.end; j-- > run.begin;)
            if (values[j] > 0.0) return last_positive(tree, run.level, j);
    }
    fail("no positive weight under a positive total");
}

}  // namespace corvane
