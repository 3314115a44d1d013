"""Solve many independent instances across worker processes.

Each solve already runs on a pool of threads inside one process; to solve many
instances at once, spread them over processes as well. corvane's objects
cannot be pickled, so the parent sends plain NumPy arrays and each process
builds its own Task. Each process reads RAYON_NUM_THREADS once, at its first
solve, so the initializer below sets it to share the machine's cores between
the processes instead of starting a full pool in every one of them.

Run:  python examples/many_tasks.py [--tasks 8] [--processes 2]
"""

from __future__ import annotations

import argparse
import multiprocessing
import os
import time
from concurrent.futures import ProcessPoolExecutor
from typing import Any

import numpy as np
import numpy.typing as npt

import corvane

Arrays = dict[str, Any]


def make_instance(seed: np.random.SeedSequence, m: int, n: int) -> Arrays:
    rng = np.random.default_rng(seed)
    b_ij = rng.integers(1, 20, size=(m, n), dtype=np.int64)
    return {
        "m": m,
        "n": n,
        "c": rng.integers(10, 100, size=(m, n), dtype=np.int64),
        "b_ij": b_ij,
        "b_total": int(b_ij.sum() // 10),
        "omega": rng.uniform(0.0, 0.5, size=(m, n)),
    }


def limit_threads(threads: int) -> None:
    """Runs once in each worker process, before its first solve."""
    os.environ["RAYON_NUM_THREADS"] = str(threads)


def solve_one(arrays: Arrays, kmax: int) -> tuple[npt.NDArray[np.int64], float, int]:
    """Runs in a worker process: builds the Task there and solves it."""
    task = corvane.Task(**arrays)
    assignment, score = corvane.AntColonyAssignmentSolver(kmax=kmax).solve(task)
    return assignment, score, os.getpid()


def main() -> None:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--tasks", type=int, default=8, help="number of instances")
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=25)
    parser.add_argument("--kmax", type=int, default=30, help="ant colony iterations per solve")
    parser.add_argument("--processes", type=int, default=min(4, os.cpu_count() or 1))
    parser.add_argument("--seed", type=int, default=11)
    args = parser.parse_args()

    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    threads = max(1, cores // args.processes)
    seeds = np.random.SeedSequence(args.seed).spawn(args.tasks)
    instances = [make_instance(seed, args.agents, args.jobs) for seed in seeds]

    print(f"{args.tasks} instances of {args.agents} x {args.jobs}, "
          f"{args.processes} processes x {threads} threads each")
    start = time.perf_counter()
    # "spawn" starts clean interpreters: no threads or locks inherited from the parent.
    context = multiprocessing.get_context("spawn")
    with ProcessPoolExecutor(args.processes, mp_context=context, initializer=limit_threads,
                             initargs=(threads,)) as pool:
        futures = [pool.submit(solve_one, arrays, args.kmax) for arrays in instances]
        results = [future.result() for future in futures]
    elapsed = time.perf_counter() - start

    for k, (arrays, (assignment, score, pid)) in enumerate(zip(instances, results, strict=True)):
        used = int(arrays["b_ij"][assignment == 1].sum())
        assert used <= arrays["b_total"], "every selection fits its budget"
        print(f"  instance {k:>3}: score {score:10.2f}, resource {used:>5} of {arrays['b_total']:>5}"
              f"  (process {pid})")
    print(f"all solved in {elapsed:.2f} s by {len({pid for _, _, pid in results})} processes")


if __name__ == "__main__":
    main()
