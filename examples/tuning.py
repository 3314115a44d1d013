"""Sweep the ant colony's beta and kmax on your own task, against the greedy and, with OR-Tools, the optimum.

Run:  python examples/tuning.py [--npz task.npz] [--beta 1 2 4 8 16] [--kmax 10 30 100 300]

--npz takes a file written by numpy.savez with arrays c, b_ij, omega and
b_total (a scalar); without it a task is generated. The greedy baseline takes
pairs in order of value per unit of resource while they fit. The optimum needs
OR-Tools (pip install ortools); it is found for the values rounded to
millionths, then scored with the exact ones.
"""

from __future__ import annotations

import argparse
import importlib
import statistics
import time
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

import corvane

Floats = npt.NDArray[np.float64]
Ints = npt.NDArray[np.int64]


def load_task(args: argparse.Namespace) -> tuple[Ints, Ints, Floats, int]:
    """(c, b_ij, omega, b_total) from the --npz file, or generated."""
    if args.npz is not None:
        data = np.load(args.npz)
        omega = np.asarray(data["omega"], dtype=np.float64)
        return (np.asarray(data["c"], dtype=np.int64), np.asarray(data["b_ij"], dtype=np.int64), omega,
                int(data["b_total"]))
    rng = np.random.default_rng(args.seed)
    shape = (args.agents, args.jobs)
    b_ij = rng.integers(1, 1000, size=shape, dtype=np.int64)
    c = np.maximum(b_ij + rng.integers(-100, 100, size=shape, dtype=np.int64), 1)  # weakly correlated
    return c, b_ij, rng.uniform(0.0, 0.5, size=shape), int(b_ij.sum() // 10)


def greedy(values: Floats, weights: Ints, budget: int) -> float:
    """Pairs by value per unit of resource, each taken if it still fits; or the best single pair."""
    with np.errstate(divide="ignore", invalid="ignore"):
        order = np.argsort(-(values / weights), kind="stable")
    total, room = 0.0, budget
    for j in order:
        if values[j] > 0 and weights[j] <= room:
            total, room = total + float(values[j]), room - int(weights[j])
    fitting = values[(values > 0) & (weights <= budget)]
    return max(total, float(fitting.max(initial=0.0)))


def optimum(values: Floats, weights: Ints, budget: int, time_limit: float) -> tuple[float, bool] | None:
    """(best value, proven optimal) from OR-Tools' branch and bound, or None without OR-Tools."""
    try:  # optional, and without type information
        knapsack_solver: Any = importlib.import_module("ortools.algorithms.python.knapsack_solver")
    except ImportError:
        return None
    usable = np.flatnonzero((values > 0) & (weights >= 0) & (weights <= budget))  # no other pair can help
    scale = min(1e6, 2.0**60 / max(float(values[usable].sum()), 1.0))  # integer values, sums within int64
    solver = knapsack_solver.KnapsackSolver(
        knapsack_solver.SolverType.KNAPSACK_MULTIDIMENSION_BRANCH_AND_BOUND_SOLVER, "tuning")
    solver.set_time_limit(time_limit)
    integer_values = np.rint(values[usable] * scale).astype(np.int64)
    solver.init(integer_values.tolist(), [weights[usable].tolist()], [budget])
    solver.solve()
    chosen = [j for k, j in enumerate(usable) if solver.best_solution_contains(k)]
    return float(values[chosen].sum()), bool(solver.is_solution_optimal())


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--npz", type=Path, help="file with arrays c, b_ij, omega, b_total")
    parser.add_argument("--agents", type=int, default=100, help="rows of a generated task")
    parser.add_argument("--jobs", type=int, default=100, help="columns of a generated task")
    parser.add_argument("--seed", type=int, default=1, help="seed of a generated task")
    parser.add_argument("--beta", type=float, nargs="+", default=[1, 2, 4, 8, 16])
    parser.add_argument("--kmax", type=int, nargs="+", default=[10, 30, 100, 300])
    parser.add_argument("--repeats", type=int, default=3, help="solves per setting; the median is shown")
    parser.add_argument("--time-limit", type=float, default=60.0, help="seconds for OR-Tools")
    args = parser.parse_args()

    c, b_ij, omega, b_total = load_task(args)
    task = corvane.Task(c.shape[0], c.shape[1], c, b_ij, b_total, omega)
    values, weights = (c * (1.0 - omega)).ravel(), b_ij.ravel()
    print(f"Task: {c.shape[0]} x {c.shape[1]} pairs, budget {b_total}")

    start = time.perf_counter()
    baseline = greedy(values, weights, b_total)
    print(f"greedy        {baseline:14.2f}  in {1000 * (time.perf_counter() - start):9.2f} ms")
    start = time.perf_counter()
    exact = optimum(values, weights, b_total, args.time_limit)
    if exact is None:
        print("optimum       OR-Tools is not installed (pip install ortools); shares are of the greedy")
        reference = baseline
    else:
        reference = exact[0]
        proof = "proven" if exact[1] else "time limit reached, not proven"
        print(f"optimum       {reference:14.2f}  in {1000 * (time.perf_counter() - start):9.2f} ms ({proof})")

    corvane.ProbabilisticAssignmentSolver(kmax=1).solve(task)  # starts the worker pool, outside the timings
    print(f"\nAntColonyAssignmentSolver(beta, kmax), median of {args.repeats} solves:")
    print(f"{'beta':>6} {'kmax':>6} {'% of ' + ('optimum' if exact else 'greedy'):>14} {'% of greedy':>12} "
          f"{'time':>12}")
    for beta in args.beta:
        for kmax in args.kmax:
            solver = corvane.AntColonyAssignmentSolver(beta=beta, kmax=kmax)
            scores, seconds = [], []
            for _ in range(args.repeats):
                start = time.perf_counter()
                scores.append(solver.solve(task)[1])
                seconds.append(time.perf_counter() - start)
            score = statistics.median(scores)
            print(f"{beta:>6g} {kmax:>6} {share(score, reference):>14} {share(score, baseline):>12} "
                  f"{1000 * statistics.median(seconds):>9.2f} ms")


def share(score: float, reference: float) -> str:
    return f"{score / reference:.2%}" if reference > 0 else "n/a"


if __name__ == "__main__":
    main()
