#include "probabilistic.hpp"

namespace corvane {

Solution solve(const ProbabilisticParameters&, const Task& task) {
    return {IntMatrix(task.m, task.n), 0.0};
}

}  // namespace corvane
