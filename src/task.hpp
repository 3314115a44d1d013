// The problem instance: agents, jobs, costs, resource use, discounts, budget.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "checked_arithmetic.hpp"
#include "matrix.hpp"

namespace corvane {

/// Immutable, valid by construction; read concurrently by the solvers.
struct Task {
    std::uint64_t m = 0;
    std::uint64_t n = 0;
    IntMatrix c;
    IntMatrix b_ij;
    std::int64_t b_total = 0;
    RealMatrix omega;
};

/// A selection of (agent, job) pairs as a 0/1 matrix, and its score.
struct Solution {
    IntMatrix assignment;
    double score = 0.0;
};

/// One of the five fixed texts a failed check yields.
using ValidationMessage = std::string_view;

/// Whether a pair consuming `resource` still fits when `used` is spent. A
/// pair whose addition would leave the 64-bit range never fits.
[[nodiscard]] inline bool fits_budget(std::int64_t used, std::int64_t resource, std::int64_t b_total) {
    const std::optional<std::int64_t> total = checked_add(used, resource);
    return total && *total <= b_total;
}

/// The score of the pair with row-major index k: c x (1 - omega).
[[nodiscard]] inline double pair_score(const Task& task, std::size_t k) {
    return static_cast<double>(task.c.data[k]) * (1.0 - task.omega.data[k]);
}

/// Sum of pair_score over the chosen pairs, in row-major order.
[[nodiscard]] double selection_score(const Task& task, const IntMatrix& assignment);

/// Runs the five checks in order; the first failing check's message, or none.
[[nodiscard]] std::optional<ValidationMessage> validate(const Task& task);

/// Whether a task's three copies (two int64 and one float64 matrix of m x n)
/// could be held in memory. An empty task always fits, whatever the other
/// dimension.
[[nodiscard]] bool task_copies_fit(std::uint64_t m, std::uint64_t n);

/// What a task keeps of one matrix argument: its shape, and a copy of its
/// values taken at once, so that whatever later argument conversions do to
/// the argument's memory cannot reach the task. Nothing is copied when the
/// shape is not the task's (the task is refused anyway, and a mis-shaped
/// broadcast view can be far too large to copy) or when the task's copies
/// could not fit in memory (refused once every argument is converted).
template <class T>
struct TakenMatrix {
    std::uint64_t rows = 0;
    std::uint64_t cols = 0;
    Matrix<T> values;
};

template <class T>
[[nodiscard]] TakenMatrix<T> take_matrix(std::uint64_t m, std::uint64_t n, const MatrixView<T>& view) {
    TakenMatrix<T> taken{view.rows, view.cols, {}};
    if (view.rows == m && view.cols == n && task_copies_fit(m, n)) taken.values = copy_of(view);
    return taken;
}

/// Checks the shapes, then validates the task the taken matrices make;
/// throws std::bad_alloc when shapes are right but the copies could not fit.
[[nodiscard]] std::variant<Task, ValidationMessage> make_task(std::uint64_t m, std::uint64_t n,
                                                              TakenMatrix<std::int64_t> c,
                                                              TakenMatrix<std::int64_t> b_ij,
                                                              std::int64_t b_total, TakenMatrix<double> omega);

}  // namespace corvane
