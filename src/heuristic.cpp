/*
 * Fills a matrix of value per unit of resource, with each cell computed on its own by parallel_for
 * over cell blocks.
 */
#include "heuristic.hpp"

#include "worker_pool.hpp"

namespace corvane {

RealMatrix heuristic_matrix(const Task& task) {
    RealMatrix h(task.m, task.n, 0.0);
    parallel_for(h.size(), cell_block, [&](std::size_t k) {
        const std::int64_t b = task.b_ij.data[k];
        // Pairs that use no resource keep the 0.0 fill instead of dividing by zero.
        if (b == 0) return;
        double t = 1.0 - task.omega.data[k];
        t = t * static_cast<double>(task.c.data[k]);
        h.data[k] = t / static_cast<double>(b);
    });
    return h;
}

}  // namespace corvane
