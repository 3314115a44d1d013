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

// Choices between two looks at whether the map was stopped: a few hundred
// microseconds of work, and a cost too small to measure.
constexpr std::size_t stop_check_interval = 1024;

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

// Every sum above the leaf is recomputed from what it sums, so a leaf set to
// 0.0 leaves no rounding residue above it.
void set_leaf(WeightTree& tree, std::size_t position, double weight) {
    tree.leaves[position] = weight;
    const double* below = tree.leaves.data();
    for (std::size_t k = 1; k <= tree.levels; ++k) {
        position /= fanout;
        double* here = level_values(tree, k);
        here[position] = node_sum(below + position * fanout);
        below = here;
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

// Consecutive entries [begin, end) of one level.
struct Run {
    std::size_t level;
    std::size_t begin;
    std::size_t end;
};

// The fewest runs that add up to exactly [lo, hi), left to right: at each
// level the loose entries at either end, below the whole nodes between them.
// Where the range reaches the last position, the padding after it is 0.0,
// so the whole node holding its end stands in for that end.
struct Runs {
    std::array<Run, 2 * WeightTree::max_levels + 1> items;
    std::size_t count = 0;
};

void split_range(const WeightTree& tree, FittingRange range, std::size_t positions, Runs& runs) {
    runs.count = 0;
    std::array<Run, WeightTree::max_levels> right;
    std::size_t right_count = 0;
    const bool to_end = range.hi == positions;
    std::size_t l = range.lo;
    std::size_t r = range.hi;
    for (std::size_t k = 0; l < r; ++k) {
        const std::size_t inner_l = (l + fanout - 1) / fanout * fanout;
        const std::size_t inner_r = to_end ? (r + fanout - 1) / fanout * fanout : r / fanout * fanout;
        if (k == tree.levels || inner_l >= inner_r) {
            runs.items[runs.count++] = {k, l, r};
            break;
        }
        if (l < inner_l) runs.items[runs.count++] = {k, l, inner_l};
        if (inner_r < r) right[right_count++] = {k, inner_r, r};
        l = inner_l / fanout;
        r = inner_r / fanout;
    }
    while (right_count > 0) runs.items[runs.count++] = right[--right_count];
}

double runs_total(const WeightTree& tree, const Runs& runs) {
    double total = 0.0;
    for (std::size_t i = 0; i < runs.count; ++i) {
        const Run run = runs.items[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) total += values[j];
    }
    return total;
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
            for (std::size_t i = first; i < end; i += fanout) __builtin_prefetch(below + i);
            if (first < end) __builtin_prefetch(below + end - 1);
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

// The first position whose running sum over the runs exceeds r. Rounding
// may leave r at or above the last running sum; then the last position of
// positive weight stands in.
std::size_t pick(const WeightTree& tree, const Runs& runs, double r) {
    double acc = 0.0;
    for (std::size_t i = 0; i < runs.count; ++i) {
        const Run run = runs.items[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.begin; j < run.end; ++j) {
            if (acc + values[j] > r) return descend(tree, run.level, j, acc, r);
            acc += values[j];
        }
    }
    for (std::size_t i = runs.count; i-- > 0;) {
        const Run run = runs.items[i];
        const double* values = level_values(tree, run.level);
        for (std::size_t j = run.end; j-- > run.begin;)
            if (values[j] > 0.0) return last_positive(tree, run.level, j);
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
        poll_if_due();  // a pass over millions of pairs takes a while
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
    tree.levels = levels;
    tree.leaves.assign(leaf_count, 0.0);
    tree.sums.assign(sums_size, 0.0);
    // The gather from row-major weights is the costly part, so leaves and
    // their sums are filled in parallel; the levels above are small.
    constexpr std::size_t nodes_per_task = 128;
    double* first_sums = level_values(tree, 1);
    for_each_in_blocks(leaf_count / fanout, nodes_per_task, [&](std::size_t b) {
        const std::size_t end = std::min(positions, (b + 1) * fanout);
        for (std::size_t p = b * fanout; p < end; ++p) {
            const double w = weights[order.cells[p]];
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

Selection build_selection(const Task& task, const ResourceOrder& order, const WeightTree& weights,
                          ConstructionScratch& scratch, Generator& generator) {
    if (weights.version == 0 || weights.leaves.size() < order.cells.size())
        fail("construction over a weight tree not filled for its order");
    WeightTree& tree = scratch.tree;
    if (tree.version != weights.version) {
        tree.levels = weights.levels;
        tree.level_start = weights.level_start;
        tree.leaves.assign(weights.leaves.begin(), weights.leaves.end());
        tree.sums.assign(weights.sums.begin(), weights.sums.end());
    }
    // Marked stale until every chosen leaf is restored, in case a step fails.
    tree.version = 0;

    std::vector<std::size_t>& positions = scratch.positions;
    positions.clear();
    std::int64_t used = 0;
    Runs runs;
    FittingRange range{0, order.cells.size()};
    for (;;) {
        // A construction over millions of pairs can take seconds; a stopped
        // map (Ctrl-C, another worker's failure) must not wait for it.
        if (positions.size() % stop_check_interval == stop_check_interval - 1) abandon_if_map_stopped();
        range = fitting_range(order, used, task.b_total, range);
        split_range(tree, range, order.cells.size(), runs);
        const double total = runs_total(tree, runs);
        if (!(total > 0.0)) break;
        if (!(total < infinity)) fail("weighted choice over an infinite total weight");
        const std::size_t p = pick(tree, runs, uniform_draw(generator) * total);
        positions.push_back(p);
        set_leaf(tree, p, 0.0);
        used += order.resources[p];
    }

    // The tree of sums is small: copying it whole is often cheaper than
    // recomputing the path above every restored leaf, and exact either way.
    const bool copy_sums = positions.size() * tree.levels * fanout > tree.sums.size();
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
    for (std::size_t k : selection.cells) selection.score += pair_score(task, k);
    return selection;
}

}  // namespace corvane
