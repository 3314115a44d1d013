/*
 * Tests the overflow-checked add, subtract and multiply helpers at the edges of their 64-bit
 * ranges, and tests ExactSum, which adds int64 values without overflow and rounds the total to a
 * double once, in to_double. Hand-worked tables pin the rounding cases. Where the compiler offers
 * a 128-bit integer, pseudo-random sums are also compared with native wide arithmetic.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "checked_arithmetic.hpp"
#include "support.hpp"

namespace corvane {
namespace {

using namespace test_support;

constexpr std::int64_t min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
constexpr std::uint64_t umax = std::numeric_limits<std::uint64_t>::max();

// Each row gives a, b and the expected a + b and a - b, with nullopt where the true result leaves
// the int64 range; for example max - min is 2^64 - 1, which overflows, while min - min is 0.
TEST(CheckedArithmetic, OverflowIsReportedAtEveryEdge) {
    struct Case {
        std::int64_t a, b;
        std::optional<std::int64_t> sum, difference;
    };
    const Case cases[] = {
        {1, 2, 3, -1},
        {max, 0, max, max},
        {max, 1, std::nullopt, max - 1},
        {max, -1, max - 1, std::nullopt},
        {min, 0, min, min},
        {min, -1, std::nullopt, min + 1},
        {min, 1, min + 1, std::nullopt},
        {0, min, min, std::nullopt},
        {-1, min, std::nullopt, max},
        {min, min, std::nullopt, 0},
        {max, max, std::nullopt, 0},
        {max, min, -1, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.a << ", " << c.b);
        EXPECT_EQ(checked_add(c.a, c.b), c.sum);
        EXPECT_EQ(checked_sub(c.a, c.b), c.difference);
    }
    // checked_mul works on unsigned operands: 2^32 * 2^31 = 2^63 still fits, 2^32 * 2^32 = 2^64
    // does not, and 3 * (umax / 3 + 1) = umax + 3 overflows by a little.
    EXPECT_EQ(checked_mul(0, umax), 0u);
    EXPECT_EQ(checked_mul(umax, 1), umax);
    EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 31), std::uint64_t{1} << 63);
    EXPECT_EQ(checked_mul(std::uint64_t{1} << 32, std::uint64_t{1} << 32), std::nullopt);
    EXPECT_EQ(checked_mul(3, umax / 3 + 1), std::nullopt);
}

// The sum of `count` copies of each value, rounded once, worked out by hand.
struct SumCase {
    const char* name;
    std::vector<std::pair<std::int64_t, std::uint64_t>> terms;  // value, count
    double expected;
};

// Adds one copy at a time, so four copies of max take the accumulator past 64 bits step by step,
// with no multiplication involved.
ExactSum sum_of(const SumCase& c) {
    ExactSum sum;
    for (auto [value, count] : c.terms)
        for (std::uint64_t k = 0; k < count; ++k) sum.add(value);
    return sum;
}

// same_double makes a +0.0 expectation fail on -0.0. In the borrow case, 2 * min + 1 = -2^64 + 1,
// and near 2^64 doubles are 2^12 apart, so it rounds to -2^64.
TEST(CheckedArithmetic, ExactSumRoundsOnceToNearestEven) {
    const SumCase cases[] = {
        {"empty", {}, 0.0},
        {"small mixed", {{5, 1}, {-7, 1}, {1, 1}}, -1.0},
        {"cancels to zero", {{max, 3}, {-max, 3}}, 0.0},
        // 4 * (2^63 - 1) = 2^65 - 4: rounds up to 2^65.
        {"beyond 64 bits", {{max, 4}}, 0x1p65},
        {"beyond 64 bits, negative", {{min, 4}}, -0x1p65},
        // 2^64 + 2^11: exactly halfway between 2^64 and 2^64 + 2^12; ties to even.
        {"tie to even, down", {{std::int64_t{1} << 62, 4}, {2048, 1}}, 0x1p64},
        // 2^64 + 3 * 2^11: halfway between 2^64 + 2^12 and 2^64 + 2^13; ties to even.
        {"tie to even, up", {{std::int64_t{1} << 62, 4}, {3 * 2048, 1}}, 0x1p64 + 0x1p13},
        // Just above the halfway point: the bits below it must still count.
        {"sticky bits", {{std::int64_t{1} << 62, 4}, {2049, 1}}, 0x1p64 + 0x1p12},
        {"borrow across the halves", {{min, 2}, {1, 1}}, -0x1p64},
    };
    for (const SumCase& c : cases) {
        SCOPED_TRACE(c.name);
        // to_double is called again so the failure message shows the value actually produced.
        EXPECT_TRUE(same_double(sum_of(c).to_double(), c.expected)) << sum_of(c).to_double();
    }
}

#ifdef __SIZEOF_INT128__
// A fixed linear congruential sequence yields 1 to 37 values per trial; in two of every three
// trials bit 62 is set, pushing values toward the int64 ends. Even 37 values stay far inside 128
// bits, so the native total is exact before its conversion.
TEST(CheckedArithmetic, ExactSumMatchesANativeWideInteger) {
    __extension__ using Int128 = __int128;
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int trial = 0; trial < 2000; ++trial) {
        ExactSum sum;
        Int128 native = 0;
        for (int k = 0; k < 1 + trial % 37; ++k) {
            state = state * 6364136223846793005u + 1442695040888963407u;
            // Mostly extreme values, so the sums leave 64 bits often.
            const auto value = static_cast<std::int64_t>(trial % 3 == 0 ? state : state | (std::uint64_t{1} << 62));
            sum.add(value);
            native += value;
        }
        // ASSERT stops at the first mismatch, and because the sequence is fixed, the trial number
        // is enough to replay it.
        ASSERT_TRUE(same_double(sum.to_double(), static_cast<double>(native))) << trial;
    }
}
#endif

}  // namespace
}  // namespace corvane
