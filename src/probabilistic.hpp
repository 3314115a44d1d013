// Independent random sampling of budgeted selections, keeping the best.
#pragma once

#include <cstdint>

#include "search.hpp"
#include "task.hpp"

namespace corvane {

struct ProbabilisticParameters {
    std::uint64_t kmax = 100;  ///< samples drawn per solve
};

/// Draws kmax samples on the worker pool and returns the first one with the
/// strictly largest score above 0.0, or the empty selection with 0.0.
[[nodiscard]] Solution solve(const ProbabilisticParameters& parameters, const Task& task);

/// solve with every sample built by build_selection_literally: the baseline
/// the fast construction is checked and measured against.
[[nodiscard]] Solution solve_literally(const ProbabilisticParameters& parameters, const Task& task);

}  // namespace corvane
