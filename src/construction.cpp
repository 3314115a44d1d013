#include "construction.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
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

namespace {

// The chosen positions, drawn one at a time by descents of the scratch tree.
void draw_by_tree(const Task& task, const ResourceOrder& order, const WeightTree& weights,
                  ConstructionScratch& scratch, Generator& generator) {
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
}

// Race times are grouped by the top bits of their IEEE pattern (positive
// doubles order as their bits do); by default the exponent and seven bits of
// fraction, so a group spans under 1 % of its time.
constexpr std::size_t time_groups(int shift) { return std::uint64_t{0x7FF} << 52 >> shift; }

std::size_t time_group(double time, int shift) { return std::bit_cast<std::uint64_t>(time) >> shift; }

// Weights from 2^-900 to 2^900 give every time a normal double, so no two
// times tie by rounding to 0 or +inf; outside them the tree draws.
constexpr double least_raced_weight = 0x1p-900;
constexpr double greatest_raced_weight = 0x1p900;

// Pairs passed between two looks at whether the map was stopped.
constexpr std::size_t race_stop_check_interval = std::size_t{1} << 16;

// How far past the last construction's last pair a race looks before it
// gives every remaining pair a time.
constexpr double horizon_margin = 1.25;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

bool race_applies(const ResourceOrder& order, const WeightTree& weights) {
    return (order.resources.empty() || order.resources.front() >= 0) &&
           (weights.greatest == 0.0 ||
            (weights.least_positive >= least_raced_weight && weights.greatest <= greatest_raced_weight));
}

// A race costs a few nanoseconds for every pair that fits at all, a descent
// of the tree about a hundred for every pair chosen; measured, the race is
// the quicker once about one pair in 32 is chosen. The last construction
// tells how many will be.
bool race_is_quicker(const ResourceOrder& order, const ConstructionScratch& scratch) {
    return scratch.last_pair_count * 32 >= order.cells.size() || scratch.last_pair_count == 0;
}

// Groups [begin, end) of race times.
struct RaceSpan {
    std::size_t begin = 0;
    std::size_t end = 0;
};

// One construction by a race. Pairs due before a horizon get their times
// and are taken in their order; if the budget lasts past the horizon, the
// pairs left race on in further rounds.
class Race {
public:
    Race(const Task& task, const ResourceOrder& order, const WeightTree& weights, ConstructionScratch& scratch,
         Generator& generator)
        : task_(task), order_(order), weights_(weights), scratch_(scratch), generator_(generator) {}

    void run();

private:
    // Lists the pairs at positions[0 .. count) (or at 0 .. count when
    // `positions` is null) whose time comes before `horizon`.
    void list_early(const std::size_t* positions, std::size_t count, double horizon);
    void list_block(const std::size_t* positions, std::size_t first, std::size_t count, double horizon);
    // The time by which the pairs at positions[0 .. count) (or 0 .. count)
    // are expected to use up the budget left, from a sample of them.
    [[nodiscard]] double estimated_horizon(const std::size_t* positions, std::size_t count) const;
    // Takes listed pairs in the order of their times while any fits.
    void take_listed();
    void pass_in_order(std::vector<RaceEntry>& contenders);

    const Task& task_;
    const ResourceOrder& order_;
    const WeightTree& weights_;
    ConstructionScratch& scratch_;
    Generator& generator_;
    std::int64_t used_ = 0;
    std::size_t reach_ = 0;  // pairs at positions from here on no longer fit
    double last_time_ = 0.0; // of the last pair taken this round
};

void Race::list_block(const std::size_t* positions, std::size_t first, std::size_t count, double horizon) {
    // A time E / w is at least the horizon T when E >= wT, and E = -ln(1 - u)
    // is at least u, so the top 32 bits of u settle most pairs far past the
    // horizon; the others draw 32 more and get their time. A pair past the
    // horizon is left unlisted, and its time is never needed: if the race
    // goes on past the horizon, what is left of its clock is a fresh
    // exponential draw.
    constexpr std::size_t block = 256;
    std::array<double, block> gathered;
    std::array<std::uint32_t, block> high;
    std::array<std::uint8_t, block> is_open;
    const double* w = weights_.leaves.data() + first;
    if (positions) {
        for (std::size_t i = 0; i < count; ++i) gathered[i] = weights_.leaves[positions[first + i]];
        w = gathered.data();
    }
    // u_low = high * 2^-32 is put together from its bits, and the flags are
    // set apart from the list of open pairs, so that this loop vectorises.
    for (std::size_t done = 0; done < count;) {
        const std::span<const std::uint32_t> words = generator_.next_words(count - done);
        for (std::size_t k = 0; k < words.size(); ++k) {
            const std::size_t i = done + k;
            high[i] = words[k];
            const double u_low = std::bit_cast<double>(std::uint64_t{0x3FF} << 52 | std::uint64_t{words[k]} << 20) - 1.0;
            is_open[i] = u_low < w[i] * horizon ? 1 : 0;
        }
        done += words.size();
    }
    std::array<std::uint32_t, block> open;
    std::size_t open_count = 0;
    for (std::size_t i = 0; i < count; ++i) {
        open[open_count] = static_cast<std::uint32_t>(i);
        open_count += is_open[i];
    }
    std::array<double, block> times;
    for (std::size_t done = 0; done < open_count;) {
        const std::span<const std::uint32_t> low = generator_.next_words(open_count - done);
        for (std::size_t k = 0; k < low.size(); ++k) {
            const std::size_t j = done + k;
            const std::uint64_t bits = std::uint64_t{high[open[j]]} << 32 | low[k];
            times[j] = exponential_from_bits(bits) / w[open[j]];
        }
        done += low.size();
    }
    std::vector<RaceEntry>& listed = scratch_.race_listed;
    for (std::size_t j = 0; j < open_count; ++j) {
        if (!(times[j] < horizon)) continue;  // NaN or +inf where the weight is 0.0
        const std::size_t i = first + open[j];
        listed.push_back({times[j], positions ? positions[i] : i});
    }
}

void Race::list_early(const std::size_t* positions, std::size_t count, double horizon) {
    scratch_.race_listed.clear();
    constexpr std::size_t block = 256;
    for (std::size_t first = 0; first < count; first += block) {
        if (first % race_stop_check_interval == 0) abandon_if_map_stopped();
        list_block(positions, first, std::min(block, count - first), horizon);
    }
}

void Race::pass_in_order(std::vector<RaceEntry>& contenders) {
    std::sort(contenders.begin(), contenders.end(), [](const RaceEntry& a, const RaceEntry& b) {
        return a.time < b.time || (a.time == b.time && a.position < b.position);
    });
    const std::span<const std::int64_t> resources = order_.resources;
    for (const RaceEntry& entry : contenders) {
        if (fits_budget(used_, resources[entry.position], task_.b_total)) {
            scratch_.positions.push_back(entry.position);
            used_ += resources[entry.position];
            last_time_ = entry.time;
        }
    }
    reach_ = fitting_range(order_, used_, task_.b_total, {0, reach_}).hi;
}

void Race::take_listed() {
    std::vector<RaceEntry>& listed = scratch_.race_listed;
    const std::span<const std::int64_t> resources = order_.resources;
    const int shift = scratch_.race_group_shift;
    std::uint64_t* resource_by_time = scratch_.resource_by_time.get();
    std::size_t first_group = time_groups(shift);
    std::size_t last_group = 0;
    for (const RaceEntry& entry : listed) {
        const std::size_t group = time_group(entry.time, shift);
        resource_by_time[group] =
            saturating_add(resource_by_time[group], static_cast<std::uint64_t>(resources[entry.position]));
        first_group = std::min(first_group, group);
        last_group = std::max(last_group, group);
    }
    // Groups taken whole: their resources together fit, so each of their
    // pairs fits when its time comes.
    std::size_t cut = last_group + 1;
    for (std::size_t group = first_group; group <= last_group; ++group) {
        if (resource_by_time[group] > static_cast<std::uint64_t>(task_.b_total - used_)) {
            cut = group;
            break;
        }
        used_ += static_cast<std::int64_t>(resource_by_time[group]);
    }
    if (first_group <= last_group)
        std::fill(resource_by_time + first_group, resource_by_time + last_group + 1, std::uint64_t{0});

    // One pass takes the pairs before the cut and keeps in the list, in
    // place, those after it that fit what is left.
    reach_ = fitting_range(order_, used_, task_.b_total, {0, reach_}).hi;
    std::size_t later_count = 0;
    for (const RaceEntry& entry : listed) {
        if (time_group(entry.time, shift) < cut) {
            scratch_.positions.push_back(entry.position);
            last_time_ = std::max(last_time_, entry.time);
        } else if (entry.position < reach_) {
            listed[later_count++] = entry;
        }
    }
    listed.resize(later_count);

    // Past the cut, pairs are passed in the order of their times, a span of
    // groups at a time, doubling the span, so that a race which ends soon
    // after the cut sorts little; pairs that no longer fit are dropped.
    std::vector<RaceEntry>& contenders = scratch_.race_contenders;
    for (RaceSpan span{cut, cut + 1}; !listed.empty() && reach_ > 0;
         span = {span.end, span.end + 2 * (span.end - span.begin)}) {
        contenders.clear();
        std::size_t kept = 0;
        for (const RaceEntry& entry : listed) {
            if (entry.position >= reach_) continue;
            if (time_group(entry.time, shift) < span.end) {
                contenders.push_back(entry);
            } else {
                listed[kept++] = entry;
            }
        }
        listed.resize(kept);
        pass_in_order(contenders);
    }
}

double Race::estimated_horizon(const std::size_t* positions, std::size_t count) const {
    // Pair p is due by time T with probability 1 - exp(-w_p T); the sampled
    // resources expected by T, scaled up to all pairs, grow with T, and T is
    // bisected in its logarithm. Any horizon gives the same distribution, so
    // a rough one does.
    constexpr std::size_t most_samples = 4096;
    const std::size_t samples = std::min(count, std::clamp(count / 64, std::size_t{256}, most_samples));
    std::array<double, most_samples> w;
    std::array<double, most_samples> b;
    double least = infinity;
    double greatest = 0.0;
    double all_resources = 0.0;
    for (std::size_t i = 0; i < samples; ++i) {
        const std::size_t p = positions ? positions[i * count / samples] : i * count / samples;
        w[i] = weights_.leaves[p];
        b[i] = static_cast<double>(order_.resources[p]);
        if (w[i] > 0.0) {
            least = std::min(least, w[i]);
            greatest = std::max(greatest, w[i]);
            all_resources += b[i];
        }
    }
    const double scale = static_cast<double>(count) / static_cast<double>(samples);
    const auto budget = static_cast<double>(task_.b_total - used_);
    if (greatest == 0.0 || all_resources * scale <= budget) return infinity;
    double low = std::log2(1.0 / greatest) - 64.0;
    double high = std::log2(1.0 / least) + 64.0;
    for (int step = 0; step < 16; ++step) {
        const double middle = 0.5 * (low + high);
        const double time = std::exp2(middle);
        double expected = 0.0;
        for (std::size_t i = 0; i < samples; ++i) expected += b[i] * -std::expm1(-w[i] * time);
        (expected * scale < budget ? low : high) = middle;
    }
    return std::exp2(high);
}

void Race::run() {
    std::vector<std::size_t>& positions = scratch_.positions;
    positions.clear();
    reach_ = fitting_range(order_, 0, task_.b_total).hi;
    if (reach_ == 0) return;
    const int shift = scratch_.race_group_shift;
    if (shift < finest_race_groups || shift > 52) fail("race time groups finer than their table or wider than a binade");
    if (!scratch_.resource_by_time) {
        void* memory = std::calloc(time_groups(finest_race_groups), sizeof(std::uint64_t));
        if (memory == nullptr) throw std::bad_alloc();
        scratch_.resource_by_time.reset(static_cast<std::uint64_t*>(memory));
    }

    // Times scale inversely with the weights, so the horizon is kept as a
    // time multiplied by the total weight.
    const double total_weight = weights_.sums.back();
    double horizon = horizon_margin * (scratch_.race_horizon > 0.0 && total_weight > 0.0
                                           ? scratch_.race_horizon / total_weight
                                           : estimated_horizon(nullptr, reach_));
    // If the budget lasts past the horizon, the race goes on among the pairs
    // not yet taken that still fit, each with a fresh clock that starts at
    // the horizon, in another round. A listed pair that was passed over did
    // not fit then, so it does not now.
    std::vector<std::size_t>& rest = scratch_.race_rest;
    double start = 0.0;  // when this round's clocks started
    double end = 0.0;    // when the last pair taken was due
    for (int round = 0;; ++round) {
        const std::size_t taken_before = positions.size();
        if (round == 0) {
            list_early(nullptr, reach_, horizon);
        } else {
            list_early(rest.data(), rest.size(), horizon);
        }
        last_time_ = 0.0;
        take_listed();
        if (positions.size() > taken_before) end = start + last_time_;
        if (!(horizon < infinity) || reach_ == 0) break;

        // Taken pairs are kept in any order, so those that still fit can
        // move to the front to be skipped over in order.
        const auto fitting_end =
            std::partition(positions.begin(), positions.end(), [&](std::size_t p) { return p < reach_; });
        std::sort(positions.begin(), fitting_end);
        rest.clear();
        auto taken = positions.begin();
        for (std::size_t p = 0; p < reach_; ++p) {
            if (taken != fitting_end && *taken == p) {
                ++taken;
            } else {
                rest.push_back(p);
            }
        }
        start += horizon;
        // A round that took nothing, or a few rounds, and the next gives
        // every pair its time.
        constexpr int most_rounds_with_horizon = 4;
        const bool stalled = positions.size() == taken_before;
        horizon = stalled || round + 1 >= most_rounds_with_horizon
                      ? infinity
                      : horizon_margin * estimated_horizon(rest.data(), rest.size());
    }
    scratch_.race_horizon = end * total_weight;
}

}  // namespace

void FreeMemory::operator()(void* memory) const { std::free(memory); }

Selection build_selection(const Task& task, const ResourceOrder& order, const WeightTree& weights,
                          ConstructionScratch& scratch, Generator& generator, DrawMethod method) {
    if (weights.version == 0 || weights.leaves.size() < order.cells.size())
        fail("construction over a weight tree not filled for its order");
    const bool race = method != DrawMethod::tree && race_applies(order, weights) &&
                      (method == DrawMethod::race || race_is_quicker(order, scratch));
    if (race) {
        Race(task, order, weights, scratch, generator).run();
    } else {
        draw_by_tree(task, order, weights, scratch, generator);
    }
    const std::vector<std::size_t>& positions = scratch.positions;
    scratch.last_pair_count = positions.size();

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
