"""Quality of the default solvers against the exact optimum from HiGHS (scipy.optimize.milp)."""

from __future__ import annotations

import statistics
import time

import numpy as np
from scipy.optimize import Bounds, LinearConstraint, milp

from bench import instances, plots
from bench.common import ANT_COLONY, PROBABILISTIC, fmt_time, log, size_label, time_in_process
from bench.report import Section, Target, paragraphs, table

SOLVERS = (PROBABILISTIC, ANT_COLONY)


def settings(quick: bool) -> dict:
    if quick:
        return {"cases": [("weakly", (32, 32), 0.10), ("weakly", (100, 100), 0.10)], "repeats": 1,
                "time_limit": 30}
    return {"cases": [(kind, size, fraction) for kind in instances.CLASSES
                      for size in ((10, 10), (32, 32), (100, 100))
                      for fraction in instances.BUDGET_FRACTIONS],
            "repeats": 3, "time_limit": 60}


def exact_optimum(instance: instances.Instance, time_limit: float) -> dict:
    value = (instance.c * (1.0 - instance.omega)).ravel()
    weight = instance.b_ij.ravel().astype(float)[None, :]
    start = time.perf_counter()
    res = milp(-value, integrality=np.ones(value.size), bounds=Bounds(0, 1),
               constraints=LinearConstraint(weight, -np.inf, instance.b_total),
               options={"time_limit": time_limit, "mip_rel_gap": 1e-6})
    elapsed = time.perf_counter() - start
    optimum = -res.fun if res.x is not None else float("nan")
    return {"optimum": optimum, "time_s": elapsed, "optimal": res.status == 0, "message": res.message}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    results, rows = [], []
    for kind, (m, n), fraction in cfg["cases"]:
        instance = instances.generate(kind, m, n, fraction)
        log(f"  HiGHS and the solvers on {instance.name} ...")
        exact = exact_optimum(instance, cfg["time_limit"])
        task = instance.task()
        row: dict = {"name": instance.name, "kind": kind, "m": m, "n": n, "fraction": fraction,
                     "exact": exact}
        cells = [kind, size_label(m, n), f"{fraction:.0%}",
                 f"{exact['optimum']:,.0f}" + ("" if exact["optimal"] else " (limit)"),
                 fmt_time(exact["time_s"])]
        for solver in SOLVERS:
            times, scores = time_in_process(solver, {}, task, cfg["repeats"])
            fraction_of_optimum = statistics.median(scores) / exact["optimum"]
            row[solver] = {"median_score": statistics.median(scores), "fraction": fraction_of_optimum,
                           "worst_fraction": min(scores) / exact["optimum"],
                           "median_s": statistics.median(times)}
            cells += [f"{fraction_of_optimum:.2%}", fmt_time(statistics.median(times))]
        results.append(row)
        rows.append(cells)
    body = paragraphs(
        f"Median score of the default solvers over {cfg['repeats']} solves as a fraction of the optimum "
        "found by `scipy.optimize.milp` (HiGHS; binary x over the m·n cells, one knapsack row, "
        "relative gap 1e-6). '(limit)': HiGHS stopped at its time limit, so the value is its "
        "best, not a proven optimum. Plot: `quality.png`.",
        table(["class", "size", "budget", "optimum", "HiGHS time",
               "Probabilistic() / opt", "time", "AntColony() / opt", "time"], rows))
    over = [r["name"] for r in results for s in SOLVERS
            if r["exact"]["optimal"] and r[s]["median_score"] > r["exact"]["optimum"] * (1 + 1e-7)]
    target = Target("no solver score above a proven optimum", "none", ", ".join(over) or "none", not over)
    sizes = "; ".join(f"{k} {size_label(*z)} at {f:.0%}" for k, z, f in cfg["cases"]) + \
        f"; {cfg['repeats']} solve(s) each, HiGHS time limit {cfg['time_limit']} s"
    return Section("quality", "Quality against the exact optimum", sizes, body, [target],
                   [plots.quality(results, SOLVERS)])
