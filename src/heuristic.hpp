// The heuristic matrix: how desirable each pair is, value per unit of resource.
#pragma once

#include "matrix.hpp"
#include "task.hpp"

namespace corvane {

/// Per-cell desirability (1 - omega) * c / b, or 0 where b is 0.
[[nodiscard]] RealMatrix heuristic_matrix(const Task& task);

}  // namespace corvane
