"""The default ant colony at 100×100, timed from Python."""

from __future__ import annotations

import statistics

from bench import instances
from bench.common import ANT_COLONY, TARGET_SIZE, ForeignLoad, fmt_time, log, make_solver, time_in_process
from bench.report import Section, Target, paragraphs, table


def measure(quick: bool) -> Section:
    repeats = 3 if quick else 7
    m, n = TARGET_SIZE
    task = instances.generate("weakly", m, n, 0.10).task()
    log("  default AntColonyAssignmentSolver() at 100×100 ...")
    make_solver(ANT_COLONY, {"kmax": 1}).solve(task)  # starts the worker pool
    with ForeignLoad() as load:
        times, scores = time_in_process(ANT_COLONY, {}, task, repeats)
    med = statistics.median(times)
    body = paragraphs(
        "`AntColonyAssignmentSolver().solve(task)` from Python (20 ants × 100 iterations = "
        "2,000 constructions), weakly correlated, budget 10%.",
        table(["repeats", "median", "min", "max", "median score", "other load"],
              [[str(len(times)), fmt_time(med), fmt_time(min(times)), fmt_time(max(times)),
                f"{statistics.median(scores):,.0f}", f"{load.share:.2f}"]]))
    target = Target("AntColonyAssignmentSolver() at 100×100", "< 0.5 s", fmt_time(med), med < 0.5)
    return Section("default_ant", "Default ant colony at 100×100",
                   f"weakly correlated 100×100, budget 10%; {repeats} repeats", body, [target])
