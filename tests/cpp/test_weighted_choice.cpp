/*
 * Tests weighted selection: choose_index maps a point r on the running sum of the weights to an
 * index, and weighted_choice draws r from a generator. The cases fix four rules. An r equal to a
 * cumulative sum picks the next candidate, and an r at or past the total gives the last one. Each
 * choice consumes exactly one 64-bit draw, and a total that overflows consumes none. Observed
 * frequencies track the weights.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "failure.hpp"
#include "support.hpp"
#include "weighted_choice.hpp"

namespace corvane {
namespace {

using namespace test_support;

TEST(WeightedChoice, BoundariesPickTheLaterCandidate) {
    struct Case {
        const char* name;
        std::vector<double> weights;
        double r;
        std::size_t expected;
    };
    // The largest double below 1.0, the last r that still falls in the first of two unit weights.
    const double below_one = std::nextafter(1.0, 0.0);
    const Case cases[] = {
        {"zero", {1, 1}, 0.0, 0},
        {"just below the boundary", {1, 1}, below_one, 0},
        {"on the boundary", {1, 1}, 1.0, 1},
        {"past the total", {1, 1}, 5.0, 1},
        {"single candidate", {2.5}, 100.0, 0},
        {"on an inner boundary", {1, 2, 3}, 3.0, 2},
        {"inside the middle", {1, 2, 3}, 2.5, 1},
        // 1e17 + 1 == 1e17, so three candidates share one boundary: the last wins.
        {"tied sums", {1e17, 1, 1}, 1e17, 2},
        {"below tied sums", {1e17, 1, 1}, std::nextafter(1e17, 0.0), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose_index(c.weights, c.r), c.expected);
    }
}

TEST(WeightedChoice, UsesExactlyOneDrawScaledByTheTotal) {
    const std::vector<std::vector<double>> weight_sets = {{7.0}, {1.0, 2.0, 0.5}, {0.25, 1e-300, 4.0}};
    for (const auto& weights : weight_sets) {
        SCOPED_TRACE(weights.size());
        // twin is a copy made before any draw, so it replays the same stream. Scaling its next
        // uniform by the total reproduces each r, and equal next outputs at the end show that g
        // advanced by one draw per call.
        Generator g(test_key(4), &second_key);
        Generator twin = g;
        double total = 0.0;
        for (double w : weights) total += w;
        for (int i = 0; i < 200; ++i) {
            const double r = uniform_from_bits(twin.next_u64()) * total;
            ASSERT_EQ(weighted_choice(g, weights), choose_index(weights, r));
        }
        EXPECT_EQ(g.next_u64(), twin.next_u64());
    }
}

TEST(WeightedChoice, InfiniteTotalFailsBeforeDrawing) {
    const double max = std::numeric_limits<double>::max();
    // max + max overflows to infinity; in the second set the sum reaches infinity partway through
    // and stays there after the final 1.0.
    const std::vector<std::vector<double>> weight_sets = {{max, max}, {1.0, max, max, 1.0}};
    for (const auto& weights : weight_sets) {
        Generator g(test_key(5), &second_key);
        Generator twin = g;
        try {
            (void)weighted_choice(g, weights);
            ADD_FAILURE() << "no failure";
        } catch (const InternalFailure& failure) {
            EXPECT_EQ(failure.message, "weighted choice over an infinite total weight");
        }
        EXPECT_EQ(g.next_u64(), twin.next_u64());
    }
}

TEST(WeightedChoice, FrequenciesFollowTheWeights) {
    const std::vector<double> weights = {1.0, 2.0, 5.0};
    constexpr int draws = 200000;
    int hits[3] = {};
    Generator& g = thread_generator();
    for (int i = 0; i < draws; ++i) ++hits[weighted_choice(g, weights)];
    for (std::size_t k = 0; k < 3; ++k) {
        // Six binomial standard deviations: each bound fails with p < 2e-9.
        const double p = weights[k] / 8.0;
        // The weights sum to 8. For k = 2, p = 0.625 and sd = sqrt(200000 * 0.625 * 0.375) ≈
        // 216.5, so the hits must fall within about 1299 of 125000.
        const double sd = std::sqrt(draws * p * (1.0 - p));
        EXPECT_LT(std::abs(hits[k] - draws * p), 6.0 * sd) << k;
    }
}

}  // namespace
}  // namespace corvane
