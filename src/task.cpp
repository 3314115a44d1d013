/*
 * Turns m x n matrices, a budget and discounts into a checked Task. make_task first compares the
 * three matrix shapes with m x n, then throws std::bad_alloc if the copies could not fit in
 * memory, then moves the values in and runs validate. validate repeats the shape checks, then
 * checks the discount range and the budget sign. selection_score sums pair_score over the chosen
 * pairs of a finished task.
 */
#include "task.hpp"

#include <new>
#include <utility>

namespace corvane {
namespace {

constexpr ValidationMessage cost_shape_message = "Некоректні розміри матриці вартості";
constexpr ValidationMessage resource_shape_message = "Некоректні розміри матриці витрат ресурсу";
constexpr ValidationMessage discount_shape_message = "Некоректні розміри матриці знижок";
constexpr ValidationMessage discount_range_message = "Знижки повинні бути в діапазоні [0, 1]";
constexpr ValidationMessage budget_sign_message = "Загальний ресурс повинен бути додатнім";

bool has_shape(std::uint64_t rows, std::uint64_t cols, std::uint64_t m, std::uint64_t n) {
    return rows == m && cols == n;
}

// Checks run cost, resource, discount, and the first mismatch wins: with m=2, n=3, c 2x3 and b_ij
// 3x2, the resource message is returned even if omega is wrong too.
std::optional<ValidationMessage> check_shapes(std::uint64_t m, std::uint64_t n, std::uint64_t c_rows,
                                              std::uint64_t c_cols, std::uint64_t b_rows,
                                              std::uint64_t b_cols, std::uint64_t omega_rows,
                                              std::uint64_t omega_cols) {
    if (!has_shape(c_rows, c_cols, m, n)) return cost_shape_message;
    if (!has_shape(b_rows, b_cols, m, n)) return resource_shape_message;
    if (!has_shape(omega_rows, omega_cols, m, n)) return discount_shape_message;
    return std::nullopt;
}

}  // namespace

std::optional<ValidationMessage> validate(const Task& task) {
    if (auto message = check_shapes(task.m, task.n, task.c.rows, task.c.cols, task.b_ij.rows, task.b_ij.cols,
                                    task.omega.rows, task.omega.cols))
        return message;
    // Ordered comparisons: NaN and -0.0 pass, as do exactly 0.0 and 1.0.
    for (double x : task.omega.data)
        if (x < 0.0 || x > 1.0) return discount_range_message;
    // Zero is refused as well as negatives; only a budget of 1 or more passes.
    if (task.b_total <= 0) return budget_sign_message;
    return std::nullopt;
}

double selection_score(const Task& task, const IntMatrix& assignment) {
    double score = 0.0;
    // Only entries equal to exactly 1 count. k indexes the task's matrices directly, so the
    // assignment must not hold more than m x n entries.
    for (std::size_t k = 0; k < assignment.size(); ++k)
        if (assignment.data[k] == 1) score += pair_score(task, k);
    return score;
}

bool task_copies_fit(std::uint64_t m, std::uint64_t n) {
    if (m == 0 || n == 0) return true;
    // A zero-stride (broadcast) view can describe far more pairs than any
    // machine holds; such a task is refused rather than dying while copying.
    constexpr std::uint64_t copy_bytes = 2 * sizeof(std::int64_t) + sizeof(double);
    // Each pair costs 24 bytes (two int64 and one double), so n = 1000 gives 24000 bytes per row.
    // A product past 64 bits leaves row_bytes empty, and the task is refused.
    const std::optional<std::uint64_t> row_bytes = checked_mul(n, copy_bytes);
    return row_bytes && fits_in_memory(m, *row_bytes);
}

std::variant<Task, ValidationMessage> make_task(std::uint64_t m, std::uint64_t n, TakenMatrix<std::int64_t> c,
                                                TakenMatrix<std::int64_t> b_ij, std::int64_t b_total,
                                                TakenMatrix<double> omega) {
    if (auto message = check_shapes(m, n, c.rows, c.cols, b_ij.rows, b_ij.cols, omega.rows, omega.cols))
        return *message;
    // Shapes are checked first, so a mis-shaped task gets a message rather than bad_alloc.
    if (!task_copies_fit(m, n)) throw std::bad_alloc();
    Task task{m, n, std::move(c.values), std::move(b_ij.values), b_total, std::move(omega.values)};
    if (auto message = validate(task)) return *message;
    return task;
}

}  // namespace corvane
