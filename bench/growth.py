"""Growth with K = m·n: time per construction at fixed parameters, from Python."""

from __future__ import annotations

import statistics

import numpy as np

from bench import instances, plots
from bench.common import (ANT_COLONY, CLASS_NAMES, FOREIGN_LOAD_LIMIT, PROBABILISTIC, ForeignLoad,
                          constructions_per_solve, describe, fmt_time, log, size_label, time_in_process)
from bench.report import Section, Target, paragraphs, table

# Enough samples that the per-call setup (ordering the pairs, filling the
# weight tree), itself linear in K, does not pass for construction time.
PARAMS = ((PROBABILISTIC, {"kmax": 200}), (ANT_COLONY, {"num_ants": 20, "kmax": 2}))
MILLION = (1000, 1000)
# (K from → to, smaller size, larger size, the most wall time per construction may grow between them)
GROWTH_TARGETS = (("1e4 → 1e5", (100, 100), (316, 316), 15.0), ("1e5 → 1e6", (316, 316), MILLION, 12.0))


def settings(quick: bool) -> dict:
    if quick:
        return {"sizes": [(10, 10), (32, 32), (100, 100), (300, 300), (316, 316), MILLION], "repeats": 3,
                "min_total_s": 0.2}
    return {"sizes": list(instances.SIZES) + [MILLION], "repeats": 5, "min_total_s": 0.5}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    results = []
    for m, n in cfg["sizes"]:
        task = instances.generate("weakly", m, n, 0.10).task()
        row: dict = {"m": m, "n": n, "K": m * n}
        for solver, params in PARAMS:
            log(f"  {describe(solver, params)} at {size_label(m, n)} ...")
            cpu: list[float] = []
            with ForeignLoad() as load:
                times, _ = time_in_process(solver, params, task, cfg["repeats"], cpu,
                                           min_total_s=cfg["min_total_s"])
            count = constructions_per_solve(solver, params)
            row[solver] = {"median_s": statistics.median(times),
                           "per_construction_s": statistics.median(times) / count,
                           "cpu_per_construction_s": statistics.median(cpu) / count,
                           "foreign": load.share}
        results.append(row)

    rows = [[size_label(r["m"], r["n"]), f"{r['K']:,}"] +
            [item for solver, _ in PARAMS
             for item in (fmt_time(r[solver]["median_s"]), fmt_time(r[solver]["per_construction_s"]),
                          fmt_time(r[solver]["cpu_per_construction_s"]))] +
            [f"{max(r[solver]['foreign'] for solver, _ in PARAMS):.2f}"]
            for r in results]
    after = "Fitted exponent of CPU time per construction against K (K ≥ 1,000): " + ", ".join(
        f"{CLASS_NAMES[s]} {slope(results, s):.2f}" for s, _ in PARAMS) + " (1 = linear)."
    header = ["size", "K"]
    for solver, params in PARAMS:
        header += [f"{describe(solver, params)} solve", "wall / construction", "CPU / construction"]
    header.append("other load")
    body = paragraphs(
        f"Median of at least {cfg['repeats']} solves (more for small sizes, up to "
        f"{cfg['min_total_s']} s each) from Python at fixed parameters; weakly "
        "correlated, budget 10% of Σb. 'wall / construction' is the solve's wall time over its "
        "constructions, 'CPU / construction' the process's CPU time (all threads) over them: "
        "the work of one construction, which also counts workers' time lost to waiting. "
        "'Other load': the share of a core other processes used meanwhile. Plot: `scaling.png`.",
        table(header, rows), after)
    sizes = ("weakly correlated, budget 10%, sizes " + ", ".join(size_label(*s) for s in cfg["sizes"]) +
             f"; at least {cfg['repeats']} repeats and {cfg['min_total_s']} s per size")
    spans = measured_spans(results)
    return Section("growth", "Growth with K = m·n", sizes, body, [growth_target(*span) for span in spans],
                   [plots.growth(results, PARAMS, [(small["K"], large["K"]) for _, small, large, _ in spans])])


def slope(results: list[dict], solver: str) -> float:
    big = [r for r in results if r["K"] >= 1000]
    if len(big) < 2:
        return float("nan")
    x = np.log([r["K"] for r in big])
    y = np.log([r[solver]["cpu_per_construction_s"] for r in big])
    return float(np.polyfit(x, y, 1)[0])


def measured_spans(results: list[dict]) -> list[tuple[str, dict, dict, float]]:
    """(K from → to, smaller size's row, larger size's row, bound) of each growth target measured."""
    by_size = {(r["m"], r["n"]): r for r in results}
    return [(k_span, by_size[small], by_size[large], bound) for k_span, small, large, bound in GROWTH_TARGETS
            if small in by_size and large in by_size]


def growth_target(k_span: str, small: dict, large: dict, bound: float) -> Target:
    a, b = small[PROBABILISTIC], large[PROBABILISTIC]
    wall = b["per_construction_s"] / a["per_construction_s"]
    cpu = b["cpu_per_construction_s"] / a["cpu_per_construction_s"]
    busy = max(a["foreign"], b["foreign"]) > FOREIGN_LOAD_LIMIT
    measured = (f"{wall:.1f}× ({fmt_time(a['per_construction_s'])} → {fmt_time(b['per_construction_s'])}); "
                f"CPU time {cpu:.1f}×" + (" (machine busy)" if busy else ""))
    return Target(f"time per construction, K = {k_span} ({describe(*PARAMS[0])}, "
                  f"{size_label(small['m'], small['n'])} → {size_label(large['m'], large['n'])})",
                  f"≤ {bound:.0f}×", measured, None if busy else wall <= bound)
