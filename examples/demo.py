"""Solve one generated instance with both solvers and print a short summary."""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

import corvane

Result = tuple[npt.NDArray[np.int64], float]


@dataclass(frozen=True)
class Instance:
    c: npt.NDArray[np.int64]
    b_ij: npt.NDArray[np.int64]
    omega: npt.NDArray[np.float64]
    b_total: int


def generate_task(agents: int, jobs: int, seed: int) -> tuple[corvane.Task, Instance]:
    rng = np.random.default_rng(seed)
    b_ij = rng.integers(1, 20, size=(agents, jobs), dtype=np.int64)
    data = Instance(
        c=rng.integers(10, 100, size=(agents, jobs), dtype=np.int64),
        b_ij=b_ij,
        omega=rng.uniform(0.0, 0.5, size=(agents, jobs)),
        b_total=int(b_ij.sum() // 10),
    )
    task = corvane.Task(agents, jobs, data.c, data.b_ij, data.b_total, data.omega)
    return task, data


def summarise(name: str, solve: Callable[[], Result], data: Instance) -> None:
    start = time.perf_counter()
    assignment, score = solve()
    elapsed = time.perf_counter() - start
    chosen = assignment == 1
    used = int(data.b_ij[chosen].sum())
    print(f"{name}")
    print(f"  score          {score:12.2f}")
    print(f"  pairs chosen   {int(chosen.sum()):12d} of {assignment.size}")
    print(f"  budget used    {used:12d} of {data.b_total}")
    print(f"  time           {elapsed * 1000:12.1f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--agents", type=int, default=30)
    parser.add_argument("--jobs", type=int, default=40)
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()

    task, data = generate_task(args.agents, args.jobs, args.seed)
    print(f"Task: {args.agents} agents x {args.jobs} jobs, budget {data.b_total}, "
          f"validate() -> {task.validate()}")
    try:
        corvane.Task(args.agents, args.jobs, data.c.T, data.b_ij, data.b_total, data.omega)
    except ValueError as error:
        print(f"A transposed cost matrix is refused: ValueError: {error}")
    try:
        float_costs = data.c.astype(float)
        corvane.Task(args.agents, args.jobs, float_costs, data.b_ij, data.b_total, data.omega)
    except TypeError as error:
        print(f"A float cost matrix is refused: TypeError: {error}")
    print()
    probabilistic = corvane.ProbabilisticAssignmentSolver()
    ant_colony = corvane.AntColonyAssignmentSolver()
    summarise("ProbabilisticAssignmentSolver()", lambda: probabilistic.solve(task), data)
    summarise("AntColonyAssignmentSolver()", lambda: ant_colony.solve(task), data)


if __name__ == "__main__":
    main()
