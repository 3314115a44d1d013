"""Solve many independent instances on a Dask cluster.

The same recipe as many_tasks.py, spread over a cluster instead of one
machine's processes. corvane's objects cannot be pickled, so the arrays are
sent to the workers once (scatter) and each worker builds its own Task and
solver. Each worker process has one Dask thread: a solve holds the interpreter
lock, so Dask threads sharing a process would only take turns; the solve's own
parallelism comes from corvane's pool, whose size each worker process reads
from RAYON_NUM_THREADS at its first solve.

Without --scheduler the script starts a LocalCluster of --workers processes
and sets RAYON_NUM_THREADS in each of them. With --scheduler it uses a running
cluster, whose workers get the variable where they are started:

    dask scheduler
    RAYON_NUM_THREADS=4 dask worker --nthreads 1 tcp://SCHEDULER:8786

Either way it asks every worker for its setting before solving. A task that
fails is reported by name at the end, and the others still finish; the exit
status is 1 if any failed.

Run:  python examples/dask_many_tasks.py [--scheduler ADDRESS] [--tasks 16] [--workers 2]
"""

from __future__ import annotations

import argparse
import contextlib
import os
import statistics
import sys
import time
import uuid
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt
from dask.distributed import Client, Future, LocalCluster, as_completed

import corvane
from many_tasks import Arrays, make_instance

Solved = tuple[npt.NDArray[np.int64], float]


def solve_task(arrays: Arrays, solver_params: dict[str, Any]) -> Solved:
    """Runs on a worker: builds the Task and the solver there and solves."""
    try:
        task = corvane.Task(**arrays)
        return corvane.AntColonyAssignmentSolver(**solver_params).solve(task)
    except (Exception, KeyboardInterrupt, SystemExit):
        raise
    except BaseException as error:
        # corvane's InternalError derives from BaseException; raised again in
        # the client, it would break Dask's event loop and hang the client, so
        # it travels as an ordinary error. The worker's stderr has its
        # diagnostic line.
        raise RuntimeError(f"{type(error).__module__}.{type(error).__name__}: {error}") from None


def pool_size_setting() -> str | None:
    """Runs on every worker: the RAYON_NUM_THREADS its first solve will read."""
    return os.environ.get("RAYON_NUM_THREADS")


@contextlib.contextmanager
def connect(scheduler: str | None, workers: int, threads: int) -> Iterator[Client]:
    if scheduler:
        with Client(scheduler) as client:  # type: ignore[no-untyped-call]
            yield client
        return
    # Each worker process gets `env` as it starts, so before any solve.
    cluster = LocalCluster(  # type: ignore[no-untyped-call]
        n_workers=workers, threads_per_worker=1, processes=True,
        env={"RAYON_NUM_THREADS": str(threads)}, dashboard_address=None,
    )
    with cluster, Client(cluster) as client:  # type: ignore[no-untyped-call]
        yield client


def check_workers(client: Client) -> None:
    settings: dict[str, str | None] = client.run(pool_size_setting)
    if not settings:
        raise SystemExit("the scheduler has no workers: start some with `dask worker` first")
    print(f"{len(settings)} workers; RAYON_NUM_THREADS in each:")
    for address, setting in sorted(settings.items()):
        note = setting or "unset: its pool will use every core of its machine"
        print(f"  {address}: {note}")


def progress_bar(done: int, total: int, width: int = 30) -> str:
    filled = width * done // total
    return f"[{'#' * filled}{'.' * (width - filled)}] {done}/{total}"


def show_progress(done: int, total: int, interactive: bool) -> None:
    """Redraws one line on a terminal; elsewhere (a log, a pipe) prints a line per tenth."""
    if interactive:
        print("\r" + progress_bar(done, total), end="\n" if done == total else "", flush=True)
    elif done == total or done * 10 // total != (done - 1) * 10 // total:
        print(progress_bar(done, total), flush=True)


def solve_all(client: Client, instances: dict[str, Arrays],
              solver_params: dict[str, Any]) -> tuple[dict[str, Solved], dict[str, str]]:
    """Solves every instance on the cluster; the results and the failures, by name."""
    names = list(instances)
    scattered = client.scatter([instances[name] for name in names])  # type: ignore[no-untyped-call]
    # Keys that start with the task's name, so the workers' logs name it too.
    futures: dict[Future[Solved], str] = {
        client.submit(solve_task, arrays, solver_params, key=f"{name}-{uuid.uuid4().hex}"): name
        for name, arrays in zip(names, scattered, strict=True)
    }
    solved: dict[str, Solved] = {}
    failed: dict[str, str] = {}
    interactive = sys.stdout.isatty()
    for done, future in enumerate(as_completed(futures), 1):  # type: ignore[no-untyped-call]
        name = futures[future]
        try:
            solved[name] = future.result()
        except Exception as error:  # the task's own error, or a lost worker (KilledWorker)
            failed[name] = f"{type(error).__name__}: {error}"
        show_progress(done, len(futures), interactive)
    return solved, failed


def save(path: Path, instances: dict[str, Arrays], solved: dict[str, Solved]) -> None:
    """Each solved instance's arrays, assignment and score, as NAME.FIELD entries of an .npz file."""
    entries: dict[str, Any] = {}
    for name, (assignment, score) in solved.items():
        arrays = instances[name]
        for field in ("c", "b_ij", "omega", "b_total"):
            entries[f"{name}.{field}"] = arrays[field]
        entries[f"{name}.assignment"] = assignment
        entries[f"{name}.score"] = score
    np.savez(path, **entries)


def summarise(instances: dict[str, Arrays], solved: dict[str, Solved], failed: dict[str, str],
              elapsed: float) -> None:
    print(f"solved {len(solved)} of {len(instances)} in {elapsed:.2f} s")
    for name, (assignment, score) in solved.items():
        arrays = instances[name]
        assert int(arrays["b_ij"][assignment == 1].sum()) <= arrays["b_total"], "within the budget"
    if solved:
        scores = [score for _, score in solved.values()]
        print(f"scores: min {min(scores):.2f}, median {statistics.median(scores):.2f}, "
              f"max {max(scores):.2f}")
    for name, message in sorted(failed.items()):
        print(f"FAILED {name}: {message}")


def main() -> int:
    parser = argparse.ArgumentParser(
        description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter
    )
    parser.add_argument("--scheduler", help="address of a running scheduler (default: a LocalCluster)")
    parser.add_argument("--tasks", type=int, default=16, help="number of instances")
    parser.add_argument("--agents", type=int, default=20)
    parser.add_argument("--jobs", type=int, default=25)
    parser.add_argument("--kmax", type=int, default=30, help="ant colony iterations per solve")
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    parser.add_argument("--workers", type=int, default=cores, help="LocalCluster worker processes")
    parser.add_argument("--threads", type=int, help="RAYON_NUM_THREADS of each LocalCluster worker "
                        "(default: the cores shared between the workers)")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--invalid", type=int, nargs="*", default=[], metavar="INDEX",
                        help="give these instances a discount above 1, to see a failure reported")
    parser.add_argument("--save", type=Path, help="write the instances and results to this .npz file")
    args = parser.parse_args()
    threads = args.threads or max(1, cores // args.workers)

    seeds = np.random.SeedSequence(args.seed).spawn(args.tasks)
    instances = {f"instance-{k}": make_instance(seed, args.agents, args.jobs) for k, seed in enumerate(seeds)}
    for k in args.invalid:
        instances[f"instance-{k}"]["omega"][0, 0] = 2.0

    with connect(args.scheduler, args.workers, threads) as client:
        check_workers(client)
        print(f"{args.tasks} instances of {args.agents} x {args.jobs}, ant colony with kmax={args.kmax}")
        start = time.perf_counter()
        solved, failed = solve_all(client, instances, {"kmax": args.kmax})
        elapsed = time.perf_counter() - start

    summarise(instances, solved, failed, elapsed)
    if args.save:
        save(args.save, instances, solved)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
