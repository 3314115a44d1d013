"""Runs the corvane benchmark suite and writes bench/results.md and bench/*.png.

    python bench/run.py [--quick]

Run it with the interpreter that has corvane installed (and matplotlib and
scipy, see bench/requirements.txt). It builds the C++ driver corvane_bench
(build/bench) for the fast-versus-literal construction timings and uses the
installed corvane module for everything measured from Python.
"""

from __future__ import annotations

import argparse
import contextlib
import datetime
import json
import math
import os
import platform
import resource
import shutil
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path

import numpy as np

BENCH_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = BENCH_DIR.parent
BUILD_DIR = PROJECT_ROOT / "build" / "bench"
INSTANCE_DIR = BUILD_DIR / "instances"
DRIVER = BUILD_DIR / "bench" / "corvane_bench"

sys.path.insert(0, str(BENCH_DIR))
import instances  # noqa: E402  (a sibling module, found through the path above)

# ---------------------------------------------------------------------------
# Solvers and their parameters
# ---------------------------------------------------------------------------

PROBABILISTIC = "probabilistic"
ANT_COLONY = "ant-colony"
CLASS_NAMES = {PROBABILISTIC: "ProbabilisticAssignmentSolver", ANT_COLONY: "AntColonyAssignmentSolver"}
DRIVER_FLAGS = {"kmax": "--kmax", "num_ants": "--num-ants", "alpha": "--alpha", "beta": "--beta",
                "rho": "--rho", "initial_pheromone": "--initial-pheromone"}


def constructions_per_solve(solver: str, params: dict) -> int:
    if solver == PROBABILISTIC:
        return params.get("kmax", 100)
    return params.get("num_ants", 20) * params.get("kmax", 100)


def describe(solver: str, params: dict) -> str:
    args = ", ".join(f"{k}={v}" for k, v in params.items())
    return f"{CLASS_NAMES[solver]}({args})"


def make_solver(solver: str, params: dict):
    import corvane

    return getattr(corvane, CLASS_NAMES[solver])(**params)


# ---------------------------------------------------------------------------
# Child processes: a fresh interpreter per measurement of workers or memory
# ---------------------------------------------------------------------------


def child_main(request_text: str) -> None:
    """Solves as the request says and prints times, scores and peak RSS as JSON."""
    request = json.loads(request_text)
    import corvane  # noqa: F401  (loaded before the baseline is taken)

    instance = instances.read(Path(request["instance"]))
    task = instance.task()
    solver = make_solver(request["solver"], request["params"])
    rss_before = peak_rss_kib()
    cpu_before = cpu_seconds()
    times, scores = [], []
    for _ in range(request["repeats"]):
        start = time.perf_counter()
        _, score = solver.solve(task)
        times.append(time.perf_counter() - start)
        scores.append(score)
    cpu = cpu_seconds() - cpu_before
    rss_peak = peak_rss_kib()
    print(json.dumps({"times_s": times, "scores": scores, "cpu_s": cpu, "rss_before_kib": rss_before,
                      "rss_peak_kib": rss_peak}))


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def peak_rss_kib() -> int:
    """This process's peak resident set size in KiB.

    VmHWM belongs to the current address space, so it starts afresh at exec;
    getrusage's ru_maxrss would also count the parent's size at the fork.
    """
    with contextlib.suppress(OSError):
        for line in Path("/proc/self/status").read_text().splitlines():
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def run_child(request: dict, env_extra: dict | None = None, timeout: float = 600) -> dict:
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, str(Path(__file__).resolve()), "--child", json.dumps(request)],
                          capture_output=True, text=True, env=env, timeout=timeout, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"child failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# Helpers
# ---------------------------------------------------------------------------


def log(message: str = "") -> None:
    print(message, flush=True)


def instance_path(kind: str, m: int, n: int, fraction: float) -> Path:
    return instances.materialise(kind, m, n, fraction, INSTANCE_DIR)


def time_in_process(solver: str, params: dict, task, repeats: int, cpu_times: list[float] | None = None,
                    min_total_s: float = 0.0, max_repeats: int = 500) -> tuple[list[float], list[float]]:
    """Wall times and scores of at least `repeats` solves, more (up to max_repeats) until they
    add up to min_total_s; CPU times (all threads) go into cpu_times if given."""
    s = make_solver(solver, params)
    times, scores = [], []
    while len(times) < repeats or (sum(times) < min_total_s and len(times) < max_repeats):
        cpu_start = cpu_seconds()
        start = time.perf_counter()
        _, score = s.solve(task)
        times.append(time.perf_counter() - start)
        if cpu_times is not None:
            cpu_times.append(cpu_seconds() - cpu_start)
        scores.append(score)
    return times, scores


def fmt_time(seconds: float | None) -> str:
    if seconds is None or not math.isfinite(seconds):
        return "n/a"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_ratio(value: float | None) -> str:
    return "n/a" if value is None or not math.isfinite(value) else f"{value:,.0f}×" if value >= 100 else f"{value:.1f}×"


def size_label(m: int, n: int) -> str:
    return f"{m}×{n}"


@dataclass
class Target:
    label: str
    wanted: str
    measured: str
    passed: bool | None  # None: not measured, or measured under too much other load to judge

    @property
    def verdict(self) -> str:
        return {True: "PASS", False: "FAIL", None: "N/A"}[self.passed]


@dataclass
class Report:
    quick: bool
    sections: list[str] = field(default_factory=list)
    targets: list[Target] = field(default_factory=list)
    platform_rows: list[tuple[str, str]] = field(default_factory=list)
    sizes_text: list[str] = field(default_factory=list)
    load_at_start: float = field(default_factory=lambda: os.getloadavg()[0])

    def section(self, title: str, intro: str, header: list[str], rows: list[list[str]], after: str = "") -> None:
        lines = [f"## {title}", "", intro, ""] if intro else [f"## {title}", ""]
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "|".join(" --- " for _ in header) + "|")
        lines += ["| " + " | ".join(row) + " |" for row in rows]
        if after:
            lines += ["", after]
        text = "\n".join(lines)
        self.sections.append(text)
        log("\n" + text)

    def target(self, label: str, wanted: str, measured: str, passed: bool | None) -> None:
        t = Target(label, wanted, measured, passed)
        self.targets.append(t)
        log(f"TARGET {t.verdict}: {label}: {measured} (wanted {wanted})")

    def markdown(self) -> str:
        stamp = datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")
        mode = "--quick" if self.quick else "full"
        out = ["# corvane benchmark results", "",
               f"Generated {stamp} by `python bench/run.py{' --quick' if self.quick else ''}` ({mode} run). "
               "Times are medians over the repeats stated.", "", "## Platform", "",
               "| | |", "| --- | --- |"]
        out += [f"| {k} | {v} |" for k, v in self.platform_rows]
        out.append(f"| load average (1 min) at start / end | {self.load_at_start:.2f} / {os.getloadavg()[0]:.2f} |")
        out += ["", "Fixed sizes:", ""] + [f"- {s}" for s in self.sizes_text]
        out += ["", "## Targets", "", "| target | wanted | measured | result |", "| --- | --- | --- | --- |"]
        out += [f"| {t.label} | {t.wanted} | {t.measured} | **{t.verdict}** |" for t in self.targets]
        for s in self.sections:
            out += ["", s]
        return "\n".join(out) + "\n"


# ---------------------------------------------------------------------------
# Platform and build
# ---------------------------------------------------------------------------


def cpu_model() -> str:
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def git_revision() -> str:
    try:
        rev = subprocess.run(["git", "-C", str(PROJECT_ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(PROJECT_ROOT), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev + (" (src modified)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def platform_rows() -> list[tuple[str, str]]:
    import corvane
    import scipy

    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return [
        ("CPU", cpu_model()),
        ("cores", f"{os.cpu_count()} logical, {affinity} usable by this process"),
        ("OS", platform.platform()),
        ("Python", f"{platform.python_implementation()} {platform.python_version()}"),
        ("NumPy", np.__version__),
        ("SciPy (HiGHS)", scipy.__version__),
        ("corvane module", str(Path(corvane.__file__).name)),
        ("source revision", git_revision()),
    ]


def stale_module_warning() -> str | None:
    import corvane

    built = Path(corvane.__file__).stat().st_mtime
    newer = [p.name for p in (PROJECT_ROOT / "src").glob("*.[ch]pp") if p.stat().st_mtime > built]
    if newer:
        return ("the installed corvane module is older than " + ", ".join(sorted(newer)) +
                "; reinstall it (pip install --no-build-isolation .) to measure the current source")
    return None


def tool(name: str) -> str:
    # Prefer the tools installed next to this interpreter (a virtual environment's cmake and ninja).
    local = Path(sys.executable).parent / name
    if local.exists():
        return str(local)
    found = shutil.which(name)
    if not found:
        raise SystemExit(f"{name} not found; install it (pip install cmake ninja)")
    return found


def build_driver() -> None:
    env = dict(os.environ)
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")
    configure = [tool("cmake"), "-S", str(PROJECT_ROOT), "-B", str(BUILD_DIR), "-G", "Ninja",
                 "-DCORVANE_BUILD_BENCHMARKS=ON", "-DCORVANE_BUILD_EXTENSION=OFF",
                 "-DCMAKE_BUILD_TYPE=Release", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"]
    build = [tool("cmake"), "--build", str(BUILD_DIR), "--target", "corvane_bench", "--parallel", "2"]
    for command in (configure, build):
        proc = subprocess.run(command, capture_output=True, text=True, env=env, check=False)
        if proc.returncode != 0:
            raise RuntimeError("building corvane_bench failed:\n" + (proc.stdout + proc.stderr)[-4000:])


def run_driver(driver: Path, path: Path, solver: str, params: dict, repeats: int,
               literal_repeats: int, timeout: float = 900) -> dict:
    command = [str(driver), str(path), "--solver", solver, "--construction", "both",
               "--repeats", str(repeats), "--literal-repeats", str(literal_repeats)]
    for key, value in params.items():
        command += [DRIVER_FLAGS[key], str(value)]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])


# ---------------------------------------------------------------------------
# The six measurements
# ---------------------------------------------------------------------------

FIG1_SOLVERS = ((PROBABILISTIC, {"kmax": 100}, 50.0), (ANT_COLONY, {"num_ants": 20, "kmax": 2}, 200.0))
TARGET_SIZE = (100, 100)
# Enough samples that the per-call setup (ordering the pairs, filling the
# weight tree), itself linear in K, does not pass for construction time.
GROWTH_PARAMS = ((PROBABILISTIC, {"kmax": 200}), (ANT_COLONY, {"num_ants": 20, "kmax": 2}))
GROWTH_PAIR = ((100, 100), (316, 316))
MEMORY_BIG_KMAX = 10**5
# A timing during which other processes kept more than this share of one core
# busy is set aside: on two cores it would distort the figure.
FOREIGN_LOAD_LIMIT = 0.15


def fig1_construction(report: Report, driver: Path | None, cfg: dict) -> list[dict]:
    """Fast against literal construction, in one driver run per (solver, size)."""
    rows, results = [], []
    ratio_at_target: dict[str, float | None] = {s: None for s, _, _ in FIG1_SOLVERS}
    for solver, params, _ in FIG1_SOLVERS:
        for (m, n), literal_repeats in cfg["fig1_sizes"][solver]:
            if driver is None:
                continue
            path = instance_path("weakly", m, n, 0.10)
            log(f"  [1] {describe(solver, params)} on {path.name} ...")
            with ForeignLoad() as load:
                r = run_driver(driver, path, solver, params, cfg["fig1_fast_repeats"], literal_repeats)
            r["K"] = m * n
            results.append(r)
            ratio = r["ratio"]
            if (m, n) == TARGET_SIZE:
                ratio_at_target[solver] = ratio
            rows.append([describe(solver, params), size_label(m, n), f"{m * n:,}",
                         f"{fmt_time(r['literal']['median_s'])} (n={r['literal_repeats']})",
                         f"{fmt_time(r['fast']['median_s'])} (n={r['repeats']})", f"**{fmt_ratio(ratio)}**",
                         f"{r['literal']['median_score']:,.0f}", f"{r['fast']['median_score']:,.0f}",
                         f"{load.share:.2f}"])
    after = ("The driver (`corvane_bench`, C++, no Python in the timed path) runs `solve` and "
             "`solve_literally` interleaved in one process on the same `Task`; only the construction "
             "of a selection differs. Both draw from the same distribution, so the scores agree up to "
             "sampling noise. Weakly correlated instances, budget 10% of Σb. 'Other load': the share of "
             "a core that other processes used meanwhile.")
    if driver is None:
        after = "Not measured: the driver could not be built (see the log)."
    report.section("1. Fast against literal construction",
                   "Wall time of one `solve`, literal construction against the fast one (n = repeats).",
                   ["solver", "size", "K", "literal", "fast", "ratio", "literal score", "fast score",
                    "other load"], rows, after)
    for solver, params, wanted in FIG1_SOLVERS:
        ratio = ratio_at_target[solver]
        report.target(f"{describe(solver, params)} at 100×100: literal / fast", f"≥ {wanted:.0f}×",
                      fmt_ratio(ratio), None if ratio is None else ratio >= wanted)
    return results


def fig2_default_ant(report: Report, cfg: dict) -> None:
    m, n = TARGET_SIZE
    task = instances.generate("weakly", m, n, 0.10).task()
    log("  [2] default AntColonyAssignmentSolver() at 100×100 ...")
    make_solver(ANT_COLONY, {"kmax": 1}).solve(task)  # starts the worker pool
    with ForeignLoad() as load:
        times, scores = time_in_process(ANT_COLONY, {}, task, cfg["fig2_repeats"])
    med = statistics.median(times)
    report.section("2. Default ant colony at 100×100",
                   "`AntColonyAssignmentSolver().solve(task)` from Python (20 ants × 100 iterations = "
                   "2,000 constructions), weakly correlated, budget 10%.",
                   ["repeats", "median", "min", "max", "median score", "other load"],
                   [[str(len(times)), fmt_time(med), fmt_time(min(times)), fmt_time(max(times)),
                     f"{statistics.median(scores):,.0f}", f"{load.share:.2f}"]])
    report.target("AntColonyAssignmentSolver() at 100×100", "< 0.5 s", fmt_time(med), med < 0.5)


def fig3_growth(report: Report, cfg: dict) -> list[dict]:
    results = []
    for m, n in cfg["growth_sizes"]:
        task = instances.generate("weakly", m, n, 0.10).task()
        row = {"m": m, "n": n, "K": m * n}
        for solver, params in GROWTH_PARAMS:
            log(f"  [3] {describe(solver, params)} at {size_label(m, n)} ...")
            cpu: list[float] = []
            with ForeignLoad() as load:
                times, _ = time_in_process(solver, params, task, cfg["growth_repeats"], cpu,
                                           min_total_s=cfg["growth_min_total_s"])
            count = constructions_per_solve(solver, params)
            row[solver] = {"median_s": statistics.median(times),
                           "per_construction_s": statistics.median(times) / count,
                           "cpu_per_construction_s": statistics.median(cpu) / count,
                           "foreign": load.share}
        results.append(row)

    def slope(solver: str) -> float:
        big = [r for r in results if r["K"] >= 1000]
        if len(big) < 2:
            return float("nan")
        x = np.log([r["K"] for r in big])
        y = np.log([r[solver]["cpu_per_construction_s"] for r in big])
        return float(np.polyfit(x, y, 1)[0])

    rows = [[size_label(r["m"], r["n"]), f"{r['K']:,}"] +
            [item for solver, _ in GROWTH_PARAMS
             for item in (fmt_time(r[solver]["median_s"]), fmt_time(r[solver]["per_construction_s"]),
                          fmt_time(r[solver]["cpu_per_construction_s"]))] +
            [f"{max(r[solver]['foreign'] for solver, _ in GROWTH_PARAMS):.2f}"]
            for r in results]
    slopes = {solver: slope(solver) for solver, _ in GROWTH_PARAMS}
    after = "Fitted exponent of CPU time per construction against K (K ≥ 1,000): " + ", ".join(
        f"{CLASS_NAMES[s]} {slopes[s]:.2f}" for s in slopes) + " (1 = linear)."
    header = ["size", "K"]
    for solver, params in GROWTH_PARAMS:
        header += [f"{describe(solver, params)} solve", "wall / construction", "CPU / construction"]
    header.append("other load")
    report.section("3. Growth with K = m·n",
                   f"Median of at least {cfg['growth_repeats']} solves (more for small sizes, up to "
                   f"{cfg['growth_min_total_s']} s each) from Python at fixed parameters; weakly "
                   "correlated, budget 10% of Σb. 'wall / construction' is the solve's wall time over its "
                   "constructions, 'CPU / construction' the process's CPU time (all threads) over them: "
                   "the work of one construction, which also counts workers' time lost to waiting. "
                   "'Other load': the share of a core other processes used meanwhile. Plot: `scaling.png`.",
                   header, rows, after)

    by_size = {(r["m"], r["n"]): r for r in results}
    small, large = (by_size.get(s) for s in GROWTH_PAIR)
    if small and large:
        a, b = small[PROBABILISTIC], large[PROBABILISTIC]
        wall = b["per_construction_s"] / a["per_construction_s"]
        cpu = b["cpu_per_construction_s"] / a["cpu_per_construction_s"]
        busy = max(a["foreign"], b["foreign"]) > FOREIGN_LOAD_LIMIT
        measured = (f"{wall:.1f}× ({fmt_time(a['per_construction_s'])} → {fmt_time(b['per_construction_s'])}); "
                    f"CPU time {cpu:.1f}×" + (" (machine busy)" if busy else ""))
        report.target("time per construction, K = 1e4 → 1e5 (ProbabilisticAssignmentSolver(kmax=200), "
                      "100×100 → 316×316)", "≤ 15×", measured, None if busy else wall <= 15.0)
    return results


def fig4_workers(report: Report, cfg: dict) -> None:
    path = instance_path("weakly", *TARGET_SIZE, 0.10)
    request = {"instance": str(path), "solver": ANT_COLONY, "params": {}, "repeats": cfg["worker_repeats"]}
    runs: list[dict] = []

    def clean(workers: int) -> list[dict]:
        return [r for r in runs if r["workers"] == workers and r["foreign"] <= FOREIGN_LOAD_LIMIT]

    # Alternating rounds, so a change in machine load hits both pool sizes
    # alike; extra rounds while a pool size has no undisturbed run yet.
    round_index = 0
    while round_index < cfg["worker_rounds"] or (
            round_index < cfg["worker_rounds"] + cfg["worker_extra_rounds"] and not (clean(1) and clean(2))):
        round_index += 1
        for workers in (1, 2):
            log(f"  [4] default ant colony, RAYON_NUM_THREADS={workers} (round {round_index}) ...")
            with ForeignLoad() as load:
                out = run_child(request, {"RAYON_NUM_THREADS": str(workers)})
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
    report.section("4. One worker against two",
                   "Default `AntColonyAssignmentSolver()` at 100×100 in fresh processes whose pool size is "
                   "set by `RAYON_NUM_THREADS`. 'CPU / wall': the process's CPU time over its solve times "
                   "(about 1 and 2 on an idle machine). 'other load': the share of a core that other "
                   "processes used during each run (from /proc/stat); runs above "
                   f"{FOREIGN_LOAD_LIMIT} are set aside.",
                   ["workers", "runs kept", "solves", "median", "min", "CPU / wall", "other load per run"], rows,
                   "Speed-up from 1 to 2 workers: " +
                   (f"**{speedup:.2f}×** on medians, {best_speedup:.2f}× on the fastest solves."
                    if speedup and best_speedup else "not measured: every run was disturbed."))
    report.target("speed-up, 1 → 2 workers (default ant colony, 100×100)", "≥ 1.7×",
                  f"{speedup:.2f}×" if speedup else "n/a (machine busy in every run)",
                  None if speedup is None else speedup >= 1.7)


class ForeignLoad:
    """Share of one core used by processes other than this one and its
    children, over the time the context is open (Linux; 0.0 elsewhere)."""

    def __enter__(self) -> "ForeignLoad":
        self._busy = machine_busy_seconds()
        self._own = own_cpu_seconds()
        self._start = time.perf_counter()
        self.share = 0.0
        return self

    def __exit__(self, *exc) -> None:
        wall = time.perf_counter() - self._start
        busy, own = machine_busy_seconds(), own_cpu_seconds()
        if busy is not None and self._busy is not None and wall > 0:
            self.share = max(0.0, (busy - self._busy) - (own - self._own)) / wall


def machine_busy_seconds() -> float | None:
    """CPU seconds all processors have spent not idle since boot, or None."""
    try:
        fields = Path("/proc/stat").read_text().splitlines()[0].split()
    except (OSError, IndexError):
        return None
    # cpu user nice system idle iowait irq softirq steal ...
    ticks = [int(v) for v in fields[1:9]]
    busy = sum(ticks) - ticks[3] - ticks[4]
    return busy / os.sysconf("SC_CLK_TCK")


def own_cpu_seconds() -> float:
    """CPU time of this process and of its finished children."""
    total = 0.0
    for who in (resource.RUSAGE_SELF, resource.RUSAGE_CHILDREN):
        usage = resource.getrusage(who)
        total += usage.ru_utime + usage.ru_stime
    return total


def fig5_memory(report: Report, cfg: dict) -> None:
    rows = []
    big_peak = None
    for solver, params, (m, n) in cfg["memory_cases"]:
        path = instance_path("weakly", m, n, 0.10)
        log(f"  [5] peak memory of {describe(solver, params)} at {size_label(m, n)} ...")
        request = {"instance": str(path), "solver": solver, "params": params, "repeats": 1}
        try:
            out = run_child(request, timeout=cfg["memory_timeout"])
        except subprocess.TimeoutExpired:
            rows.append([describe(solver, params), size_label(m, n), "timeout", "", "", ""])
            continue
        before, peak = out["rss_before_kib"] / 1024, out["rss_peak_kib"] / 1024
        rows.append([describe(solver, params), size_label(m, n), f"{peak:.1f} MB", f"{before:.1f} MB",
                     f"{peak - before:+.1f} MB", fmt_time(out["times_s"][0])])
        if solver == PROBABILISTIC and params.get("kmax") == MEMORY_BIG_KMAX and (m, n) == TARGET_SIZE:
            big_peak = peak
    report.section("5. Peak memory",
                   "Peak resident set size of a fresh Python process that imports corvane, builds the "
                   "`Task` and solves once (VmHWM from /proc/self/status, MB = 2^20 bytes). 'before solve' "
                   "is the peak up to the call, so the difference is what solving adds.",
                   ["solver", "size", "peak RSS", "before solve", "solving adds", "solve time"], rows)
    report.target(f"peak RSS of ProbabilisticAssignmentSolver(kmax=10**5) at 100×100", "< 150 MB",
                  "n/a" if big_peak is None else f"{big_peak:.1f} MB",
                  None if big_peak is None else big_peak < 150)


def exact_optimum(instance: instances.Instance, time_limit: float) -> dict:
    from scipy.optimize import Bounds, LinearConstraint, milp

    value = (instance.c * (1.0 - instance.omega)).ravel()
    weight = instance.b_ij.ravel().astype(float)[None, :]
    start = time.perf_counter()
    res = milp(-value, integrality=np.ones(value.size), bounds=Bounds(0, 1),
               constraints=LinearConstraint(weight, -np.inf, instance.b_total),
               options={"time_limit": time_limit, "mip_rel_gap": 1e-6})
    elapsed = time.perf_counter() - start
    optimum = -res.fun if res.x is not None else float("nan")
    return {"optimum": optimum, "time_s": elapsed, "optimal": res.status == 0, "message": res.message}


def fig6_quality(report: Report, cfg: dict) -> list[dict]:
    results, rows = [], []
    for kind, (m, n), fraction in cfg["quality_cases"]:
        instance = instances.generate(kind, m, n, fraction)
        log(f"  [6] HiGHS and the solvers on {instance.name} ...")
        exact = exact_optimum(instance, cfg["milp_time_limit"])
        task = instance.task()
        row = {"name": instance.name, "kind": kind, "m": m, "n": n, "fraction": fraction, "exact": exact}
        cells = [kind, size_label(m, n), f"{fraction:.0%}",
                 f"{exact['optimum']:,.0f}" + ("" if exact["optimal"] else " (limit)"), fmt_time(exact["time_s"])]
        for solver in (PROBABILISTIC, ANT_COLONY):
            times, scores = time_in_process(solver, {}, task, cfg["quality_repeats"])
            fraction_of_optimum = statistics.median(scores) / exact["optimum"]
            row[solver] = {"median_score": statistics.median(scores), "fraction": fraction_of_optimum,
                           "worst_fraction": min(scores) / exact["optimum"], "median_s": statistics.median(times)}
            cells += [f"{fraction_of_optimum:.2%}", fmt_time(statistics.median(times))]
        results.append(row)
        rows.append(cells)
    report.section("6. Quality against the exact optimum",
                   "Median score of the default solvers over "
                   f"{cfg['quality_repeats']} solves as a fraction of the optimum found by "
                   "`scipy.optimize.milp` (HiGHS; binary x over the m·n cells, one knapsack row, "
                   "relative gap 1e-6). '(limit)': HiGHS stopped at its time limit, so the value is its "
                   "best, not a proven optimum. Plot: `quality.png`.",
                   ["class", "size", "budget", "optimum", "HiGHS time",
                    "Probabilistic() / opt", "time", "AntColony() / opt", "time"], rows)
    over = [r["name"] for r in results for s in (PROBABILISTIC, ANT_COLONY)
            if r["exact"]["optimal"] and r[s]["median_score"] > r["exact"]["optimum"] * (1 + 1e-7)]
    report.target("no solver score above a proven optimum", "none", ", ".join(over) or "none", not over)
    return results


# ---------------------------------------------------------------------------
# Plots
# ---------------------------------------------------------------------------


def plot_all(fig1: list[dict], growth: list[dict], quality: list[dict]) -> list[Path]:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    written = []
    if fig1:
        fig, (left, right) = plt.subplots(1, 2, figsize=(11, 4.2))
        for solver, params, wanted in FIG1_SOLVERS:
            rs = [r for r in fig1 if r["solver"] == solver]
            if not rs:
                continue
            ks = [r["K"] for r in rs]
            line = left.loglog(ks, [r["literal"]["median_s"] for r in rs], "o--",
                               label=f"{describe(solver, params)}, literal")[0]
            left.loglog(ks, [r["fast"]["median_s"] for r in rs], "o-", color=line.get_color(),
                        label=f"{describe(solver, params)}, fast")
            right.semilogx(ks, [r["ratio"] for r in rs], "o-", color=line.get_color(),
                           label=describe(solver, params))
            right.axhline(wanted, color=line.get_color(), linestyle=":", linewidth=1)
        left.set(xlabel="K = m·n", ylabel="time of one solve (s)", title="Literal against fast construction")
        right.set(xlabel="K = m·n", ylabel="literal / fast", title="Speed-up (dotted: target)")
        right.set_yscale("log")
        for ax in (left, right):
            ax.grid(True, which="both", alpha=0.3)
            ax.legend(fontsize=7, loc="best")
        fig.tight_layout()
        written.append(BENCH_DIR / "construction.png")
        fig.savefig(written[-1], dpi=120)
        plt.close(fig)

    if growth:
        fig, ax = plt.subplots(figsize=(6.5, 4.5))
        ks = np.array([r["K"] for r in growth], dtype=float)
        for solver, params in GROWTH_PARAMS:
            line = ax.loglog(ks, [r[solver]["cpu_per_construction_s"] for r in growth], "o-",
                             label=f"{describe(solver, params)}, CPU")[0]
            ax.loglog(ks, [r[solver]["per_construction_s"] for r in growth], "x--", color=line.get_color(),
                      alpha=0.6, label=f"{describe(solver, params)}, wall")
        anchor = next((r for r in growth if r["K"] >= 1000), growth[0])
        ref = anchor[PROBABILISTIC]["cpu_per_construction_s"] / anchor["K"]
        ax.loglog(ks, ref * ks, ":", color="grey", label="∝ K")
        ax.set(xlabel="K = m·n", ylabel="time per construction (s)", title="Growth with instance size")
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8)
        fig.tight_layout()
        written.append(BENCH_DIR / "scaling.png")
        fig.savefig(written[-1], dpi=120)
        plt.close(fig)

    if quality:
        fig, ax = plt.subplots(figsize=(max(6.0, 0.6 * len(quality) + 2), 4.2))
        x = np.arange(len(quality))
        width = 0.38
        for offset, solver in ((-width / 2, PROBABILISTIC), (width / 2, ANT_COLONY)):
            ax.bar(x + offset, [r[solver]["fraction"] for r in quality], width, label=f"{CLASS_NAMES[solver]}()")
        ax.set_xticks(x, [r["name"] for r in quality], rotation=60, ha="right", fontsize=7)
        low = min(min(r[s]["fraction"] for s in (PROBABILISTIC, ANT_COLONY)) for r in quality)
        ax.set_ylim(max(0.0, low - 0.05), 1.005)
        ax.axhline(1.0, color="black", linewidth=0.8)
        ax.set_ylabel("score / optimum")
        ax.set_title("Quality against the HiGHS optimum", pad=24)
        ax.legend(fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=2, frameon=False)
        fig.tight_layout()
        written.append(BENCH_DIR / "quality.png")
        fig.savefig(written[-1], dpi=120)
        plt.close(fig)
    return written


# ---------------------------------------------------------------------------


def configuration(quick: bool) -> dict:
    if quick:
        return {
            "fig1_sizes": {PROBABILISTIC: [((32, 32), 1), ((100, 100), 1)],
                           ANT_COLONY: [((32, 32), 1), ((100, 100), 1)]},
            "fig1_fast_repeats": 5,
            "fig2_repeats": 3,
            "growth_sizes": [(10, 10), (32, 32), (100, 100), (300, 300), (316, 316)],
            "growth_repeats": 3,
            "growth_min_total_s": 0.2,
            "worker_rounds": 2,
            "worker_extra_rounds": 2,
            "worker_repeats": 3,
            "memory_cases": [(PROBABILISTIC, {}, (100, 100)), (ANT_COLONY, {}, (100, 100)),
                             (PROBABILISTIC, {"kmax": MEMORY_BIG_KMAX}, (100, 100))],
            "memory_timeout": 300,
            "quality_cases": [("weakly", (32, 32), 0.10), ("weakly", (100, 100), 0.10)],
            "quality_repeats": 1,
            "milp_time_limit": 30,
        }
    return {
        # Literal construction times grow about as K²; each size here stays within a minute.
        "fig1_sizes": {PROBABILISTIC: [((10, 10), 3), ((32, 32), 3), ((56, 56), 3), ((100, 100), 3),
                                       ((141, 141), 1)],
                       ANT_COLONY: [((10, 10), 3), ((32, 32), 3), ((56, 56), 3), ((100, 100), 3)]},
        "fig1_fast_repeats": 7,
        "fig2_repeats": 7,
        "growth_sizes": [(m, n) for m, n in instances.SIZES],
        "growth_repeats": 5,
        "growth_min_total_s": 0.5,
        "worker_rounds": 6,
        "worker_extra_rounds": 3,
        "worker_repeats": 3,
        "memory_cases": [(solver, {}, size) for size in ((32, 32), (100, 100), (300, 300))
                         for solver in (PROBABILISTIC, ANT_COLONY)] +
                        [(PROBABILISTIC, {"kmax": MEMORY_BIG_KMAX}, (100, 100))],
        "memory_timeout": 600,
        "quality_cases": [(kind, size, fraction) for kind in instances.CLASSES
                          for size in ((10, 10), (32, 32), (100, 100)) for fraction in instances.BUDGET_FRACTIONS],
        "quality_repeats": 3,
        "milp_time_limit": 60,
    }


README_START = "<!-- results:start -->"
README_END = "<!-- results:end -->"


def update_readme(markdown: str) -> None:
    """Replaces the text between the README's result markers with the report."""
    readme = BENCH_DIR / "README.md"
    text = readme.read_text()
    head, start, rest = text.partition(README_START)
    _, end, tail = rest.partition(README_END)
    if not start or not end:
        raise SystemExit(f"{readme} lacks the {README_START} / {README_END} markers")
    # The report's own title gives way to the README's heading; its sections go one level down.
    body = markdown.split("\n", 1)[1].strip()
    body = "\n".join("#" + line if line.startswith("## ") else line for line in body.splitlines())
    readme.write_text(f"{head}{README_START}\n{body}\n{README_END}{tail}")


def sizes_text(cfg: dict) -> list[str]:
    def sizes(items):
        return ", ".join(size_label(*s) for s in items)

    fig1 = "; ".join(
        f"{CLASS_NAMES[solver]} at " + ", ".join(f"{size_label(*z)} (literal ×{r})" for z, r in cases)
        for solver, cases in cfg["fig1_sizes"].items())
    return [
        f"1: weakly correlated, budget 10%; {fig1}; fast construction ×{cfg['fig1_fast_repeats']}",
        f"2: weakly correlated 100×100, budget 10%; {cfg['fig2_repeats']} repeats",
        "3: weakly correlated, budget 10%, sizes " + sizes(cfg["growth_sizes"]) +
        f"; at least {cfg['growth_repeats']} repeats and {cfg['growth_min_total_s']} s per size",
        f"4: weakly correlated 100×100, budget 10%; {cfg['worker_rounds']} round(s) (up to "
        f"{cfg['worker_extra_rounds']} more if disturbed) × {cfg['worker_repeats']} solves per pool size",
        "5: weakly correlated, budget 10%: " + "; ".join(
            f"{describe(s, p)} at {size_label(*z)}" for s, p, z in cfg["memory_cases"]),
        "6: " + "; ".join(f"{k} {size_label(*z)} at {f:.0%}" for k, z, f in cfg["quality_cases"]) +
        f"; {cfg['quality_repeats']} solve(s) each, HiGHS time limit {cfg['milp_time_limit']} s",
    ]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats (about 1-2 minutes)")
    parser.add_argument("--skip-build", action="store_true", help="use the driver already in build/bench")
    parser.add_argument("--driver", type=Path, help="path of a corvane_bench to use instead of building one")
    parser.add_argument("--output", type=Path, default=BENCH_DIR / "results.md", help="Markdown report path")
    parser.add_argument("--update-readme", action="store_true",
                        help="also copy the report into the 'Latest results' part of bench/README.md")
    args = parser.parse_args()

    try:
        import corvane  # noqa: F401
        import matplotlib  # noqa: F401
        import scipy  # noqa: F401
    except ImportError as error:
        raise SystemExit(f"{error}; run with the interpreter that has corvane installed and "
                         "`pip install -r bench/requirements.txt`") from error

    started = time.perf_counter()
    cfg = configuration(args.quick)
    report = Report(quick=args.quick, platform_rows=platform_rows(), sizes_text=sizes_text(cfg))
    log("corvane benchmarks" + (" (quick)" if args.quick else ""))
    for key, value in report.platform_rows:
        log(f"  {key}: {value}")
    log(f"  load average (1 min): {report.load_at_start:.2f}")
    log("Fixed sizes:")
    for line in report.sizes_text:
        log(f"  {line}")
    if warning := stale_module_warning():
        log(f"WARNING: {warning}")

    driver: Path | None = args.driver
    if driver is None:
        try:
            if not args.skip_build:
                log("Building corvane_bench ...")
                build_driver()
            driver = DRIVER
            if not driver.exists():
                raise RuntimeError(f"{driver} does not exist")
        except RuntimeError as error:
            log(f"ERROR: {error}")
            driver = None

    log("\n[1] fast against literal construction")
    fig1 = fig1_construction(report, driver, cfg)
    log("\n[2] default ant colony")
    fig2_default_ant(report, cfg)
    log("\n[3] growth with K")
    growth = fig3_growth(report, cfg)
    log("\n[4] workers")
    fig4_workers(report, cfg)
    log("\n[5] peak memory")
    fig5_memory(report, cfg)
    log("\n[6] quality")
    quality = fig6_quality(report, cfg)

    pictures = plot_all(fig1, growth, quality)
    markdown = report.markdown()
    args.output.write_text(markdown)
    if args.update_readme:
        update_readme(markdown)
    elapsed = time.perf_counter() - started
    log(f"\nWrote {args.output} and " + ", ".join(p.name for p in pictures) + f" in {elapsed:.0f} s.")
    log("\nTargets:")
    for t in report.targets:
        log(f"  {t.verdict:4}  {t.label}: {t.measured} (wanted {t.wanted})")
    return 0 if all(t.passed is not False for t in report.targets) else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child_main(sys.argv[2])
    else:
        sys.exit(main())
