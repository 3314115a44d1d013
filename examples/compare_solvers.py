"""Compare both solvers on one instance against its exact optimum, as kmax grows.

Every choice of pairs is allowed as long as it fits the budget, so the problem
is a 0/1 knapsack over the m x n pairs; on a small instance its optimum is
found exactly by dynamic programming over the budget, which gives each solver
a score relative to the best possible one.

Run:  python examples/compare_solvers.py [--plot scores.png]
The plot needs matplotlib (pip install matplotlib); without it the table is
still printed and the plot is skipped.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np
import numpy.typing as npt

import corvane

Solver = corvane.AntColonyAssignmentSolver | corvane.ProbabilisticAssignmentSolver

SOLVERS: dict[str, Callable[[int], Solver]] = {
    "probabilistic": lambda kmax: corvane.ProbabilisticAssignmentSolver(kmax=kmax),
    "ant colony": lambda kmax: corvane.AntColonyAssignmentSolver(kmax=kmax),
}


def knapsack_optimum(
    values: npt.NDArray[np.float64], weights: npt.NDArray[np.int64], capacity: int
) -> float:
    """Largest total value of items whose weights (each >= 1) sum to at most capacity."""
    best = np.zeros(capacity + 1)  # best[w]: best value within weight w
    for value, weight in zip(values.ravel(), weights.ravel(), strict=True):
        if value > 0 and weight <= capacity:
            # The right side is computed in full before the assignment, so
            # each item is counted at most once.
            best[weight:] = np.maximum(best[weight:], best[:-weight] + value)
    return float(best[-1])


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--agents", type=int, default=12)
    parser.add_argument("--jobs", type=int, default=15)
    parser.add_argument("--seed", type=int, default=7, help="seed of the generated instance")
    parser.add_argument("--kmax", type=int, nargs="+", default=[1, 3, 10, 30, 100], help="kmax values to try")
    parser.add_argument("--repeats", type=int, default=5, help="solves per solver and kmax")
    parser.add_argument("--plot", type=Path, help="save a plot of score against kmax to this PNG file")
    args = parser.parse_args()

    m, n = args.agents, args.jobs
    rng = np.random.default_rng(args.seed)
    c = rng.integers(10, 100, size=(m, n), dtype=np.int64)
    b_ij = rng.integers(1, 20, size=(m, n), dtype=np.int64)
    omega = rng.uniform(0.0, 0.5, size=(m, n))
    b_total = int(b_ij.sum() // 10)
    task = corvane.Task(m, n, c, b_ij, b_total, omega)

    optimum = knapsack_optimum(c * (1.0 - omega), b_ij, b_total)
    corvane.ProbabilisticAssignmentSolver(kmax=1).solve(task)  # starts the worker pool, outside the timings
    print(f"Task: {m} agents x {n} jobs, budget {b_total}; exact optimum {optimum:.2f}")
    print(f"Mean of {args.repeats} solves, as a share of the optimum, and mean time per solve:")
    print(f"{'kmax':>6} " + " ".join(f"{name:>24}" for name in SOLVERS))

    means: dict[str, list[float]] = {name: [] for name in SOLVERS}
    for kmax in args.kmax:
        cells = []
        for name, make in SOLVERS.items():
            solver = make(kmax)
            scores, seconds = [], []
            for _ in range(args.repeats):
                start = time.perf_counter()
                assignment, score = solver.solve(task)
                seconds.append(time.perf_counter() - start)
                assert int(b_ij[assignment == 1].sum()) <= b_total
                assert score <= optimum * (1 + 1e-9)
                scores.append(score)
            share = statistics.fmean(scores) / optimum
            means[name].append(share)
            cells.append(f"{share:>8.1%} {statistics.fmean(seconds) * 1000:>10.2f} ms")
        print(f"{kmax:>6} " + " ".join(f"{cell:>24}" for cell in cells))

    if args.plot is not None:
        save_plot(args.plot, args.kmax, means)


def save_plot(path: Path, kmax_values: list[int], means: dict[str, list[float]]) -> None:
    try:  # optional: the ignores are for type checking where matplotlib is not installed
        import matplotlib  # type: ignore[import-not-found, unused-ignore]

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt  # type: ignore[import-not-found, unused-ignore]
    except ImportError:
        print("matplotlib is not installed; skipping the plot (pip install matplotlib to get it)")
        return
    figure, axes = plt.subplots(figsize=(6, 4))
    for name, shares in means.items():
        axes.plot(kmax_values, [100 * s for s in shares], marker="o", label=name)
    axes.set_xscale("log")
    axes.set_xlabel("kmax")
    axes.set_ylabel("mean score, % of the optimum")
    axes.legend()
    axes.grid(True, alpha=0.3)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)
    print(f"plot saved to {path}")


if __name__ == "__main__":
    main()
