"""Peers: corvane's answers beside an exact solver, the greedy baseline and inspyred's ant colony system,
on the classic 0-1 knapsack classes (omega = 0)."""

from __future__ import annotations

import statistics
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import Any

from bench import inspyred_acs, instances, knapsack, plots
from bench.common import (ANT_COLONY, PROBABILISTIC, describe, fmt_time, log, make_solver, size_label,
                          start_pool)
from bench.report import Section, Target, paragraphs, table

SHAPES = {1_000: (25, 40), 10_000: (100, 100), 100_000: (250, 400)}
RANGES = (1000, 10000)
FRACTIONS = (0.10, 0.50)
# What the tuning map found worth its time (see bench/tuning.py and the README).
TUNED_ANT_COLONY = {"beta": 16.0}
TUNED_PROBABILISTIC = {"kmax": 1000}
INSPYRED_MAX_PAIRS = 1_000


@dataclass
class SizePlan:
    ranges: tuple[int, ...]
    fractions: tuple[float, ...]
    repeats: int
    time_limit: float  # seconds for OR-Tools


@dataclass
class Method:
    label: str
    solve: Callable[[instances.Instance, Any, int], float]  # (instance, corvane Task, seed) -> score
    max_pairs: int | None = None  # run only up to this many pairs
    max_repeats: int | None = None  # run at most this often per instance


def corvane_method(solver: str, params: dict) -> Method:
    made = make_solver(solver, params)

    def solve(instance: instances.Instance, task: Any, _seed: int) -> float:
        return knapsack.checked_score(instance, *made.solve(task))

    return Method(describe(solver, params).replace("AssignmentSolver", ""), solve)


def greedy_method() -> Method:
    def solve(instance: instances.Instance, _task: Any, _seed: int) -> float:
        values, weights = knapsack.items(instance)
        return knapsack.greedy(values, weights, instance.b_total)

    return Method("greedy", solve)


def inspyred_method(ants: int, generations: int) -> Method:
    def solve(instance: instances.Instance, _task: Any, seed: int) -> float:
        values, weights = knapsack.items(instance)
        return inspyred_acs.solve(values, weights, instance.b_total, ants, generations, seed)

    # Pure Python: one run per instance keeps the figure within its time.
    return Method(f"inspyred ACS ({ants} ants × {generations + 1} generations)", solve, INSPYRED_MAX_PAIRS,
                  max_repeats=1)


def settings(quick: bool) -> dict:
    # The ant colony at 100,000 pairs takes 4-20 s a solve here, so that size gets one range,
    # one budget and one repeat.
    if quick:
        return {"sizes": {1_000: SizePlan((1000,), (0.10,), 1, 2.0),
                          10_000: SizePlan((1000,), (0.10,), 1, 5.0)},
                "inspyred": (10, 4)}
    return {"sizes": {1_000: SizePlan(RANGES, FRACTIONS, 3, 2.0), 10_000: SizePlan(RANGES, FRACTIONS, 2, 5.0),
                      100_000: SizePlan((1000,), (0.10,), 1, 10.0)},
            "inspyred": (10, 5)}


def cases(cfg: dict) -> list[tuple[int, str, int, float]]:
    """(pairs, class, R, budget fraction); a class that ignores R is run once."""
    return [(pairs, kind, r, fraction) for pairs, plan in cfg["sizes"].items()
            for kind in instances.KNAPSACK_CLASSES
            for r in (plan.ranges[:1] if kind in instances.RANGE_FREE_CLASSES else plan.ranges)
            for fraction in plan.fractions]


def measure_case(instance: instances.Instance, methods: list[Method], repeats: int,
                 time_limit: float) -> dict:
    """The reference once, then every method once per repeat, interleaved."""
    values, weights = knapsack.items(instance)
    reference = knapsack.ortools_optimum(instance, time_limit)
    bound = knapsack.lp_bound(values, weights, instance.b_total)
    task = instance.task()
    runs: dict[str, dict[str, list[float]]] = {m.label: {"scores": [], "seconds": []} for m in methods}
    for repeat in range(repeats):
        for method in methods:
            if method.max_repeats is not None and repeat >= method.max_repeats:
                continue
            start = time.perf_counter()
            score = method.solve(instance, task, repeat)
            runs[method.label]["seconds"].append(time.perf_counter() - start)
            runs[method.label]["scores"].append(score)
    return {"name": instance.name, "kind": instance.kind, "pairs": instance.cells,
            "fraction": instance.budget_fraction, "reference": reference, "bound": bound,
            "methods": {label: {"share": statistics.median(r["scores"]) / reference.value,
                                "best": max(r["scores"]), "seconds": statistics.median(r["seconds"])}
                        for label, r in runs.items()}}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    methods = [greedy_method(), corvane_method(PROBABILISTIC, {}),
               corvane_method(PROBABILISTIC, TUNED_PROBABILISTIC), corvane_method(ANT_COLONY, {}),
               corvane_method(ANT_COLONY, TUNED_ANT_COLONY), inspyred_method(*cfg["inspyred"])]
    start_pool()
    results = []
    for pairs, kind, r, fraction in cases(cfg):
        instance = instances.generate_knapsack(kind, *SHAPES[pairs], fraction, r)
        log(f"  {instance.name} ...")
        plan = cfg["sizes"][pairs]
        row = measure_case(instance, [x for x in methods if x.max_pairs is None or pairs <= x.max_pairs],
                           plan.repeats, plan.time_limit)
        row["range"] = "–" if kind in instances.RANGE_FREE_CLASSES else f"{r:,}"
        results.append(row)

    labels = [m.label for m in methods]
    summary = summary_table(results, labels, list(cfg["sizes"]))
    tables = {pairs: size_table(results, labels, pairs, plan) for pairs, plan in cfg["sizes"].items()}
    body = paragraphs(
        "Score as a share of the reference (median over the repeats) and median time of one solve, per "
        "instance. Reference: OR-Tools' branch-and-bound knapsack solver "
        "(`KNAPSACK_MULTIDIMENSION_BRANCH_AND_BOUND_SOLVER`) within its time limit, its selection "
        "checked; 'proven' when it proved optimality, 'limit' when it stopped at the time limit with "
        "its best, which a heuristic may beat. 'LP gap': how far below Dantzig's LP bound the reference "
        "lies, so how far from the optimum it can at most be. Greedy: pairs by value per weight, each "
        "taken if it still fits, or the best single pair if worth more (NumPy). corvane from Python, the "
        "`Task` built beforehand, the worker pool started before the first timing. inspyred's ACS in "
        "pure Python, one run per instance (see `inspyred_acs.py`). Within each repeat the methods run "
        "one after another. Plot: `peers.png`.",
        summary, *tables.values())
    sizes = "; ".join(
        f"{pairs:,} pairs: R {', '.join(f'{r:,}' for r in plan.ranges)}, budgets "
        f"{', '.join(f'{f:.0%}' for f in plan.fractions)} of Σb, {plan.repeats} repeat(s)"
        for pairs, plan in cfg["sizes"].items()) + f"; every class; inspyred at {INSPYRED_MAX_PAIRS:,} pairs"
    readme = {"peers": paragraphs(summary, tables.get(10_000, ""))}
    return Section("peers", "Peers on the classic knapsack classes", sizes, body, checks(results),
                   [plots.peers(results, labels)], readme)


def size_table(results: list[dict], labels: list[str], pairs: int, plan: SizePlan) -> str:
    rows = [r for r in results if r["pairs"] == pairs]
    return paragraphs(
        f"**{pairs:,} pairs** ({size_label(*SHAPES[pairs])}), OR-Tools time limit {plan.time_limit:g} s, "
        f"{plan.repeats} repeat(s):",
        case_table(rows, [label for label in labels if label in rows[0]["methods"]]))


def cell(method: dict) -> str:
    return f"{method['share']:.2%} · {fmt_time(method['seconds'])}"


def case_table(rows: list[dict], labels: list[str]) -> str:
    body = [[r["kind"], r["range"], f"{r['fraction']:.0%}",
             f"{r['reference'].value:,.0f} ({'proven' if r['reference'].proven else 'limit'})",
             fmt_time(r["reference"].seconds), f"{1 - r['reference'].value / r['bound']:.3%}"] +
            [cell(r["methods"][label]) for label in labels] for r in rows]
    return table(["class", "R", "budget", "reference", "OR-Tools time", "LP gap", *labels], body)


def summary_table(results: list[dict], labels: list[str], sizes: list[int]) -> str:
    """Per method and size: worst and median share of the reference over the instances, and the
    range of median times."""
    rows = []
    for label in labels:
        for pairs in sizes:
            runs = [r["methods"][label] for r in results if r["pairs"] == pairs and label in r["methods"]]
            if runs:
                shares = [x["share"] for x in runs]
                seconds = [x["seconds"] for x in runs]
                rows.append([label, f"{pairs:,}", f"{min(shares):.2%}", f"{statistics.median(shares):.2%}",
                             f"{fmt_time(min(seconds))} – {fmt_time(max(seconds))}"])
    proven = [f"{sum(r['reference'].proven for r in results if r['pairs'] == p)} of "
              f"{sum(r['pairs'] == p for r in results)}" for p in sizes]
    ref_seconds = [[r["reference"].seconds for r in results if r["pairs"] == p] for p in sizes]
    rows += [["OR-Tools (reference)", f"{p:,}", f"proven optimal on {n}", "",
              f"{fmt_time(min(s))} – {fmt_time(max(s))}"] for p, n, s in zip(sizes, proven, ref_seconds)]
    return table(["method", "pairs", "worst", "median", "time (range over instances)"], rows)


def checks(results: list[dict]) -> list[Target]:
    over_bound = [r["name"] for r in results if r["reference"].value > r["bound"] * (1 + 1e-9)]
    over_optimum = [f"{label} on {r['name']}" for r in results if r["reference"].proven
                    for label, x in r["methods"].items() if x["best"] > r["reference"].value * (1 + 1e-9)]
    return [Target("OR-Tools' reference within the LP bound", "always", ", ".join(over_bound) or "always",
                   not over_bound),
            Target("no score above a proven optimum (peers)", "none", ", ".join(over_optimum) or "none",
                   not over_optimum)]
