"""Fast against literal construction, timed by the C++ driver in one process per (solver, size)."""

from __future__ import annotations

from bench import driver, plots
from bench.common import (ANT_COLONY, CLASS_NAMES, PROBABILISTIC, TARGET_SIZE, ForeignLoad, describe,
                          fmt_ratio, fmt_time, instance_path, log, size_label)
from bench.report import Section, Target, paragraphs, table

SOLVERS = ((PROBABILISTIC, {"kmax": 100}, 50.0), (ANT_COLONY, {"num_ants": 20, "kmax": 2}, 200.0))


def settings(quick: bool) -> dict:
    if quick:
        return {"sizes": {PROBABILISTIC: [((32, 32), 1), ((100, 100), 1)],
                          ANT_COLONY: [((32, 32), 1), ((100, 100), 1)]},
                "fast_repeats": 5}
    # Literal construction times grow about as K²; each size here stays within a minute.
    return {"sizes": {PROBABILISTIC: [((10, 10), 3), ((32, 32), 3), ((56, 56), 3), ((100, 100), 3),
                                      ((141, 141), 1)],
                      ANT_COLONY: [((10, 10), 3), ((32, 32), 3), ((56, 56), 3), ((100, 100), 3)]},
            "fast_repeats": 7}


def measure(quick: bool) -> Section:
    cfg = settings(quick)
    executable = driver.driver()
    rows, results = [], []
    ratio_at_target: dict[str, float | None] = {s: None for s, _, _ in SOLVERS}
    for solver, params, _ in SOLVERS:
        for (m, n), literal_repeats in cfg["sizes"][solver]:
            if executable is None:
                continue
            path = instance_path("weakly", m, n, 0.10)
            log(f"  {describe(solver, params)} on {path.name} ...")
            with ForeignLoad() as load:
                r = driver.run(path, solver, params, cfg["fast_repeats"], literal_repeats)
            r["K"] = m * n
            results.append(r)
            if (m, n) == TARGET_SIZE:
                ratio_at_target[solver] = r["ratio"]
            rows.append([describe(solver, params), size_label(m, n), f"{m * n:,}",
                         f"{fmt_time(r['literal']['median_s'])} (n={r['literal_repeats']})",
                         f"{fmt_time(r['fast']['median_s'])} (n={r['repeats']})",
                         f"**{fmt_ratio(r['ratio'])}**",
                         f"{r['literal']['median_score']:,.0f}", f"{r['fast']['median_score']:,.0f}",
                         f"{load.share:.2f}"])
    after = ("The driver (`corvane_bench`, C++, no Python in the timed path) runs `solve` and "
             "`solve_literally` interleaved in one process on the same `Task`; only the construction "
             "of a selection differs. Both draw from the same distribution, so the scores agree up to "
             "sampling noise. Weakly correlated instances, budget 10% of Σb. 'Other load': the share of "
             "a core that other processes used meanwhile.")
    if executable is None:
        after = "Not measured: the driver could not be built (see the log)."
    body = paragraphs(
        "Wall time of one `solve`, literal construction against the fast one (n = repeats).",
        table(["solver", "size", "K", "literal", "fast", "ratio", "literal score", "fast score",
               "other load"], rows), after)
    targets = [Target(f"{describe(solver, params)} at 100×100: literal / fast", f"≥ {wanted:.0f}×",
                      fmt_ratio(ratio_at_target[solver]),
                      None if ratio_at_target[solver] is None else ratio_at_target[solver] >= wanted)
               for solver, params, wanted in SOLVERS]
    sizes = "weakly correlated, budget 10%; " + "; ".join(
        f"{CLASS_NAMES[solver]} at " + ", ".join(f"{size_label(*z)} (literal ×{r})" for z, r in cases)
        for solver, cases in cfg["sizes"].items()) + f"; fast construction ×{cfg['fast_repeats']}"
    pictures = [plots.construction(results, SOLVERS)] if results else []
    return Section("construction", "Fast against literal construction", sizes, body, targets, pictures)
