"""One worker against two: the default ant colony in fresh processes with RAYON_NUM_THREADS=1 and 2."""

from __future__ import annotations

import statistics

from bench import child
from bench.common import (ANT_COLONY, FOREIGN_LOAD_LIMIT, TARGET_SIZE, ForeignLoad, fmt_time, instance_path,
                          log)
from bench.report import Section, Target, paragraphs, table


def settings(quick: bool) -> dict:
    if quick:
        return {"rounds": 2, "extra_rounds": 2, "repeats": 3}
    return {"rounds": 6, "extra_rounds": 3, "repeats": 3}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    path = instance_path("weakly", *TARGET_SIZE, 0.10)
    request = {"instance": str(path), "solver": ANT_COLONY, "params": {}, "repeats": cfg["repeats"]}
    runs: list[dict] = []

    def clean(workers: int) -> list[dict]:
        return [r for r in runs if r["workers"] == workers and r["foreign"] <= FOREIGN_LOAD_LIMIT]

    # Alternating rounds, so a change in machine load hits both pool sizes
    # alike; extra rounds while a pool size has no undisturbed run yet.
    round_index = 0
    while round_index < cfg["rounds"] or (
            round_index < cfg["rounds"] + cfg["extra_rounds"] and not (clean(1) and clean(2))):
        round_index += 1
        for workers in (1, 2):
            log(f"  default ant colony, RAYON_NUM_THREADS={workers} (round {round_index}) ...")
            with ForeignLoad() as load:
                out = child.run(request, {"RAYON_NUM_THREADS": str(workers)})
            runs.append({"workers": workers, "times": out["times_s"], "cpu": out["cpu_s"],
                         "foreign": load.share})

    rows, med = [], {}
    for workers in (1, 2):
        mine = [r for r in runs if r["workers"] == workers]
        kept = clean(workers)
        times = [t for r in kept for t in r["times"]]
        med[workers] = statistics.median(times) if times else None
        rows.append([str(workers), f"{len(kept)} of {len(mine)}", str(len(times)),
                     fmt_time(med[workers]), fmt_time(min(times) if times else None),
                     f"{sum(r['cpu'] for r in kept) / sum(times):.2f}" if times else "n/a",
                     ", ".join(f"{r['foreign']:.2f}" for r in mine)])
    speedup = med[1] / med[2] if med[1] and med[2] else None
    best = {w: min((t for r in clean(w) for t in r["times"]), default=None) for w in (1, 2)}
    best_speedup = best[1] / best[2] if best[1] and best[2] else None
    body = paragraphs(
        "Default `AntColonyAssignmentSolver()` at 100×100 in fresh processes whose pool size is "
        "set by `RAYON_NUM_THREADS`. 'CPU / wall': the process's CPU time over its solve times "
        "(about 1 and 2 on an idle machine). 'other load': the share of a core that other "
        "processes used during each run (from /proc/stat); runs above "
        f"{FOREIGN_LOAD_LIMIT} are set aside.",
        table(["workers", "runs kept", "solves", "median", "min", "CPU / wall", "other load per run"], rows),
        "Speed-up from 1 to 2 workers: " +
        (f"**{speedup:.2f}×** on medians, {best_speedup:.2f}× on the fastest solves."
         if speedup and best_speedup else "not measured: every run was disturbed."))
    target = Target("speed-up, 1 → 2 workers (default ant colony, 100×100)", "≥ 1.7×",
                    f"{speedup:.2f}×" if speedup else "n/a (machine busy in every run)",
                    None if speedup is None else speedup >= 1.7)
    sizes = (f"weakly correlated 100×100, budget 10%; {cfg['rounds']} round(s) (up to "
             f"{cfg['extra_rounds']} more if disturbed) × {cfg['repeats']} solves per pool size")
    return Section("workers", "One worker against two", sizes, body, [target])
