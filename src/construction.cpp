#include "construction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <optional>

#include "checked_arithmetic.hpp"
#include "failure.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

constexpr double infinity = std::numeric_limits<double>::infinity();

// Choices between two looks at whether the map was stopped: a few hundred
// microseconds of work, and a cost too small to measure.
constexpr std::size_t stop_check_interval = 1024;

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
    // Each pass over millions of pairs takes a while on the calling thread,
    // so Ctrl-C is looked for between them and every 2^20 pairs within them.
    constexpr std::size_t poll_mask = (std::size_t{1} << 20) - 1;
    std::uint64_t differing = 0;
    for (std::int64_t value : b) differing |= static_cast<std::uint64_t>(value ^ b[0]);
    poll_if_due();

    ResourceOrder order;
    order.resources.assign(b.begin(), b.end());
    order.cells.resize(b.size());
    for (std::size_t k = 0; k < b.size(); ++k) order.cells[k] = k;
    std::vector<std::int64_t> next_resources;
    std::vector<std::size_t> next_cells;
    for (int shift = 0; shift < 64; shift += 8) {
        if ((differing >> shift & 0xFF) == 0) continue;
        poll_if_due();
        next_resources.resize(b.size());
        next_cells.resize(b.size());
        std::array<std::size_t, 257> start{};
        for (std::int64_t value : order.resources) ++start[digit(value, shift) + 1];
        for (std::size_t d = 1; d < start.size(); ++d) start[d] += start[d - 1];
        poll_if_due();
        for (std::size_t i = 0; i < b.size(); ++i) {
            if ((i & poll_mask) == poll_mask) poll_if_due();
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
    // b fits exactly when INT64_MIN <= used + b <= b_total, that is when
    // INT64_MIN - used <= b <= b_total - used, bounds that may leave int64.
    const std::span<const std::int64_t> resources = order.resources;
    const std::optional<std::int64_t> upper = checked_sub(b_total, used);
    std::size_t hi = 0;
    if (upper) {
        hi = partition_near(resources, hint.hi, [&](std::int64_t b) { return b <= *upper; });
    } else if (b_total > used) {
        hi = resources.size();  // above every int64
    }
    // With nothing negative spent every b clears the lower bound, which
    // otherwise lies within int64.
    if (used >= 0) return {0, hi};
    const std::int64_t lower = std::numeric_limits<std::int64_t>::min() - used;
    return {partition_near(resources.first(hi), std::min(hint.lo, hi), [&](std::int64_t b) { return b < lower; }),
            hi};
}

Selection build_selection(const Task& task, const ResourceOrder& order, const WeightTree& weights,
                          ConstructionScratch& scratch, Generator& generator) {
    if (weights.version == 0 || weights.leaves.size() < order.cells.size())
        fail("construction over a weight tree not filled for its order");
    WeightTree& tree = scratch.tree;
    copy_weight_tree(tree, weights);
    // Marked stale until every chosen leaf is restored, in case a step fails.
    tree.version = 0;

    std::vector<std::size_t>& positions = scratch.positions;
    positions.clear();
    // The resource of a drawn pair lies far from the tree in memory, and
    // reading it at once would stall every step. While no resource is
    // negative and every pair would still fit however much the drawn but
    // uncounted pairs use, the fitting range is all pairs without knowing
    // `used` exactly; the uncounted resources are added up only when that
    // no longer holds, many loads at a time.
    const std::size_t pair_count = order.cells.size();
    const bool none_negative = pair_count == 0 || order.resources.front() >= 0;
    const std::int64_t largest = pair_count == 0 ? 0 : order.resources.back();
    std::int64_t used = 0;
    std::size_t counted = 0;
    const auto all_pairs_fit_anyway = [&] {
        if (!none_negative) return false;
        // The uncounted pairs and one more, each as large as the largest.
        const auto pairs = static_cast<std::uint64_t>(positions.size() - counted) + 1;
        const std::optional<std::uint64_t> most = checked_mul(pairs, static_cast<std::uint64_t>(largest));
        constexpr auto int64_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        return most && *most <= int64_max && fits_budget(used, static_cast<std::int64_t>(*most), task.b_total);
    };
    TreeCover cover;
    FittingRange range{0, pair_count};
    for (;;) {
        // A construction over millions of pairs can take seconds; a stopped
        // map (Ctrl-C, another worker's failure) must not wait for it.
        if (positions.size() % stop_check_interval == stop_check_interval - 1) abandon_if_map_stopped();
        if (all_pairs_fit_anyway()) {
            range = {0, pair_count};
        } else {
            for (; counted < positions.size(); ++counted) used += order.resources[positions[counted]];
            range = fitting_range(order, used, task.b_total, range);
        }
        cover_positions(tree, range.lo, range.hi, cover);
        const double total = cover_total(tree, cover);
        if (!(total > 0.0)) break;
        if (!(total < infinity)) fail("weighted choice over an infinite total weight");
        const std::size_t p = pick_position(tree, cover, uniform_draw(generator) * total);
        positions.push_back(p);
        set_leaf(tree, p, 0.0);
    }

    restore_leaves(tree, weights, positions);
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
