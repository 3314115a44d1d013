"""Many tasks at once: one process, a Dask LocalCluster, a process pool.

    python bench/scale_out.py [--quick]

The same batch of default ant colony solves at 100×100, three ways on two
cores: one after another in one process whose pool has 2 threads; on a Dask
LocalCluster of 2 worker processes with 1 Dask thread and RAYON_NUM_THREADS=1
each (the recipe of examples/dask_many_tasks.py: scatter, submit, gather); and
on a ProcessPoolExecutor of 2 processes with RAYON_NUM_THREADS=1. On one
machine the cluster cannot beat the pool: the figure is its overhead.
"""

from __future__ import annotations

import argparse
import contextlib
import importlib.util
import multiprocessing
import os
import statistics
import sys
import time
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path
from typing import Any

if __name__ == "__main__":  # run alone: import the package as `bench`, from the project root
    sys.path[0] = str(Path(__file__).resolve().parent.parent)

from bench import child, instances  # noqa: E402
from bench.common import (ANT_COLONY, FOREIGN_LOAD_LIMIT, TARGET_SIZE, fmt_time, instance_path, log,  # noqa: E402
                          machine_busy_seconds, own_cpu_seconds)
from bench.report import Section, paragraphs, table  # noqa: E402

WORKERS = 2
ONE_PROCESS, CLUSTER, POOL = "one process", "Dask LocalCluster", "ProcessPoolExecutor"


# Dask is imported where the cluster starts: the pool's workers import this
# module to find their function, and Dask would add to their start-up. A
# missing Dask still stops the run before any figure is measured.
if importlib.util.find_spec("distributed") is None:
    raise ImportError("dask[distributed] is needed for the scale-out figure", name="distributed")

import psutil  # noqa: E402  (comes with Dask)


def settings(quick: bool) -> dict[str, int]:
    if quick:
        return {"tasks": 16, "rounds": 1, "extra_rounds": 1}
    return {"tasks": 64, "rounds": 2, "extra_rounds": 3}


# ---------------------------------------------------------------------------
# What runs in the workers (found by name: this module, imported as bench.scale_out)


def solve_arrays(arrays: dict[str, Any]) -> tuple[Any, float]:
    import corvane

    return corvane.AntColonyAssignmentSolver().solve(corvane.Task(**arrays))


def set_pool_size(threads: int) -> None:
    os.environ["RAYON_NUM_THREADS"] = str(threads)


def warm_up(_: object = None) -> None:
    import corvane  # noqa: F401


# ---------------------------------------------------------------------------
# Timing


def family_cpu_seconds() -> float:
    """CPU time of this process, of its finished children and of its live descendants (the workers)."""
    total = own_cpu_seconds()
    for process in psutil.Process().children(recursive=True):
        with contextlib.suppress(psutil.Error):
            times = process.cpu_times()
            total += times.user + times.system
    return total


def timed(run: Callable[[], Any]) -> dict[str, Any]:
    """Runs `run`; its result, wall time, CPU time of this process tree, and the share of a core
    that other processes used meanwhile."""
    busy, cpu, start = machine_busy_seconds(), family_cpu_seconds(), time.perf_counter()
    result = run()
    wall = time.perf_counter() - start
    cpu = family_cpu_seconds() - cpu
    busy_after = machine_busy_seconds()
    foreign = 0.0 if busy is None or busy_after is None else max(0.0, busy_after - busy - cpu) / wall
    return {"result": result, "wall": wall, "cpu": cpu, "foreign": foreign}


# ---------------------------------------------------------------------------
# The three ways; each returns the start-up time, the batch's wall and CPU
# times, the other load during the batch and the number of results


def in_one_process(instance: instances.Instance, tasks: int) -> dict[str, Any]:
    """A fresh interpreter with a pool of WORKERS threads solves the tasks one after another."""
    path = instance_path(instance.kind, instance.m, instance.n, instance.budget_fraction)
    request = {"instance": str(path), "solver": ANT_COLONY, "params": {}, "repeats": tasks}
    run = timed(lambda: child.run(request, {"RAYON_NUM_THREADS": str(WORKERS)}))
    out = run["result"]
    batch = sum(out["times_s"])
    return {"startup": run["wall"] - batch, "wall": batch, "cpu": out["cpu_s"], "foreign": run["foreign"],
            "solved": len(out["scores"])}


def on_cluster(arrays: dict[str, Any], tasks: int) -> dict[str, Any]:
    from dask.distributed import Client, LocalCluster

    start = time.perf_counter()
    with (
        LocalCluster(n_workers=WORKERS, threads_per_worker=1, processes=True,
                     env={"RAYON_NUM_THREADS": "1"}, dashboard_address=None) as cluster,
        Client(cluster) as client,
    ):
        client.run(warm_up)
        startup = time.perf_counter() - start

        def batch() -> list[tuple[Any, float]]:
            # hash=False: one copy of the arrays per task, as distinct tasks would send.
            scattered = client.scatter([arrays] * tasks, hash=False)
            return client.gather([client.submit(solve_arrays, data, pure=False) for data in scattered])

        run = timed(batch)
    return {**run, "startup": startup, "solved": len(run.pop("result"))}


def in_process_pool(arrays: dict[str, Any], tasks: int) -> dict[str, Any]:
    start = time.perf_counter()
    with ProcessPoolExecutor(WORKERS, mp_context=multiprocessing.get_context("spawn"),
                             initializer=set_pool_size, initargs=(1,)) as pool:
        list(pool.map(warm_up, range(WORKERS)))  # both processes started, corvane imported
        startup = time.perf_counter() - start
        run = timed(lambda: list(pool.map(solve_arrays, [arrays] * tasks)))
    return {**run, "startup": startup, "solved": len(run.pop("result"))}


# ---------------------------------------------------------------------------


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    tasks = cfg["tasks"]
    instance = instances.generate("weakly", *TARGET_SIZE, 0.10)
    arrays = {"m": instance.m, "n": instance.n, "c": instance.c, "b_ij": instance.b_ij,
              "b_total": instance.b_total, "omega": instance.omega}
    ways: dict[str, Callable[[], dict[str, Any]]] = {
        ONE_PROCESS: lambda: in_one_process(instance, tasks),
        CLUSTER: lambda: on_cluster(arrays, tasks),
        POOL: lambda: in_process_pool(arrays, tasks),
    }
    runs: dict[str, list[dict[str, Any]]] = {way: [] for way in ways}

    def clean(way: str) -> list[dict[str, Any]]:
        return [r for r in runs[way] if r["foreign"] <= FOREIGN_LOAD_LIMIT]

    # Rounds run the three ways in turn, so a change in machine load hits them
    # alike; extra rounds while a way has no undisturbed run yet.
    round_index = 0
    while round_index < cfg["rounds"] or (
            round_index < cfg["rounds"] + cfg["extra_rounds"] and not all(clean(way) for way in ways)):
        round_index += 1
        for way, run in ways.items():
            log(f"  {tasks} default ant colony solves, {way} (round {round_index}) ...")
            runs[way].append(run())
            assert runs[way][-1]["solved"] == tasks, f"{way}: results missing"

    def kept(way: str) -> list[dict[str, Any]]:
        return clean(way) or [min(runs[way], key=lambda r: r["foreign"])]

    def median(way: str, key: str) -> float:
        return statistics.median(r[key] for r in kept(way))

    sequential = median(ONE_PROCESS, "wall")
    layout = {ONE_PROCESS: f"1 process × {WORKERS} threads", CLUSTER: f"{WORKERS} workers × 1 thread",
              POOL: f"{WORKERS} processes × 1 thread"}
    rows = [[way, layout[way], f"{len(clean(way))} of {len(runs[way])}", fmt_time(median(way, "startup")),
             fmt_time(median(way, "wall")), fmt_time(median(way, "wall") / tasks),
             f"{sequential / median(way, 'wall'):.2f}×", fmt_time(median(way, "cpu") / tasks),
             ", ".join(f"{r['foreign']:.2f}" for r in runs[way])]
            for way in ways]
    def against_pool(key: str) -> str:
        cluster, pool = median(CLUSTER, key), median(POOL, key)
        extra = (cluster - pool) / tasks
        return f"**{cluster / pool:.2f}×** ({fmt_time(abs(extra))} {'more' if extra >= 0 else 'less'} per task)"

    overhead = (f"Against the process pool, the cluster took {against_pool('wall')} the wall time and "
                f"{against_pool('cpu')} the CPU time of the batch, after a start-up of "
                f"{fmt_time(median(CLUSTER, 'startup'))} against the pool's {fmt_time(median(POOL, 'startup'))}.")
    disturbed = [way for way in ways if not clean(way)]
    warning = (f"Disturbed by other processes in every run (other load above {FOREIGN_LOAD_LIMIT}): "
               f"{', '.join(disturbed)}; for these the figures are from the least disturbed run."
               if disturbed else "")
    results = paragraphs(
        table(["way", "layout", "runs kept", "start-up", f"{tasks} solves", "per task", "vs one process",
               "CPU per task", "other load per run"], rows),
        overhead, warning)
    body = paragraphs(
        f"{tasks} solves of the default `AntColonyAssignmentSolver()` on one weakly correlated "
        "100×100 instance (budget 10%), three ways on two cores: one after another in a fresh process "
        f"with `RAYON_NUM_THREADS={WORKERS}`; on a Dask `LocalCluster` of {WORKERS} worker processes with "
        "one Dask thread and `RAYON_NUM_THREADS=1` each (arrays scattered, one copy per task, then "
        f"submit and gather); on a `ProcessPoolExecutor` of {WORKERS} spawned processes with "
        "`RAYON_NUM_THREADS=1`. 'start-up': starting the interpreter, cluster or pool and importing "
        f"corvane, not counted in the {tasks} solves. 'CPU per task': CPU time of the batch (this "
        "process, the scheduler it runs for the cluster, and the workers) over the tasks; less "
        "sensitive than wall time to other processes' load. 'other load': the share "
        "of a core that other processes used during each run; runs above "
        f"{FOREIGN_LOAD_LIMIT} are set aside, and up to {cfg['extra_rounds']} more rounds run while a way "
        "has none below; medians over the runs kept (a way with none keeps its least disturbed run).",
        results,
        "On one machine the cluster cannot beat the pool: both keep the two cores busy, and the "
        "cluster adds its scheduler's round trips and the transfers of arrays and results. What it "
        "buys is more machines than one.")
    sizes = (f"weakly correlated 100×100, budget 10%; {tasks} solves per way, {cfg['rounds']} round(s) "
             f"(up to {cfg['extra_rounds']} more if disturbed)")
    return Section("scale_out", "Many tasks: one process, a Dask cluster, a process pool", sizes, body,
                   readme={"scale-out": results})


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help=f"{settings(True)['tasks']} tasks, one round")
    quick = parser.parse_args().quick
    # Through the package, so that the workers find the functions above by name.
    from bench import scale_out

    section = scale_out.measure(quick)
    print(f"\n## {section.title}\n\nSizes: {section.sizes}.\n\n{section.body}")
