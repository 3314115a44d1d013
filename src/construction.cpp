#include "construction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <limits>

#include "failure.hpp"

namespace corvane {
namespace {

__extension__ using Int128 = __int128;

constexpr double infinity = std::numeric_limits<double>::infinity();

// Starts at 1 so that a scratch tree never filled (version 0) is always stale.
std::atomic<std::uint64_t> next_tree_version{1};

constexpr std::size_t block_size = WeightTree::block_size;

double block_sum(const WeightTree& tree, std::size_t block) {
    const double* leaf = tree.leaves.data() + block * block_size;
    double sum = leaf[0];
    for (std::size_t i = 1; i < block_size; ++i) sum += leaf[i];
    return sum;
}

// Every sum above the leaf is recomputed from what it sums, so a leaf set to
// 0.0 leaves no rounding residue above it.
void set_leaf(WeightTree& tree, std::size_t position, double weight) {
    tree.leaves[position] = weight;
    std::size_t v = tree.block_count + position / block_size;
    double sum = block_sum(tree, position / block_size);
    tree.sums[v] = sum;
    for (; v > 1; v >>= 1) {
        // Addition commutes exactly, so the order of the two children is moot.
        sum += tree.sums[v ^ 1];
        tree.sums[v >> 1] = sum;
    }
}

// The number of leading values that satisfy `holds` (true on a prefix of
// them), searched outward from `hint` with doubling steps. Between two steps
// of a construction the answer rarely moves far, so this usually takes one
// or two probes, and never much more than a binary search.
template <class Holds>
std::size_t partition_near(std::span<const std::int64_t> values, std::size_t hint, Holds holds) {
    const std::size_t n = values.size();
    hint = std::min(hint, n);
    // The answer lies in [lo, hi].
    std::size_t lo = 0;
    std::size_t hi = n;
    if (hint < n && holds(values[hint])) {
        lo = hint + 1;
        for (std::size_t step = 1; lo + step - 1 < n; step *= 2) {
            if (!holds(values[lo + step - 1])) {
                hi = lo + step - 1;
                break;
            }
            lo += step;
        }
    } else if (hint > 0 && !holds(values[hint - 1])) {
        hi = hint - 1;
        for (std::size_t step = 1; step <= hi; step *= 2) {
            if (holds(values[hi - step])) {
                lo = hi - step + 1;
                break;
            }
            hi -= step;
        }
    } else {
        return hint;
    }
    const auto first = values.begin() + static_cast<std::ptrdiff_t>(lo);
    const auto last = values.begin() + static_cast<std::ptrdiff_t>(hi);
    return static_cast<std::size_t>(std::partition_point(first, last, holds) - values.begin());
}

// One term of a range's total: a single leaf, or a node above the blocks.
struct Part {
    std::size_t index;
    bool leaf;
};

// The fewest parts that add up to exactly [lo, hi), left to right: the loose
// leaves at either end, and between them whole blocks covered by at most one
// node per level of the tree from each side.
struct Parts {
    std::array<Part, 2 * block_size + 128> items;
    std::size_t count = 0;
};

double value(const WeightTree& tree, Part part) {
    return part.leaf ? tree.leaves[part.index] : tree.sums[part.index];
}

void split_range(const WeightTree& tree, FittingRange range, Parts& parts) {
    parts.count = 0;
    const std::size_t first_block = range.lo / block_size + (range.lo % block_size != 0);
    const std::size_t end_block = range.hi / block_size;
    if (first_block >= end_block) {
        for (std::size_t p = range.lo; p < range.hi; ++p) parts.items[parts.count++] = {p, true};
        return;
    }
    for (std::size_t p = range.lo; p < first_block * block_size; ++p) parts.items[parts.count++] = {p, true};
    std::array<std::size_t, 64> right;
    std::size_t right_count = 0;
    for (std::size_t l = first_block + tree.block_count, r = end_block + tree.block_count; l < r;
         l >>= 1, r >>= 1) {
        if (l & 1) parts.items[parts.count++] = {l++, false};
        if (r & 1) right[right_count++] = --r;
    }
    while (right_count > 0) parts.items[parts.count++] = {right[--right_count], false};
    for (std::size_t p = end_block * block_size; p < range.hi; ++p) parts.items[parts.count++] = {p, true};
}

std::size_t last_positive_leaf(const WeightTree& tree, std::size_t block) {
    const std::size_t first = block * block_size;
    for (std::size_t p = first + block_size; p-- > first;)
        if (tree.leaves[p] > 0.0) return p;
    fail("a block of positive sum without a positive leaf");
}

// Enters a node only while acc + node > r >= acc, so the node is positive;
// and a right child is entered only when acc + left <= r, which rules out a
// zero right child (the node would equal left). Within the block the same
// test never stops on a zero leaf; if the block's running sum rounds below
// its stored sum, its last positive leaf stands in.
std::size_t descend(const WeightTree& tree, std::size_t v, double acc, double r) {
    while (v < tree.block_count) {
        // Fetch four levels ahead, where the loads would otherwise wait.
        if (16 * v + 15 < tree.sums.size()) {
            __builtin_prefetch(tree.sums.data() + 16 * v);
            __builtin_prefetch(tree.sums.data() + 16 * v + 8);
        }
        const double left = tree.sums[2 * v];
        if (acc + left > r) {
            v = 2 * v;
        } else {
            acc += left;
            v = 2 * v + 1;
        }
    }
    const std::size_t block = v - tree.block_count;
    for (std::size_t p = block * block_size; p < (block + 1) * block_size; ++p) {
        const double w = tree.leaves[p];
        if (acc + w > r) return p;
        acc += w;
    }
    return last_positive_leaf(tree, block);
}

std::size_t last_positive(const WeightTree& tree, std::size_t v) {
    while (v < tree.block_count) v = tree.sums[2 * v + 1] > 0.0 ? 2 * v + 1 : 2 * v;
    return last_positive_leaf(tree, v - tree.block_count);
}

// The first position whose running sum over the parts exceeds r. Rounding
// may leave r at or above the last running sum; then the last position of
// positive weight stands in.
std::size_t pick(const WeightTree& tree, const Parts& parts, double r) {
    double acc = 0.0;
    for (std::size_t i = 0; i < parts.count; ++i) {
        const Part part = parts.items[i];
        const double w = value(tree, part);
        if (acc + w > r) return part.leaf ? part.index : descend(tree, part.index, acc, r);
        acc += w;
    }
    for (std::size_t i = parts.count; i-- > 0;) {
        const Part part = parts.items[i];
        if (value(tree, part) > 0.0) return part.leaf ? part.index : last_positive(tree, part.index);
    }
    fail("no positive weight under a positive total");
}

}  // namespace

Solution materialise(const Task& task, const Selection& selection) {
    IntMatrix assignment(task.m, task.n);
    for (std::size_t k : selection.cells) assignment.data[k] = 1;
    return {std::move(assignment), selection.score};
}

Selection selection_of(const Solution& solution) {
    Selection selection;
    for (std::size_t k = 0; k < solution.assignment.size(); ++k)
        if (solution.assignment.data[k] == 1) selection.cells.push_back(k);
    selection.score = solution.score;
    return selection;
}

ResourceOrder order_by_resource(const Task& task) {
    // Least significant byte first, each pass a stable counting sort, so ties
    // keep the row-major order they start in. Digits are taken with the sign
    // bit flipped, which makes their unsigned order the signed one. Bytes all
    // resources share need no pass; small resources need one or two.
    const std::span<const std::int64_t> b = task.b_ij.data;
    constexpr auto sign = std::uint64_t{1} << 63;
    auto digit = [&](std::int64_t value, int shift) {
        return static_cast<std::size_t>((static_cast<std::uint64_t>(value) ^ sign) >> shift & 0xFF);
    };
    std::uint64_t differing = 0;
    for (std::int64_t value : b) differing |= static_cast<std::uint64_t>(value ^ b[0]);

    ResourceOrder order;
    order.resources.assign(b.begin(), b.end());
    order.cells.resize(b.size());
    for (std::size_t k = 0; k < b.size(); ++k) order.cells[k] = k;
    std::vector<std::int64_t> next_resources;
    std::vector<std::size_t> next_cells;
    for (int shift = 0; shift < 64; shift += 8) {
        if ((differing >> shift & 0xFF) == 0) continue;
        next_resources.resize(b.size());
        next_cells.resize(b.size());
        std::array<std::size_t, 257> start{};
        for (std::int64_t value : order.resources) ++start[digit(value, shift) + 1];
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        for (std::size_t i = 0; i < b.size(); ++i) {
            const std::size_t to = start[digit(order.resources[i], shift)]++;
            next_resources[to] = order.resources[i];
            next_cells[to] = order.cells[i];
        }
        order.resources.swap(next_resources);
        order.cells.swap(next_cells);
    }
    return order;
}

FittingRange fitting_range(const ResourceOrder& order, std::int64_t used, std::int64_t b_total,
                           FittingRange hint) {
    // b fits exactly when INT64_MIN <= used + b <= b_total; in 128 bits
    // neither bound can wrap.
    const Int128 upper = Int128{b_total} - used;
    const std::span<const std::int64_t> resources = order.resources;
    const std::size_t hi =
        partition_near(resources, hint.hi, [&](std::int64_t b) { return Int128{b} <= upper; });
    // With nothing negative spent every b clears the lower bound.
    if (used >= 0) return {0, hi};
    const Int128 lower = Int128{std::numeric_limits<std::int64_t>::min()} - used;
    return {partition_near(resources.first(hi), std::min(hint.lo, hi),
                           [&](std::int64_t b) { return Int128{b} < lower; }),
            hi};
}

void fill_weight_tree(WeightTree& tree, const ResourceOrder& order, std::span<const double> weights) {
    const std::size_t positions = order.cells.size();
    if (weights.size() != positions) fail("weights do not match the pairs of the order");
    if (positions > std::numeric_limits<std::size_t>::max() / 4) fail("too many pairs for a weight tree");
    const std::size_t blocks =
        std::bit_ceil(std::max((positions + block_size - 1) / block_size, std::size_t{1}));
    tree.block_count = blocks;
    tree.leaves.assign(blocks * block_size, 0.0);
    tree.sums.assign(2 * blocks, 0.0);
    // The gather from row-major weights is the costly part, so leaves and
    // their block sums are filled in parallel; the levels above are few.
    constexpr std::size_t blocks_per_task = 128;
    const std::size_t filled_blocks = (positions + block_size - 1) / block_size;
    for_each_in_blocks(filled_blocks, blocks_per_task, [&](std::size_t b) {
        const std::size_t end = std::min(positions, (b + 1) * block_size);
        for (std::size_t p = b * block_size; p < end; ++p) {
            const double w = weights[order.cells[p]];
            tree.leaves[p] = w > 0.0 ? w : 0.0;
        }
        tree.sums[blocks + b] = block_sum(tree, b);
    });
    for (std::size_t v = blocks; v-- > 1;) tree.sums[v] = tree.sums[2 * v] + tree.sums[2 * v + 1];
    tree.version = next_tree_version.fetch_add(1, std::memory_order_relaxed);
}

Selection build_selection(const Task& task, const ResourceOrder& order, const WeightTree& weights,
                          ConstructionScratch& scratch, Generator& generator) {
    if (weights.version == 0 || weights.leaves.size() < order.cells.size())
        fail("construction over a weight tree not filled for its order");
    WeightTree& tree = scratch.tree;
    if (tree.version != weights.version) {
        tree.block_count = weights.block_count;
        tree.leaves.assign(weights.leaves.begin(), weights.leaves.end());
        tree.sums.assign(weights.sums.begin(), weights.sums.end());
    }
    // Marked stale until every chosen leaf is restored, in case a step fails.
    tree.version = 0;

    std::vector<std::size_t>& positions = scratch.positions;
    positions.clear();
    std::int64_t used = 0;
    Parts parts;
    FittingRange range{0, order.cells.size()};
    for (;;) {
        range = fitting_range(order, used, task.b_total, range);
        split_range(tree, range, parts);
        double total = 0.0;
        for (std::size_t i = 0; i < parts.count; ++i) total += value(tree, parts.items[i]);
        if (!(total > 0.0)) break;
        if (!(total < infinity)) fail("weighted choice over an infinite total weight");
        const std::size_t p = pick(tree, parts, uniform_draw(generator) * total);
        positions.push_back(p);
        set_leaf(tree, p, 0.0);
        used += order.resources[p];
    }

    // The tree of sums is small: copying it whole is often cheaper than
    // recomputing the path above every restored leaf, and exact either way.
    const bool copy_sums =
        positions.size() * (std::bit_width(tree.block_count) + block_size) > tree.sums.size();
    for (std::size_t p : positions) {
        if (copy_sums) {
            tree.leaves[p] = weights.leaves[p];
        } else {
            set_leaf(tree, p, weights.leaves[p]);
        }
    }
    if (copy_sums) std::copy(weights.sums.begin(), weights.sums.end(), tree.sums.begin());
    tree.version = weights.version;

    // Row-major order by marking the chosen pairs in a bitmap and scanning it,
    // which leaves the bitmap clear again.
    Selection selection;
    selection.cells.reserve(positions.size());
    std::vector<std::uint64_t>& marks = scratch.marks;
    marks.resize((order.cells.size() + 63) / 64);
    for (std::size_t p : positions) marks[order.cells[p] / 64] |= std::uint64_t{1} << (order.cells[p] % 64);
    for (std::size_t w = 0; w < marks.size(); ++w) {
        for (std::uint64_t bits = marks[w]; bits != 0; bits &= bits - 1)
            selection.cells.push_back(64 * w + static_cast<std::size_t>(std::countr_zero(bits)));
        marks[w] = 0;
    }
    // The same terms in the same order as selection_score, so the same bits.
    for (std::size_t k : selection.cells)
        selection.score += static_cast<double>(task.c.data[k]) * (1.0 - task.omega.data[k]);
    return selection;
}

}  // namespace corvane
