"""Peak memory of a fresh process per solver and size."""

from __future__ import annotations

import subprocess

from bench import child
from bench.common import (ANT_COLONY, PROBABILISTIC, TARGET_SIZE, describe, fmt_time, instance_path, log,
                          size_label)
from bench.report import Section, Target, paragraphs, table

BIG_KMAX = 10**5


def settings(quick: bool) -> dict:
    if quick:
        return {"cases": [(PROBABILISTIC, {}, (100, 100)), (ANT_COLONY, {}, (100, 100)),
                          (PROBABILISTIC, {"kmax": BIG_KMAX}, (100, 100))],
                "timeout": 300}
    return {"cases": [(solver, {}, size) for size in ((32, 32), (100, 100), (300, 300))
                      for solver in (PROBABILISTIC, ANT_COLONY)] +
                     [(PROBABILISTIC, {"kmax": BIG_KMAX}, (100, 100))],
            "timeout": 600}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    rows = []
    big_peak = None
    for solver, params, (m, n) in cfg["cases"]:
        path = instance_path("weakly", m, n, 0.10)
        log(f"  peak memory of {describe(solver, params)} at {size_label(m, n)} ...")
        request = {"instance": str(path), "solver": solver, "params": params, "repeats": 1}
        try:
            out = child.run(request, timeout=cfg["timeout"])
        except subprocess.TimeoutExpired:
            rows.append([describe(solver, params), size_label(m, n), "timeout", "", "", ""])
            continue
        before, peak = out["rss_before_kib"] / 1024, out["rss_peak_kib"] / 1024
        rows.append([describe(solver, params), size_label(m, n), f"{peak:.1f} MB", f"{before:.1f} MB",
                     f"{peak - before:+.1f} MB", fmt_time(out["times_s"][0])])
        if solver == PROBABILISTIC and params.get("kmax") == BIG_KMAX and (m, n) == TARGET_SIZE:
            big_peak = peak
    body = paragraphs(
        "Peak resident set size of a fresh Python process that imports corvane, builds the "
        "`Task` and solves once (VmHWM from /proc/self/status, MB = 2^20 bytes). 'before solve' "
        "is the peak up to the call, so the difference is what solving adds.",
        table(["solver", "size", "peak RSS", "before solve", "solving adds", "solve time"], rows))
    target = Target("peak RSS of ProbabilisticAssignmentSolver(kmax=10**5) at 100×100", "< 150 MB",
                    "n/a" if big_peak is None else f"{big_peak:.1f} MB",
                    None if big_peak is None else big_peak < 150)
    sizes = "weakly correlated, budget 10%: " + "; ".join(
        f"{describe(s, p)} at {size_label(*z)}" for s, p, z in cfg["cases"])
    return Section("memory", "Peak memory", sizes, body, [target])
