"""Tuning map: the ant colony's quality against its time over beta × kmax (and num_ants), per knapsack class,
with the probabilistic solver's kmax and the greedy baseline beside it."""

from __future__ import annotations

import statistics
import time

from bench import instances, knapsack, plots
from bench.common import ANT_COLONY, PROBABILISTIC, fmt_time, log, make_solver, size_label, start_pool
from bench.report import Section, Target, paragraphs, table

SHAPE = (100, 100)
RANGE = 1000
DEFAULT = {"beta": 2.0, "kmax": 100, "num_ants": 20}


def settings(quick: bool) -> dict:
    if quick:
        return {"classes": ("uncorrelated", "strongly", "subset-sum"), "fractions": (0.10,),
                "betas": (1.0, 2.0, 8.0), "kmaxes": (10, 100), "ants": (10,), "ants_kmaxes": (10, 100),
                "ants_beta": 8.0, "probabilistic_kmaxes": (100, 1000), "repeats": 1, "time_limit": 5.0}
    return {"classes": instances.KNAPSACK_CLASSES, "fractions": (0.10, 0.50),
            "betas": (1.0, 2.0, 4.0, 8.0, 16.0), "kmaxes": (10, 30, 100, 300), "ants": (5, 10, 40),
            "ants_kmaxes": (10, 30, 100), "ants_beta": 8.0, "probabilistic_kmaxes": (10, 100, 1000, 10000),
            "repeats": 2, "time_limit": 10.0}


def settings_to_run(cfg: dict) -> list[tuple[str, dict]]:
    """(solver, parameters): the ant colony over beta × kmax with 20 ants and over num_ants × kmax at
    one beta, and the probabilistic solver over kmax."""
    grid = [(ANT_COLONY, {"beta": beta, "kmax": kmax, "num_ants": 20})
            for beta in cfg["betas"] for kmax in cfg["kmaxes"]]
    grid += [(ANT_COLONY, {"beta": cfg["ants_beta"], "kmax": kmax, "num_ants": ants})
             for ants in cfg["ants"] for kmax in cfg["ants_kmaxes"]]
    return grid + [(PROBABILISTIC, {"kmax": kmax}) for kmax in cfg["probabilistic_kmaxes"]]


def key(solver: str, params: dict) -> tuple:
    return (solver, *sorted(params.items()))


def measure_class(instance: instances.Instance, runs: list[tuple[str, dict]], repeats: int,
                  time_limit: float) -> dict:
    values, weights = knapsack.items(instance)
    reference = knapsack.ortools_optimum(instance, time_limit)
    start = time.perf_counter()
    greedy = knapsack.greedy(values, weights, instance.b_total)
    greedy_seconds = time.perf_counter() - start
    task = instance.task()
    found: dict[tuple, dict[str, list[float]]] = {key(*r): {"scores": [], "seconds": []} for r in runs}
    # Every setting once per repeat, so that a change in machine load hits all alike.
    for _ in range(repeats):
        for solver, params in runs:
            made = make_solver(solver, params)
            start = time.perf_counter()
            assignment, score = made.solve(task)
            found[key(solver, params)]["seconds"].append(time.perf_counter() - start)
            knapsack.checked_score(instance, assignment, score)
            found[key(solver, params)]["scores"].append(score)
    points = [{"solver": solver, **params,
               "share": statistics.median(found[key(solver, params)]["scores"]) / reference.value,
               "best": max(found[key(solver, params)]["scores"]),
               "seconds": statistics.median(found[key(solver, params)]["seconds"])}
              for solver, params in runs]
    return {"name": instance.name, "kind": instance.kind, "fraction": instance.budget_fraction,
            "reference": reference, "greedy": greedy / reference.value, "greedy_seconds": greedy_seconds,
            "points": points}


def ant(points: list[dict], beta: float, kmax: int, num_ants: int = 20) -> dict | None:
    return next((p for p in points if p["solver"] == ANT_COLONY and p["beta"] == beta and p["kmax"] == kmax
                 and p["num_ants"] == num_ants), None)


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    runs = settings_to_run(cfg)
    start_pool()
    results = []
    for kind in cfg["classes"]:
        for fraction in cfg["fractions"]:
            instance = instances.generate_knapsack(kind, *SHAPE, fraction, RANGE)
            log(f"  {instance.name}: {len(runs)} settings × {cfg['repeats']} ...")
            results.append(measure_class(instance, runs, cfg["repeats"], cfg["time_limit"]))

    body = paragraphs(
        f"{size_label(*SHAPE)} pairs, R = {RANGE:,}, omega = 0. Median share of the OR-Tools reference "
        f"over {cfg['repeats']} solve(s) and median time of one solve; every setting runs once per "
        "repeat, in turn. `AntColonyAssignmentSolver` over beta × kmax with 20 ants, and over num_ants × "
        f"kmax at beta = {cfg['ants_beta']:g}; `ProbabilisticAssignmentSolver` over kmax. Plot: `tuning.png` "
        "(each panel spans the 12 points below its best; lower ones fall off it).",
        "What pays, per instance: the default; raising beta alone; raising kmax alone; the cheapest "
        "setting measured within 0.1 points of the best measured.",
        summary_table(results, cfg), *[class_table(r, cfg) for r in results])
    over = [r["name"] for r in results if r["reference"].proven
            for p in r["points"] if p["best"] > r["reference"].value * (1 + 1e-9)]
    target = Target("no score above a proven optimum (tuning)", "none", ", ".join(over) or "none", not over)
    sizes = (f"{size_label(*SHAPE)}, R {RANGE:,}, classes {', '.join(cfg['classes'])}, budgets "
             f"{', '.join(f'{f:.0%}' for f in cfg['fractions'])}; {len(runs)} settings × {cfg['repeats']} "
             f"repeat(s); OR-Tools time limit {cfg['time_limit']:g} s")
    return Section("tuning", "Tuning map", sizes, body, [target], [plots.tuning(results, cfg)],
                   {"tuning": summary_table(results, cfg)})


def cheapest_near_best(points: list[dict]) -> dict:
    best = max(p["share"] for p in points)
    return min((p for p in points if p["share"] >= best - 0.001), key=lambda p: p["seconds"])


def label(p: dict) -> str:
    if p["solver"] == PROBABILISTIC:
        return f"Probabilistic(kmax={p['kmax']})"
    return f"β {p['beta']:g}, kmax {p['kmax']}, {p['num_ants']} ants"


def share_time(p: dict | None) -> str:
    return "–" if p is None else f"{p['share']:.2%} · {fmt_time(p['seconds'])}"


def summary_table(results: list[dict], cfg: dict) -> str:
    top_beta, top_kmax = max(cfg["betas"]), max(cfg["kmaxes"])
    rows = []
    for r in results:
        points = r["points"]
        at_default_kmax = [p for b in cfg["betas"] if (p := ant(points, b, DEFAULT["kmax"]))]
        best_beta = max(at_default_kmax, key=lambda p: p["share"]) if at_default_kmax else None
        cheapest = cheapest_near_best(points)
        rows.append([r["kind"], f"{r['fraction']:.0%}", f"{r['greedy']:.2%}",
                     share_time(ant(points, DEFAULT["beta"], DEFAULT["kmax"])),
                     share_time(best_beta) + (f" (β {best_beta['beta']:g})" if best_beta else ""),
                     share_time(ant(points, DEFAULT["beta"], top_kmax)),
                     share_time(ant(points, top_beta, top_kmax)),
                     f"{label(cheapest)}: {share_time(cheapest)}"])
    return table(["class", "budget", "greedy", "default (β 2, kmax 100)", "best β at kmax 100",
                  f"β 2, kmax {top_kmax}", f"β {top_beta:g}, kmax {top_kmax}",
                  "cheapest within 0.1 points of the best"], rows)


def class_table(r: dict, cfg: dict) -> str:
    rows = [[f"β {beta:g}"] + [share_time(ant(r["points"], beta, kmax)) for kmax in cfg["kmaxes"]]
            for beta in cfg["betas"]]
    rows += [[f"{ants} ants, β {cfg['ants_beta']:g}"] +
             [share_time(ant(r["points"], cfg["ants_beta"], kmax, ants)) for kmax in cfg["kmaxes"]]
             for ants in cfg["ants"]]
    probabilistic = ", ".join(f"kmax {p['kmax']}: {share_time(p)}" for p in r["points"]
                              if p["solver"] == PROBABILISTIC)
    ref = r["reference"]
    return paragraphs(
        f"**{r['name']}**: reference {ref.value:,.0f} ({'proven' if ref.proven else 'limit'}, "
        f"{fmt_time(ref.seconds)}); greedy {r['greedy']:.2%} in {fmt_time(r['greedy_seconds'])}; "
        f"Probabilistic {probabilistic}.",
        table(["AntColony", *[f"kmax {k}" for k in cfg["kmaxes"]]], rows))
