#include "ant_colony.hpp"

namespace corvane {

Solution solve(const AntColonyParameters&, const Task& task) {
    return {IntMatrix(task.m, task.n), 0.0};
}

}  // namespace corvane
