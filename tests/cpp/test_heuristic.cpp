/*
 * Checks heuristic_matrix against expected values that follow (1 - omega) * c / b in that order,
 * with 0 whenever b is 0, covering signed zero, NaN and rounding. Each case fills a column of row
 * 0 and the mirrored column of row 1, so a transposed or reversed result fails.
 */
#include <cstdint>
#include <iterator>
#include <limits>

#include <gtest/gtest.h>

#include "heuristic.hpp"
#include "support.hpp"
#include "task.hpp"

namespace corvane {
namespace {

using namespace test_support;

// NaN is both an input discount and an expected result, so cells are compared with same_double,
// since == never holds for NaN.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

struct HeuristicCase {
    const char* name;
    std::int64_t c;
    std::int64_t b;
    double omega;
    double expected;
};

TEST(Heuristic, FollowsTheFormulaCellByCell) {
    // 2^53 + 1 has no exact double, so c converts to 2^53 (the tie goes to even), and (1 - 0) *
    // 2^53 / 1 stays 2^53.
    const HeuristicCase cases[] = {
        {"plain", 6, 3, 0.5, 1.0},
        {"negative cost", -6, 3, 0.5, -1.0},
        {"negative resource", 6, -3, 0.0, -2.0},
        {"zero resource ignores NaN discount", 6, 0, nan, 0.0},
        {"zero resource ignores cost", std::numeric_limits<std::int64_t>::min(), 0, 0.5, 0.0},
        {"full discount keeps the sign of zero", -6, 3, 1.0, -0.0},
        {"NaN discount with resource", 6, 3, nan, nan},
        // (1 - 0.2) * 3 / 3 rounds differently from any other order of operations.
        {"evaluation order", 3, 3, 0.2, 0x1.999999999999bp-1},
        {"cost rounds on conversion", (std::int64_t{1} << 53) + 1, 1, 0.0, 0x1p53},
    };
    Task task;
    task.m = 2;
    task.n = std::size(cases);
    task.c = IntMatrix(task.m, task.n);
    task.b_ij = IntMatrix(task.m, task.n);
    task.omega = RealMatrix(task.m, task.n);
    task.b_total = 1;
    // With nine cases n is 9, so case 0 lands in row 0 column 0 and in row 1 column 8.
    for (std::uint64_t j = 0; j < task.n; ++j) {
        // Row 1 holds each case mirrored, so a row or column mix-up shows.
        task.c(0, j) = task.c(1, task.n - 1 - j) = cases[j].c;
        task.b_ij(0, j) = task.b_ij(1, task.n - 1 - j) = cases[j].b;
        task.omega(0, j) = task.omega(1, task.n - 1 - j) = cases[j].omega;
    }
    const RealMatrix h = heuristic_matrix(task);
    ASSERT_EQ(h.rows, task.m);
    ASSERT_EQ(h.cols, task.n);
    for (std::uint64_t j = 0; j < task.n; ++j) {
        SCOPED_TRACE(cases[j].name);
        EXPECT_TRUE(same_double(h(0, j), cases[j].expected)) << h(0, j);
        EXPECT_TRUE(same_double(h(1, task.n - 1 - j), cases[j].expected)) << h(1, task.n - 1 - j);
    }
    EXPECT_EQ(heuristic_matrix(Task{}).size(), 0u);
}

}  // namespace
}  // namespace corvane
