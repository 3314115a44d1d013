/*
 * Tests the weighted constructions that pick a set of pairs within a resource budget, and the
 * solvers built on them. A fast construction reuses a resource order, a weight tree and a scratch,
 * and draws either by tree or by race. A literal construction applies the pick rule directly. Both
 * are drawn 30000 times and chi-square tested against an exact distribution enumerated from that
 * rule. Further tests cover failure on an infinite total weight, the sort by resource, fitting
 * ranges, the exponential draw, scratch restoration and the end-to-end solvers.
 */
#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ant_colony.hpp"
#include "construction.hpp"
#include "failure.hpp"
#include "probabilistic.hpp"
#include "reference.hpp"
#include "worker_pool.hpp"

namespace corvane {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double max_double = std::numeric_limits<double>::max();
constexpr std::int64_t int_min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t int_max = std::numeric_limits<std::int64_t>::max();

// Runs one chacha_block with the seed as its counter and keeps the first key.size() words, so each
// seed names one fixed key.
ChaChaKey key_from(std::uint64_t seed) {
    const ChaChaBlock block = chacha_block(ChaChaKey{}, seed, 0x636f6e73, 12);
    ChaChaKey key{};
    std::copy_n(block.begin(), key.size(), key.begin());
    return key;
}

// Every rekey a fresh key, so a long run never repeats its stream.
ChaChaKey next_test_key() {
    // Starts far above the seeds the tests pass to keyed_generator, so rekeys do not reuse a
    // test's own initial key. The atomic increment gives concurrent rekeys distinct counter
    // values.
    static std::atomic<std::uint64_t> counter{1u << 20};
    return key_from(counter++);
}

// Rekeys of this generator take their keys from next_test_key.
Generator keyed_generator(std::uint64_t seed) { return Generator(key_from(seed), &next_test_key); }

// A task with the given resources and budget; costs and discounts do not
// matter to a construction's distribution, only to its score.
Task task_with(std::uint64_t m, std::uint64_t n, const std::vector<std::int64_t>& b, std::int64_t b_total) {
    Task task;
    task.m = m;
    task.n = n;
    task.c = IntMatrix(m, n);
    task.b_ij = IntMatrix(m, n);
    task.omega = RealMatrix(m, n, 0.25);
    task.b_total = b_total;
    // Only the first b.size() cells get a resource and a cost (7k - 3, so costs differ per cell);
    // every cell gets omega 0.25.
    for (std::size_t k = 0; k < b.size(); ++k) {
        task.b_ij.data[k] = b[k];
        task.c.data[k] = static_cast<std::int64_t>(k) * 7 - 3;
    }
    return task;
}

// The two constructions under one interface: weights indexed row-major.
struct Fast {
    const Task& task;
    ResourceOrder order;
    WeightTree tree;
    ConstructionScratch scratch;

    DrawMethod method;

    // The order and tree are built once and the scratch lives as long as the object, so successive
    // calls share scratch state, including the race horizon the previous draw leaves in it.
    Fast(const Task& task_, const std::vector<double>& weights, DrawMethod method_ = DrawMethod::automatic)
        : task(task_), order(order_by_resource(task_)), method(method_) {
        fill_weight_tree(tree, order.cells, weights);
    }
    // When set, this is written into the scratch before every draw, overriding the horizon the
    // previous construction learnt.
    std::optional<double> race_horizon;  // else learnt from the construction before

    Selection operator()(Generator& g) {
        if (race_horizon) scratch.race_horizon = *race_horizon;
        return build_selection(task, order, tree, scratch, g, method);
    }
};

// Holds the weights by reference, so the vector must outlive the object; the lambda reads weights
// by row-major index.
struct Literal {
    const Task& task;
    const std::vector<double>& weights;

    Selection operator()(Generator& g) const {
        return selection_of(build_selection_literally(
            task, [&](std::size_t k) { return weights[k]; }, g));
    }
};

using Mask = std::uint64_t;

// Shifts by the cell index, so every index must be below 64; the largest case here has 20 cells.
Mask mask_of(const std::vector<std::size_t>& cells) {
    Mask mask = 0;
    for (std::size_t k : cells) mask |= Mask{1} << k;
    return mask;
}

// Exact probability of every final selection, by the rule itself: from each
// reachable chosen set, every unchosen pair that fits and has weight above
// 0.0 follows with probability weight / total. Sets grow by one pair a step,
// so the reachable sets are visited one size at a time.
std::map<Mask, long double> exact_distribution(const Task& task, const std::vector<double>& weights) {
    struct Reached {
        long double probability = 0.0L;
        std::int64_t used = 0;
    };
    std::map<Mask, long double> final_sets;
    // The walk starts from the empty set, reached with probability 1 and no resource used.
    std::map<Mask, Reached> layer{{0, {1.0L, 0}}};
    std::vector<std::size_t> candidates;
    while (!layer.empty()) {
        std::map<Mask, Reached> next;
        for (const auto& [mask, reached] : layer) {
            long double total = 0.0L;
            candidates.clear();
            for (std::size_t k = 0; k < weights.size(); ++k) {
                if ((mask >> k & 1) != 0 || !fits_budget(reached.used, task.b_ij.data[k], task.b_total))
                    continue;
                // The negated comparison rejects zero, -0.0, negative and NaN weights alike.
                if (!(weights[k] > 0.0)) continue;
                candidates.push_back(k);
                total += weights[k];
            }
            // A set with no candidate is a finished selection; probability reaching it along
            // different orders accumulates here.
            if (candidates.empty()) final_sets[mask] += reached.probability;
            for (std::size_t k : candidates) {
                // Different orders reaching the same set merge their probability. used is the same
                // on every path, since it is the sum of the set's resources.
                Reached& after = next[mask | Mask{1} << k];
                // For weights 1, 2, 3, 4 that all fit, pair 3 comes first with probability 4 / 10
                // = 0.4. The cases give +inf weights only to pairs that never fit, so total stays
                // finite here.
                after.probability += reached.probability * weights[k] / total;
                after.used = reached.used + task.b_ij.data[k];
            }
        }
        // Each layer holds sets one pair larger than the last; the loop ends once no set can grow,
        // when all probability sits in final_sets.
        layer = std::move(next);
    }
    return final_sets;
}

// Upper 1e-8 quantiles of the chi-square distribution for 1..40 degrees of
// freedom, computed offline (scipy.stats.chi2.isf(1e-8, df), rounded up).
constexpr std::array<double, 40> chi_square_limit = {
    32.85, 36.85, 40.13, 43.08, 45.80,  48.37,  50.82,  53.17,  55.45,  57.67,  59.83,  61.94, 64.01, 66.04,
    68.03, 70.00, 71.94, 73.85, 75.74,  77.60,  79.45,  81.28,  83.08,  84.88,  86.65,  88.42, 90.16, 91.90,
    93.62, 95.33, 97.03, 98.72, 100.40, 102.07, 103.73, 105.38, 107.02, 108.65, 110.28, 111.90};

constexpr std::size_t draws = 30000;
constexpr double smallest_expected = 50.0;

// Draws `draws` selections and compares their frequencies with the exact
// distribution. Bins are fixed from the exact probabilities alone: outcomes
// expected fewer than 50 times share one bin, as do the smallest ones past 41
// bins. A selection of exact probability 0 fails outright.
template <class Construction>
void expect_distribution(Construction& construct, const std::map<Mask, long double>& exact,
                         std::uint64_t seed) {
    std::vector<std::pair<long double, Mask>> by_probability;
    for (const auto& [mask, p] : exact) by_probability.emplace_back(p, mask);
    // Sorting descending by probability hands the own bins to the likeliest outcomes first.
    std::sort(by_probability.rbegin(), by_probability.rend());
    std::map<Mask, std::size_t> bin_of;
    std::vector<long double> expected;
    for (const auto& [p, mask] : by_probability) {
        // An outcome gets its own bin only if it is expected at least 50 times and fewer than 40
        // own bins exist yet. With 30000 draws, p = 0.001 expects 30 and goes to the leftover bin.
        const bool own_bin = p * draws >= smallest_expected && expected.size() < 40;
        if (own_bin) expected.push_back(0.0L);
        // 40 marks the leftover bin only for now, because its index, rest, is known only after
        // every own bin is counted.
        bin_of[mask] = own_bin ? expected.size() - 1 : 40;
    }
    const std::size_t rest = expected.size();
    expected.push_back(0.0L);
    // This second pass turns each outcome's probability into an expected count in its bin.
    for (const auto& [mask, p] : exact) {
        std::size_t& bin = bin_of[mask];
        if (bin == 40) bin = rest;
        expected[bin] += p * draws;
    }
    if (expected[rest] < smallest_expected) {
        // Too small to stand alone: fold the leftovers into the largest bin.
        for (auto& [mask, bin] : bin_of)
            if (bin == rest) bin = 0;
        expected[0] += expected[rest];
        expected.pop_back();
    }
    // Forced outcomes are covered elsewhere; every distribution case must spread over at least two
    // bins.
    ASSERT_GE(expected.size(), 2u) << "a single outcome needs no statistics";

    std::vector<double> observed(expected.size(), 0.0);
    Generator g = keyed_generator(seed);
    for (std::size_t i = 0; i < draws; ++i) {
        // A mask missing from exact is a selection the rule can never make.
        const Mask mask = mask_of(construct(g).cells);
        const auto found = bin_of.find(mask);
        ASSERT_NE(found, bin_of.end()) << "impossible selection " << mask;
        ++observed[found->second];
    }
    double statistic = 0.0;
    // Pearson's statistic with bins - 1 degrees of freedom. The limit table starts at 1 degree, so
    // 3 bins read the entry for 2 degrees.
    for (std::size_t b = 0; b < expected.size(); ++b) {
        const double e = static_cast<double>(expected[b]);
        statistic += (observed[b] - e) * (observed[b] - e) / e;
    }
    // Each comparison fails falsely with p < 1e-8; one run makes fewer than
    // 40 of them, so it fails falsely with p < 4e-7.
    EXPECT_LT(statistic, chi_square_limit[expected.size() - 2]) << expected.size() << " bins";
}

struct DistributionCase {
    const char* name;
    std::uint64_t m, n;
    std::vector<std::int64_t> b;
    std::int64_t b_total;
    std::vector<double> weights;
};

const std::vector<DistributionCase>& distribution_cases() {
    // Each row lists m, n, the row-major resources, the budget and the row-major weights. No case
    // exceeds 20 pairs, so masks fit in 64 bits and the exact enumeration stays small.
    static const std::vector<DistributionCase> cases = {
        {"plain", 2, 2, {1, 2, 3, 4}, 5, {1.0, 2.0, 3.0, 4.0}},
        {"negative resources", 1, 5, {3, -2, 5, 1, 2}, 3, {1.0, 1.0, 2.0, 0.5, 3.0}},
        {"equal resources keep their own weights", 1, 5, {2, 2, 2, 2, 1}, 5, {1.0, 2.0, 3.0, 4.0, 5.0}},
        {"zero, negative and NaN weights never chosen",
         2,
         4,
         {1, 1, 1, 1, 1, 1, 1, 1},
         2,
         {0.0, nan, -1.0, 1.0, -0.0, 2.0, 0.5, 0.0}},
        {"+inf weight that never fits", 2, 3, {1, 1, 9, 1, 1, 1}, 1, {1.0, 2.0, inf, 0.5, 3.0, 0.25}},
        {"budget that only some orders fill", 1, 4, {3, 2, 2, 1}, 4, {1.0, 1.0, 1.0, 1.0}},
        {"resources near both ends of the range",
         2,
         3,
         {int_max, int_min, int_min + 5, -1, 1, int_max - 1},
         1,
         {1.0, 2.0, 3.0, 4.0, 5.0, 6.0}},
        {"overflowing sums never fit",
         1,
         5,
         {int_max - 1, int_min, int_min + 1, 2, -2},
         1,
         {2.0, 1.0, 3.0, 1.5, 0.5}},
        {"widely spread weights", 1, 4, {1, 1, 1, 1}, 2, {1e-300, 1.0, 3.0, 1e3}},
        // More pairs than one block of leaves, so draws cross the tree above.
        {"one pick among many blocks",
         4,
         5,
         {6, 7, 8, 9, 10, 6, 7, 8, 9, 10, 6, 7, 8, 9, 10, 6, 7, 8, 9, 10},
         10,
         {1, 2, 3, 4, 5, 6, 7, 8, 0, 10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"two picks among many blocks",
         4,
         5,
         {4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7, 4, 5, 6, 7},
         10,
         {5, 4, 3, 2, 1, 1, 2, 3, 4, 5, 0.5, 1, 2, 4, 8, 3, 3, 3, 3, 3}},
        // Weights powers of two apart spread the race's times over many
        // groups, so pairs past the budget's cut are gathered over several
        // spans of groups; pairs of no resource fit until the last of them.
        {"times spread over many groups",
         2,
         4,
         {3, 1, 4, 0, 5, 2, 6, 0},
         8,
         {1.0, 0x1p3, 0x1p-3, 3.0, 0x1p5, 0.5, 0x1p-5, 0x1p-7}},
        {"the smallest raced weights", 1, 4, {1, 1, 1, 1}, 2, {0x1p-900, 0x1p-899, 0x1p-900, 0x1p-898}},
        {"the largest raced weights", 1, 4, {1, 1, 1, 1}, 2, {0x1p900, 0x1p899, 0x1p898, 0x1p900}},
        // Once a negative resource is spent, the most negative pairs would
        // overflow, so the fitting range starts past them.
        {"ranges that start mid-order",
         3,
         4,
         {int_min + 30, -25, -20, -15, 9, 12, 15, 18, 21, 24, int_min + 10, int_min + 40},
         0,
         {1.0, 2.0, 1.0, 1.0, 2.0, 3.0, 4.0, 1.0, 1.0, 1.0, 0.5, 0.7}},
    };
    return cases;
}

// A race applies where no resource is negative and every weight is within
// its range; elsewhere asking for one draws by the tree. Groups of times as
// wide as a binade hold several pairs each, so pairs within a group are
// sorted and passed one at a time more often. A race first times only the
// pairs due before a horizon learnt from the race before; one that looks
// nowhere times every pair in a second round, one that looks too early goes
// on in rounds, and one that looks past every pair times all in the first.
TEST(Construction, FastDrawsTheExactDistributionByTreeAndByRace) {
    struct Way {
        const char* name;
        DrawMethod method;
        int race_group_shift;
        std::optional<double> race_horizon;
    };
    // Each way sets the draw method, the race's group shift and an optional fixed race horizon.
    const Way ways[] = {{"tree", DrawMethod::tree, finest_race_groups, std::nullopt},
                        {"race", DrawMethod::race, finest_race_groups, std::nullopt},
                        {"race in groups of a binade", DrawMethod::race, 52, std::nullopt},
                        {"race with a horizon before every pair", DrawMethod::race, finest_race_groups, 1e-300},
                        // About a quarter of the way through a race over a
                        // handful of pairs of weights 1 to 10: later rounds
                        // with estimated horizons.
                        {"race with an early horizon", DrawMethod::race, finest_race_groups, 1.0},
                        {"race with a horizon past every pair", DrawMethod::race, finest_race_groups, 1e300}};
    // The seed rises for every way and case, so each comparison draws from its own key.
    std::uint64_t seed = 100;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        for (const DistributionCase& c : distribution_cases()) {
            SCOPED_TRACE(c.name);
            const Task task = task_with(c.m, c.n, c.b, c.b_total);
            Fast fast(task, c.weights, way.method);
            // Both settings are made before any draw, so the first construction already uses them.
            fast.scratch.race_group_shift = way.race_group_shift;
            fast.race_horizon = way.race_horizon;
            expect_distribution(fast, exact_distribution(task, c.weights), ++seed);
        }
    }
}

TEST(Construction, LiteralDrawsTheExactDistribution) {
    // The literal runs take seeds from 201 on.
    std::uint64_t seed = 200;
    for (const DistributionCase& c : distribution_cases()) {
        SCOPED_TRACE(c.name);
        const Task task = task_with(c.m, c.n, c.b, c.b_total);
        Literal literal{task, c.weights};
        expect_distribution(literal, exact_distribution(task, c.weights), ++seed);
    }
}

struct InfiniteCase {
    const char* name;
    std::uint64_t m, n;
    std::vector<std::int64_t> b;
    std::int64_t b_total;
    std::vector<double> weights;
    bool fails;
};

TEST(Construction, InfiniteTotalsFailAlikeInBoth) {
    std::vector<std::int64_t> many_b(20, 1);
    std::vector<double> many_w(20, 1.0);
    std::vector<double> many_w_inf = many_w;
    many_w_inf[13] = inf;
    std::vector<std::int64_t> many_b_far = many_b;
    many_b_far[13] = 50;
    // Where the candidates' total weight is infinite, both constructions must fail with the same
    // message on every seed; infinite or huge weights on pairs that never fit must not matter.
    const InfiniteCase cases[] = {
        {"one +inf weight among the candidates", 1, 3, {1, 1, 1}, 5, {1.0, inf, 2.0}, true},
        {"finite weights whose sum overflows", 1, 2, {1, 1}, 5, {max_double, max_double}, true},
        {"+inf weight that never fits", 1, 3, {1, 9, 1}, 5, {1.0, inf, 2.0}, false},
        {"overflowing weight that never fits", 1, 3, {1, 9, 1}, 5, {max_double, max_double, 1.0}, false},
        {"+inf weight that fits only after a negative resource", 1, 2, {-3, 5}, 3, {1.0, inf}, true},
        {"overflow once a negative resource makes room",
         1,
         3,
         {-1, 2, 2},
         1,
         {1.0, max_double, max_double},
         true},
        {"+inf weight deep in a larger tree", 4, 5, many_b, 30, many_w_inf, true},
        {"+inf weight beyond the budget in a larger tree", 4, 5, many_b_far, 30, many_w_inf, false},
    };
    for (const InfiniteCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Task task = task_with(c.m, c.n, c.b, c.b_total);
        Fast fast(task, c.weights);
        Literal literal{task, c.weights};
        for (std::uint64_t seed = 0; seed < 20; ++seed) {
            Generator g = keyed_generator(seed);
            // Fast and literal take turns on one generator, so the literal draw reads the stream
            // after the fast one.
            for (int which = 0; which < 2; ++which) {
                std::optional<std::string> failure;
                try {
                    (void)(which == 0 ? fast(g) : literal(g));
                } catch (const InternalFailure& error) {
                    failure = error.message;
                }
                EXPECT_EQ(failure.has_value(), c.fails) << (which == 0 ? "fast" : "literal");
                if (failure) {
                    EXPECT_EQ(*failure, "weighted choice over an infinite total weight");
                }
            }
        }
    }
}

TEST(Construction, OrderSortsByResourceKeepingRowMajorTies) {
    // Resources 3, 1, 3, 1, int_min, 3 sort to cell 4, then cells 1 and 3, then cells 0, 2 and 5,
    // with ties kept in row-major order.
    const Task task = task_with(2, 3, {3, 1, 3, 1, int_min, 3}, 1);
    const ResourceOrder order = order_by_resource(task);
    EXPECT_EQ(order.cells, (std::vector<std::size_t>{4, 1, 3, 0, 2, 5}));
    EXPECT_EQ(order.resources, (std::vector<std::int64_t>{int_min, 1, 1, 3, 3, 3}));

    // Values that differ in one byte only, in several, in the sign, or not at all.
    const std::vector<std::vector<std::int64_t>> tables = {
        {},
        {7},
        {5, 5, 5, 5},
        {9, 2, 9, 2, 100, 0, 2},
        {-1, 0, 1, -1, 256, -256, 255, int_max, 0, int_min, -256, 65536, 1},
        {int_max, int_max - 1, int_min + 1, int_min, int_max, int_min},
    };
    for (const auto& b : tables) {
        SCOPED_TRACE(b.size());
        std::vector<std::size_t> expected(b.size());
        for (std::size_t k = 0; k < b.size(); ++k) expected[k] = k;
        // stable_sort by resource is the reference, including its row-major order for ties.
        std::stable_sort(expected.begin(), expected.end(),
                         [&](std::size_t x, std::size_t y) { return b[x] < b[y]; });
        // An empty table gives a 1 by 0 task, whose order must be empty.
        const ResourceOrder sorted = order_by_resource(task_with(1, b.size(), b, 1));
        EXPECT_EQ(sorted.cells, expected);
        ASSERT_EQ(sorted.resources.size(), b.size());
        for (std::size_t p = 0; p < b.size(); ++p) EXPECT_EQ(sorted.resources[p], b[sorted.cells[p]]);
    }
}

TEST(Construction, FittingRangeIsExactlyThePairsThatFitFromAnyHint) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> b;
        std::int64_t b_total;
    };
    const Case cases[] = {
        {"small", {-4, 1, 1, 2, 5, 5, 9}, 6},
        {"extremes", {int_min, int_min + 1, -7, 0, 7, int_max - 1, int_max}, int_max},
        {"tight budget", {int_min, -1, 0, 1, 2, int_max}, 1},
        {"empty", {}, 5},
    };
    // Used values at both ends of the int64 range make used plus a resource overflow for some
    // pairs, so the overflow handling in fits_budget shapes the range.
    const std::int64_t used_values[] = {int_min, int_min + 1, int_min + 7, -8, -7,          -1,     0,
                                        1,       5,           6,           7,  int_max - 1, int_max};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Task task = task_with(1, c.b.size(), c.b, c.b_total);
        const ResourceOrder order = order_by_resource(task);
        const std::size_t count = order.cells.size();
        for (std::int64_t used : used_values) {
            SCOPED_TRACE(used);
            std::vector<std::size_t> fitting;
            for (std::size_t p = 0; p < count; ++p)
                if (fits_budget(used, order.resources[p], c.b_total)) fitting.push_back(p);
            const FittingRange expected =
                fitting.empty() ? FittingRange{0, 0} : FittingRange{fitting.front(), fitting.back() + 1};
            // A single [lo, hi) can only be right if the fitting positions are contiguous in
            // resource order.
            ASSERT_EQ(fitting.size(), expected.hi - expected.lo) << "fitting pairs not contiguous";
            // Hints cover every pair of bounds up to count + 1, including inverted and
            // out-of-range ones, and must not change the answer. When nothing fits, only emptiness
            // is required.
            for (std::size_t lo = 0; lo <= count + 1; ++lo)
                for (std::size_t hi = 0; hi <= count + 1; ++hi) {
                    const FittingRange range = fitting_range(order, used, c.b_total, {lo, hi});
                    if (expected.lo == expected.hi) {
                        EXPECT_EQ(range.lo, range.hi);
                    } else {
                        EXPECT_EQ(range.lo, expected.lo) << "hint " << lo << "," << hi;
                        EXPECT_EQ(range.hi, expected.hi) << "hint " << lo << "," << hi;
                    }
                }
        }
    }
}

// The distance from a to b in units of the last place of b.
double ulps_from(double a, double b) {
    // Divides by the spacing of doubles just above b; when b is 0 that is the smallest subnormal.
    return std::fabs(a - b) / (std::nextafter(b, inf) - b);
}

TEST(Construction, ExponentialDrawsMatchTheLogarithm) {
    const auto reference = [](std::uint64_t bits) { return -std::log(1.0 - uniform_from_bits(bits)); };
    // The ends of the draw's range, and either side of where the fraction of
    // 1 - u crosses sqrt(1/2) and the exponent changes.
    constexpr std::uint64_t one_ulp = std::uint64_t{1} << 12;
    std::vector<std::uint64_t> cases = {0, one_ulp, ~std::uint64_t{0}, ~std::uint64_t{0} - one_ulp,
                                        std::uint64_t{1} << 63, (std::uint64_t{1} << 63) - one_ulp};
    for (double x : {0x1.6a09e667f3bcdp-1, 0x1.6a09e667f3bcdp-2, 0x1.6a09e667f3bcdp-30}) {
        // Adding 1.0 puts 1 - x into [1, 2); shifting out the sign and exponent leaves its 52
        // fraction bits at the top of the word.
        const auto u_bits = std::bit_cast<std::uint64_t>(1.0 - x + 1.0) << 12;
        for (std::uint64_t d : {std::uint64_t{0}, one_ulp, 2 * one_ulp}) {
            cases.push_back(u_bits + d);
            cases.push_back(u_bits - d);
        }
    }
    EXPECT_EQ(exponential_from_bits(0), 0.0);
    for (std::uint64_t bits : cases) EXPECT_LE(ulps_from(exponential_from_bits(bits), reference(bits)), 1.0) << bits;
    Generator g = keyed_generator(5);
    double worst = 0.0;
    for (int i = 0; i < 1'000'000; ++i) {
        const std::uint64_t bits = g.next_u64();
        // Words whose top 52 bits are all zero are skipped; only value 0 is checked, above.
        if (bits >> 12 == 0) continue;
        worst = std::max(worst, ulps_from(exponential_from_bits(bits), reference(bits)));
    }
    EXPECT_LE(worst, 1.0);
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    // memcmp compares bit patterns, so -0.0 against 0.0, or differing NaN payloads, count as
    // different.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

TEST(Construction, ScratchIsRestoredAndFollowsItsWeights) {
    // Resources (k mod 7) - 1 lie in -1 to 5, and weights 0.5 to 4.5, so every build picks several
    // pairs within budget 12.
    std::vector<std::int64_t> b(30);
    for (std::size_t k = 0; k < b.size(); ++k) b[k] = static_cast<std::int64_t>(k % 7) - 1;
    const Task task = task_with(5, 6, b, 12);
    const ResourceOrder order = order_by_resource(task);
    std::vector<double> weights(30);
    for (std::size_t k = 0; k < weights.size(); ++k) weights[k] = 0.5 + static_cast<double>(k % 5);
    WeightTree tree;
    fill_weight_tree(tree, order.cells, weights);
    ConstructionScratch scratch;
    Generator g = keyed_generator(7);
    for (int i = 0; i < 50; ++i) {
        ASSERT_FALSE(build_selection(task, order, tree, scratch, g).cells.empty());
        // The build changes the scratch's copy of the tree while drawing and must leave it bit for
        // bit equal to the source tree.
        ASSERT_TRUE(same_bits(scratch.tree.leaves, tree.leaves));
        ASSERT_TRUE(same_bits(scratch.tree.sums, tree.sums));
    }

    // A failed construction leaves the scratch unusable as it stands; the next
    // one must not trust it.
    std::vector<double> only_one(30, 0.0);
    // The only nonzero weight is +inf, so the total is infinite and the build throws partway
    // through.
    only_one[17] = inf;
    fill_weight_tree(tree, order.cells, only_one);
    EXPECT_THROW((void)build_selection(task, order, tree, scratch, g), InternalFailure);
    // Each later build has exactly one positive weight, which must then be the whole selection
    // whatever the failed build left. Pair 4 comes twice so a successful build is followed by
    // another.
    for (std::size_t k : {std::size_t{4}, std::size_t{29}, std::size_t{4}}) {
        SCOPED_TRACE(k);
        only_one.assign(30, 0.0);
        only_one[k] = 2.0;
        fill_weight_tree(tree, order.cells, only_one);
        const Selection selection = build_selection(task, order, tree, scratch, g);
        EXPECT_EQ(selection.cells, std::vector<std::size_t>{k});
    }
}

TEST(Construction, ScratchIsRestoredAtEveryTreeDepth) {
    // Counts on either side of each whole number of nodes, so the tree has
    // one to five levels and partly padded nodes; negative resources make
    // ranges that start past the first position.
    for (std::size_t count : std::vector<std::size_t>{1, 7, 8, 9, 63, 64, 65, 511, 513, 4095, 4097}) {
        SCOPED_TRACE(count);
        std::vector<std::int64_t> b(count);
        std::vector<double> weights(count);
        for (std::size_t k = 0; k < count; ++k) {
            b[k] = static_cast<std::int64_t>(k * 37 % 23) - 4;
            weights[k] = k % 11 == 3 ? 0.0 : 0.25 + static_cast<double>(k * 53 % 17);
        }
        const Task task = task_with(1, count, b, static_cast<std::int64_t>(count) * 2);
        const ResourceOrder order = order_by_resource(task);
        WeightTree tree;
        fill_weight_tree(tree, order.cells, weights);
        ConstructionScratch scratch;
        Generator g = keyed_generator(13);
        for (int i = 0; i < 20; ++i) {
            const Selection selection = build_selection(task, order, tree, scratch, g);
            ASSERT_FALSE(selection.cells.empty());
            std::int64_t used = 0;
            for (std::size_t k : selection.cells) {
                ASSERT_GT(weights[k], 0.0);
                used += b[k];
            }
            ASSERT_LE(used, task.b_total);
            ASSERT_TRUE(same_bits(scratch.tree.leaves, tree.leaves));
            ASSERT_TRUE(same_bits(scratch.tree.sums, tree.sums));
        }
    }
}

TEST(Construction, SelectionsAreMaximalWithinBudgetAndScoredBitForBit) {
    // Costs and discounts whose products round, so any other order of the
    // score's terms would show.
    const std::uint64_t m = 9;
    const std::uint64_t n = 11;
    // 99 pairs with resources -4 to 20, costs spread over about plus or minus 2^43, and random
    // discounts; the heuristic matrix supplies the weights.
    Task task = task_with(m, n, {}, 60);
    Generator setup = keyed_generator(11);
    for (std::size_t k = 0; k < task.c.size(); ++k) {
        task.b_ij.data[k] = static_cast<std::int64_t>(setup.next_u32() % 25) - 4;
        task.c.data[k] = static_cast<std::int64_t>(setup.next_u64() >> 20) - (std::int64_t{1} << 43);
        task.omega.data[k] = uniform_draw(setup);
    }
    const RealMatrix heuristic = heuristic_matrix(task);
    Fast fast(task, heuristic.data);
    Generator g = keyed_generator(12);
    for (int i = 0; i < 300; ++i) {
        const Selection selection = fast(g);
        ASSERT_TRUE(std::is_sorted(selection.cells.begin(), selection.cells.end()));
        // Cells come out ascending with no repeats.
        ASSERT_EQ(std::adjacent_find(selection.cells.begin(), selection.cells.end()), selection.cells.end());
        const Solution solution = materialise(task, selection);
        // The score carried with the solution must equal a fresh selection_score bit for bit.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(solution.score),
                  std::bit_cast<std::uint64_t>(selection_score(task, solution.assignment)));
        std::int64_t used = 0;
        for (std::size_t k : selection.cells) {
            ASSERT_GT(heuristic.data[k], 0.0);
            used += task.b_ij.data[k];
        }
        ASSERT_LE(used, task.b_total);
        // Maximality: every unchosen pair of positive weight must fail to fit against the final
        // use.
        for (std::size_t k = 0; k < task.b_ij.size(); ++k)
            if (solution.assignment.data[k] == 0 && heuristic.data[k] > 0.0) {
                ASSERT_FALSE(fits_budget(used, task.b_ij.data[k], task.b_total))
                    << "pair " << k << " still fits";
            }
        // Converting the solution back must give the same cells.
        ASSERT_EQ(selection_of(solution).cells, selection.cells);
    }
}

struct SolveCase {
    const char* name;
    std::uint64_t m, n;
    std::vector<std::int64_t> c, b;
    std::int64_t b_total;
    std::vector<std::int64_t> expected;  // row-major 0/1
};

Task solve_task(const SolveCase& s) {
    Task task = task_with(s.m, s.n, s.b, s.b_total);
    // Overwrites the costs task_with set with the case's own.
    for (std::size_t k = 0; k < s.c.size(); ++k) task.c.data[k] = s.c[k];
    return task;
}

const std::vector<SolveCase>& solve_cases() {
    // In every case one outcome is forced whatever the draws, so any solver must return exactly
    // the expected assignment.
    static const std::vector<SolveCase> cases = {
        {"no agents", 0, 3, {}, {}, 5, {}},
        {"no jobs", 2, 0, {}, {}, 5, {}},
        {"nothing fits", 1, 3, {5, 6, 7}, {4, 5, 6}, 3, {0, 0, 0}},
        {"one pair", 1, 1, {8}, {2}, 3, {1}},
        {"one pair without worth", 1, 1, {0}, {2}, 3, {0}},
        {"everything fits", 2, 2, {4, 3, 2, 1}, {1, 1, 1, 1}, 4, {1, 1, 1, 1}},
        {"only the worthwhile pairs", 2, 2, {4, 0, 0, 1}, {1, 1, 1, 2}, 100, {1, 0, 0, 1}},
        {"negative resource makes room", 1, 3, {5, 6, -1}, {3, 3, -2}, 4, {1, 1, 1}},
    };
    return cases;
}

void expect_solution(const Solution& solution, const SolveCase& s, const Task& task) {
    EXPECT_EQ(solution.assignment.rows, s.m);
    EXPECT_EQ(solution.assignment.cols, s.n);
    // Dimensions, the exact 0/1 assignment and a bit-for-bit score are all checked.
    EXPECT_EQ(solution.assignment.data, s.expected);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(solution.score),
              std::bit_cast<std::uint64_t>(selection_score(task, solution.assignment)));
}

TEST(Solve, FastAndLiteralAgreeWhereTheOutcomeIsForced) {
    for (const SolveCase& s : solve_cases()) {
        SCOPED_TRACE(s.name);
        const Task task = solve_task(s);
        const ProbabilisticParameters sampling{.kmax = 20};
        expect_solution(solve(sampling, task), s, task);
        expect_solution(solve_literally(sampling, task), s, task);
        const AntColonyParameters colony{.num_ants = 5, .kmax = 3};
        // The colony runs 5 ants with kmax 3, while sampling runs with kmax 20; each solver is
        // checked fast and literal.
        expect_solution(solve(colony, task), s, task);
        expect_solution(solve_literally(colony, task), s, task);
    }
}

TEST(Solve, NoSamplesOrNoAntsGiveTheEmptySelection) {
    // The fifth case, everything fits, would choose all four pairs, so any nonzero cell here would
    // come from a sample or ant that should not have run.
    const Task task = solve_task(solve_cases()[5]);
    const std::vector<std::int64_t> empty(4, 0);
    for (const Solution& solution :
         {solve(ProbabilisticParameters{.kmax = 0}, task),
          solve_literally(ProbabilisticParameters{.kmax = 0}, task),
          solve(AntColonyParameters{.kmax = 0}, task), solve_literally(AntColonyParameters{.kmax = 0}, task),
          solve(AntColonyParameters{.num_ants = 0}, task),
          solve_literally(AntColonyParameters{.num_ants = 0}, task)}) {
        EXPECT_EQ(solution.assignment.data, empty);
        EXPECT_EQ(solution.score, 0.0);
    }
}

TEST(Solve, FastSolvesReturnFeasibleSelectionsWithTheirOwnScores) {
    // Weakly correlated: cost = resource + noise, a tenth of the total budget.
    Task task = task_with(30, 40, {}, 0);
    Generator setup = keyed_generator(21);
    std::int64_t total = 0;
    for (std::size_t k = 0; k < task.b_ij.size(); ++k) {
        task.b_ij.data[k] = 1 + static_cast<std::int64_t>(setup.next_u32() % 100);
        task.c.data[k] = task.b_ij.data[k] + static_cast<std::int64_t>(setup.next_u32() % 21) - 10;
        task.omega.data[k] = 0.5 * uniform_draw(setup);
        total += task.b_ij.data[k];
    }
    // The budget is a tenth of the total resource, so only part of the pairs can fit.
    task.b_total = total / 10;
    for (const Solution& solution : {solve(ProbabilisticParameters{.kmax = 40}, task),
                                     solve(AntColonyParameters{.num_ants = 8, .kmax = 5}, task)}) {
        ASSERT_EQ(solution.assignment.rows, task.m);
        ASSERT_EQ(solution.assignment.cols, task.n);
        std::int64_t used = 0;
        for (std::size_t k = 0; k < task.b_ij.size(); ++k) {
            ASSERT_TRUE(solution.assignment.data[k] == 0 || solution.assignment.data[k] == 1);
            if (solution.assignment.data[k] == 1) used += task.b_ij.data[k];
        }
        EXPECT_LE(used, task.b_total);
        // Every resource is at most 100, so a selection leaving 100 or more unused would still
        // have room for any further pair.
        EXPECT_GT(used, task.b_total - 100) << "room left for another pair";
        EXPECT_GT(solution.score, 0.0);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(solution.score),
                  std::bit_cast<std::uint64_t>(selection_score(task, solution.assignment)));
    }
}

TEST(Solve, AntWeightsThatOverflowFailTheSolveInBoth) {
    // heuristic 1000 per pair; 1000^200 is +inf.
    const AntColonyParameters colony{.num_ants = 4, .kmax = 2, .beta = 200.0};
    const Task fitting = task_with(1, 2, {1, 1}, 5);
    Task costly = fitting;
    costly.c.data = {1000, 1000};
    costly.omega.data = {0.0, 0.0};
    // Both solvers must throw rather than return a selection.
    EXPECT_THROW((void)solve(colony, costly), InternalFailure);
    EXPECT_THROW((void)solve_literally(colony, costly), InternalFailure);

    // The infinite pair never fits, so it is never a candidate.
    costly.c.data = {1, 1000};
    costly.b_ij.data = {1, 9};
    const SolveCase s{"", 1, 2, {1, 1000}, {1, 9}, 5, {1, 0}};
    expect_solution(solve(colony, costly), s, costly);
    expect_solution(solve_literally(colony, costly), s, costly);
}

}  // namespace
}  // namespace corvane
