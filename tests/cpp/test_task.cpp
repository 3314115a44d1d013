/*
 * Tests that building a task from three matrix views and a budget yields either a Task or the
 * exact message of the first check that fails, and that copying follows arbitrary strides. Each
 * case goes through make_task_from, which takes every view at the expected m x n and then calls
 * make_task. The order of the failing fields in the table fixes the order of the checks. The shape
 * of the resource matrix is checked before the discount range, and the discount range before the
 * sign of the budget. The last tests cover zero-row tasks with huge column counts, and overflow in
 * checked_element_count.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "task.hpp"

namespace corvane {
namespace {

// Row-major data with a view over it; strides can be overridden per case.
template <class T>
struct Array {
    std::vector<T> values;
    std::uint64_t rows;
    std::uint64_t cols;

    // The row stride is one full row of bytes and the column stride is one element, so element (i,
    // j) sits at index i * cols + j; for a 2x3 int64 array the strides are 24 and 8.
    [[nodiscard]] MatrixView<T> view() const {
        return {reinterpret_cast<const std::byte*>(values.data()), rows, cols,
                static_cast<std::int64_t>(cols * sizeof(T)), static_cast<std::int64_t>(sizeof(T))};
    }
};

using Ints = Array<std::int64_t>;
using Reals = Array<double>;

// m and n are the dimensions the task expects, while each matrix carries its own rows and cols, so
// a case can hand make_task a wrong shape.
struct Case {
    const char* name;
    std::uint64_t m, n;
    Ints c, b;
    std::int64_t b_total;
    Reals omega;
    std::string_view message;  // empty when the task is valid
};

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// A mismatch in dimensions comes back as the returned ValidationMessage, as the transposed cost
// case expects, rather than as an exception.
std::variant<Task, ValidationMessage> make_task_from(std::uint64_t m, std::uint64_t n,
                                                     MatrixView<std::int64_t> c, MatrixView<std::int64_t> b_ij,
                                                     std::int64_t b_total, MatrixView<double> omega) {
    return make_task(m, n, take_matrix(m, n, c), take_matrix(m, n, b_ij), b_total, take_matrix(m, n, omega));
}

const std::vector<Case>& cases() {
    // Messages are compared exactly. In the first-failing-check case the resource matrix is 1x1
    // instead of 1x2, a discount is 5.0 and the budget is 0, yet only the resource-shape message
    // is expected. The discount edge case shows that 0.0, 1.0, -0.0 and NaN discounts pass, as do
    // zero and negative resource entries, while the smallest double above 1.0 fails.
    static const std::vector<Case> table = {
        {"empty", 0, 0, {{}, 0, 0}, {{}, 0, 0}, 1, {{}, 0, 0}, ""},
        {"valid 1x1", 1, 1, {{5}, 1, 1}, {{1}, 1, 1}, 1, {{0.2}, 1, 1}, ""},
        {"cost transposed",
         2,
         3,
         {{1, 2, 3, 4, 5, 6}, 3, 2},
         {{1, 2, 3, 4, 5, 6}, 2, 3},
         1,
         {{0, 0, 0, 0, 0, 0}, 2, 3},
         "Некоректні розміри матриці вартості"},
        {"first failing check wins",
         1,
         2,
         {{1, 2}, 1, 2},
         {{1}, 1, 1},
         0,
         {{5.0, 0}, 1, 2},
         "Некоректні розміри матриці витрат ресурсу"},
        {"discount shape",
         1,
         2,
         {{1, 2}, 1, 2},
         {{1, 2}, 1, 2},
         1,
         {{0.5, 0.5}, 2, 1},
         "Некоректні розміри матриці знижок"},
        {"discount below zero",
         1,
         2,
         {{1, 2}, 1, 2},
         {{1, 2}, 1, 2},
         1,
         {{0.0, -0.5}, 1, 2},
         "Знижки повинні бути в діапазоні [0, 1]"},
        {"discount just above one",
         1,
         1,
         {{1}, 1, 1},
         {{1}, 1, 1},
         1,
         {{std::nextafter(1.0, 2.0)}, 1, 1},
         "Знижки повинні бути в діапазоні [0, 1]"},
        {"discount edge values pass",
         2,
         2,
         {{1, 2, 3, 4}, 2, 2},
         {{0, -1, 0, -7}, 2, 2},
         1,
         {{0.0, 1.0, -0.0, nan}, 2, 2},
         ""},
        {"budget zero",
         1,
         1,
         {{1}, 1, 1},
         {{1}, 1, 1},
         0,
         {{0.5}, 1, 1},
         "Загальний ресурс повинен бути додатнім"},
        {"budget negative",
         1,
         1,
         {{1}, 1, 1},
         {{1}, 1, 1},
         -5,
         {{0.5}, 1, 1},
         "Загальний ресурс повинен бути додатнім"},
        {"discount range reported before budget",
         1,
         1,
         {{1}, 1, 1},
         {{1}, 1, 1},
         -5,
         {{2.0}, 1, 1},
         "Знижки повинні бути в діапазоні [0, 1]"},
    };
    return table;
}

TEST(Task, ChecksRunInOrderWithExactMessages) {
    for (const Case& test : cases()) {
        SCOPED_TRACE(test.name);
        auto result =
            make_task_from(test.m, test.n, test.c.view(), test.b.view(), test.b_total, test.omega.view());
        // A valid case is checked twice: make_task must return a Task, and validate on that Task
        // must find nothing to report.
        if (test.message.empty()) {
            ASSERT_TRUE(std::holds_alternative<Task>(result));
            EXPECT_FALSE(validate(std::get<Task>(result)).has_value());
        } else {
            ASSERT_TRUE(std::holds_alternative<ValidationMessage>(result));
            EXPECT_EQ(std::get<ValidationMessage>(result), test.message);
        }
    }
}

TEST(Task, CopiesThroughAnyStrides) {
    // A 2x3 matrix stored transposed and read backwards along columns.
    const std::vector<std::int64_t> storage = {1, 4, 2, 5, 3, 6};  // column-major of [[1,2,3],[4,5,6]]
    // Column j starts at element 2j, so the view begins at element 4, the top of the last column.
    // A row stride of +8 bytes moves down within that column, and a column stride of -16 bytes
    // steps back one column; element (1, 1) is storage[4 + 1 - 2] = 5.
    const auto* last_column = reinterpret_cast<const std::byte*>(storage.data() + 4);
    MatrixView<std::int64_t> reversed{last_column, 2, 3, 8, -16};  // columns 2,1,0
    const std::vector<double> omega = {0.5};
    // Zero strides make every (i, j) read the single 0.5, which gives a 2x3 discount matrix from
    // one value.
    MatrixView<double> broadcast{reinterpret_cast<const std::byte*>(omega.data()), 2, 3, 0, 0};

    auto result = make_task_from(2, 3, reversed, reversed, 10, broadcast);
    ASSERT_TRUE(std::holds_alternative<Task>(result));
    const Task& task = std::get<Task>(result);
    const std::int64_t expected[2][3] = {{3, 2, 1}, {6, 5, 4}};
    for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j) {
            EXPECT_EQ(task.c(i, j), expected[i][j]);
            EXPECT_EQ(task.b_ij(i, j), expected[i][j]);
            EXPECT_EQ(task.omega(i, j), 0.5);
        }
}

TEST(Task, EmptyTaskFitsWhateverTheOtherDimension) {
    // With zero rows the task accepts 2^60 - 1 columns and keeps n as given. task_copies_fit
    // accepts a zero dimension whatever the other one is, but rejects a single row of that width.
    const std::uint64_t huge = (std::uint64_t{1} << 60) - 1;
    const std::int64_t one = 1;
    const double zero = 0.0;
    const MatrixView<std::int64_t> ints{reinterpret_cast<const std::byte*>(&one), 0, huge, 0, 0};
    const MatrixView<double> reals{reinterpret_cast<const std::byte*>(&zero), 0, huge, 0, 0};
    auto result = make_task_from(0, huge, ints, ints, 1, reals);
    ASSERT_TRUE(std::holds_alternative<Task>(result));
    EXPECT_EQ(std::get<Task>(result).n, huge);
    EXPECT_TRUE(task_copies_fit(huge, 0));
    EXPECT_FALSE(task_copies_fit(1, huge));
}

TEST(Matrix, ImpossibleSizesFail) {
    // 2^32 x 2^32 is 2^64 elements, one past the 64-bit range. 2^61 elements fit in 64 bits, but
    // at 8 bytes each they make 2^64 bytes, and that call also throws. Zero rows give 0 even
    // against the largest column count, and the result is a count of elements, not bytes (12 for
    // 3x4).
    const std::uint64_t big = std::uint64_t{1} << 32;
    EXPECT_THROW((void)checked_element_count(big, big, 8), InternalFailure);
    EXPECT_THROW((void)checked_element_count(1, std::uint64_t{1} << 61, 8), InternalFailure);
    EXPECT_EQ(checked_element_count(0, ~std::uint64_t{0}, 8), 0u);
    EXPECT_EQ(checked_element_count(3, 4, 8), 12u);
}

}  // namespace
}  // namespace corvane
