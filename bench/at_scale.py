"""At scale, against the previous build: the same measurements on an earlier revision's extension and
on the installed one, in fresh interpreters, interleaved.

The earlier revision (CORVANE_BASELINE_REF, a git ref; b1cfa89 by default) is exported with `git
archive` into baseline-<commit>/src under the bench build directory and installed with pip into
baseline-<commit>/site, once per commit; a child puts that directory first on PYTHONPATH to load
it. Every child reports which corvane file it loaded, and the figure refuses an answer from the
wrong one.
"""

from __future__ import annotations

import contextlib
import io
import json
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tarfile
from dataclasses import dataclass, field
from pathlib import Path

from bench import child
from bench.common import (ANT_COLONY, BUILD_DIR, FOREIGN_LOAD_LIMIT, PROBABILISTIC, PROJECT_ROOT, ForeignLoad,
                          constructions_per_solve, describe, fmt_time, instance_path, log, size_label)
from bench.report import Section, Target, paragraphs, table

DEFAULT_BASELINE_REF = "b1cfa89"
BASELINE_REF_VARIABLE = "CORVANE_BASELINE_REF"
GROWTH_PARAMS = {"kmax": 200}  # as the growth figure: setup amortised over 200 constructions
CHILD_TIMEOUT_S = 900


@dataclass(frozen=True)
class Build:
    name: str  # "baseline" or "current"
    label: str  # for the report: the ref and commit, or the installed module
    site: Path | None  # directory put first on PYTHONPATH; None for the installed module


@dataclass(frozen=True)
class Case:
    key: str
    solver: str
    params: dict
    size: tuple[int, int]
    solves: int  # per child process
    rounds: int  # each round runs one child per build
    quick_rounds: int


CASES = (
    Case("ant-1000", ANT_COLONY, {}, (1000, 1000), 1, 3, 1),
    Case("prob-1000", PROBABILISTIC, {}, (1000, 1000), 3, 5, 2),
    Case("growth-316", PROBABILISTIC, GROWTH_PARAMS, (316, 316), 5, 3, 2),
    Case("growth-1000", PROBABILISTIC, GROWTH_PARAMS, (1000, 1000), 2, 3, 2),
    Case("ant-100", ANT_COLONY, {}, (100, 100), 5, 5, 2),
)
EXTRA_ROUNDS = 2  # at most, while a build has no undisturbed run of a case
# One build's peak RSS at 1000×1000 differs by up to about 3 MB (under 2%) from run to run, so
# "no higher than the baseline" allows that much.
MEMORY_TOLERANCE = 0.02


# ---------------------------------------------------------------------------
# The baseline build
# ---------------------------------------------------------------------------


def git(*args: str) -> subprocess.CompletedProcess:
    return subprocess.run(["git", "-C", str(PROJECT_ROOT), *args], capture_output=True, check=True)


def baseline_build() -> Build:
    """The baseline revision's extension, built on first use and reused while its commit is the same."""
    ref = os.environ.get(BASELINE_REF_VARIABLE, DEFAULT_BASELINE_REF)
    commit = git("rev-parse", "--verify", f"{ref}^{{commit}}").stdout.decode().strip()
    root = BUILD_DIR / f"baseline-{commit[:12]}"
    site, done = root / "site", root / "installed-commit"
    label = f"{ref} ({commit[:9]})"
    if done.exists() and done.read_text().strip() == commit:
        log(f"  baseline {label}: reusing {site.relative_to(PROJECT_ROOT)}")
        return Build("baseline", label, site)
    log(f"  baseline {label}: building into {site.relative_to(PROJECT_ROOT)} ...")
    shutil.rmtree(root, ignore_errors=True)
    source = root / "src"
    source.mkdir(parents=True)
    with tarfile.open(fileobj=io.BytesIO(git("archive", commit).stdout)) as archive:
        archive.extractall(source, filter="data")
    env = dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2")  # a shared two-core machine
    # This environment's cmake and ninja, as driver.py uses them.
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")
    proc = subprocess.run([sys.executable, "-m", "pip", "install", "--quiet", "--no-build-isolation", "--no-deps",
                           "--target", str(site), str(source)],
                          capture_output=True, text=True, env=env, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"building the baseline {label} failed:\n" + (proc.stdout + proc.stderr)[-4000:])
    done.write_text(commit + "\n")
    return Build("baseline", label, site)


def current_build() -> Build:
    import corvane

    return Build("current", f"installed ({Path(corvane.__file__).name})", None)


# ---------------------------------------------------------------------------
# Children
# ---------------------------------------------------------------------------


def child_main(request_text: str) -> None:
    """child.main's answer, with the corvane file loaded and ru_maxrss after the solves added."""
    captured = io.StringIO()
    with contextlib.redirect_stdout(captured):
        child.main(request_text)
    import corvane

    answer = json.loads(captured.getvalue().strip().splitlines()[-1])
    answer["module"] = corvane.__file__
    answer["ru_maxrss_kib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(json.dumps(answer))


def run_child(build: Build, request: dict) -> dict:
    """One fresh interpreter solving as `request` says with the build's corvane; its answer."""
    import corvane

    env = dict(os.environ)
    if build.site is not None:
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(build.site), env.get("PYTHONPATH")]))
    proc = subprocess.run([sys.executable, "-m", "bench.at_scale", json.dumps(request)], cwd=PROJECT_ROOT,
                          capture_output=True, text=True, env=env, timeout=CHILD_TIMEOUT_S, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"child failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    answer = json.loads(proc.stdout.strip().splitlines()[-1])
    loaded = Path(answer["module"]).resolve()
    expected_dir = build.site.resolve() if build.site else Path(corvane.__file__).resolve().parent
    if loaded.parent != expected_dir:
        raise RuntimeError(f"the {build.name} child loaded {loaded}, not a module in {expected_dir}")
    return answer


@dataclass
class Runs:
    """A case's child runs per build."""

    case: Case
    by_build: dict[str, list[dict]] = field(default_factory=dict)

    def kept(self, build: str) -> list[dict]:
        return [r for r in self.by_build[build] if r["foreign"] <= FOREIGN_LOAD_LIMIT]

    def disturbed(self, build: str) -> bool:
        return not self.kept(build)

    def times(self, build: str) -> list[float]:
        """The solve times of the runs kept, or of every run when all were disturbed."""
        return [t for r in self.kept(build) or self.by_build[build] for t in r["times_s"]]

    def median(self, build: str) -> float:
        return statistics.median(self.times(build))

    def median_of(self, build: str, key: str) -> float:
        """Median over every run (disturbed ones too: memory does not depend on other load)."""
        return statistics.median(r[key] for r in self.by_build[build])


def measure_case(case: Case, builds: list[Build], rounds: int) -> Runs:
    """Rounds of one child per build, the order alternating between rounds so that a drift in the
    machine's load hits both builds alike; extra rounds while a build has no undisturbed run."""
    runs = Runs(case, {b.name: [] for b in builds})
    m, n = case.size
    request = {"instance": str(instance_path("weakly", m, n, 0.10)), "solver": case.solver,
               "params": case.params, "repeats": case.solves}
    done = 0
    while done < rounds or (done < rounds + EXTRA_ROUNDS and not all(runs.kept(b.name) for b in builds)):
        for build in builds if done % 2 == 0 else builds[::-1]:
            log(f"  {describe(case.solver, case.params)} at {size_label(m, n)}, {build.name} "
                f"(round {done + 1}) ...")
            with ForeignLoad() as load:
                answer = run_child(build, request)
            answer["foreign"] = load.share
            runs.by_build[build.name].append(answer)
        done += 1
    return runs


# ---------------------------------------------------------------------------
# The figure
# ---------------------------------------------------------------------------


def measure(quick: bool) -> Section:
    builds = [baseline_build(), current_build()]
    results = {case.key: measure_case(case, builds, case.quick_rounds if quick else case.rounds)
               for case in CASES}
    comparisons = compare(results)
    summary = table(["measure", "wanted", f"baseline {builds[0].label}", "current", "current / baseline"],
                    [[c.label, c.wanted, c.show(c.baseline), c.show(c.current), f"{c.current / c.baseline:.2f}"]
                     for c in comparisons])
    detail = table(["case", "build", "runs kept", "solves", "median", "min – max", "CPU / solve",
                    "peak RSS (VmHWM)", "ru_maxrss", "median score", "other load per run"],
                   [detail_row(results[case.key], build) for case in CASES for build in builds])
    modules = "; ".join(sorted({f"{b.name}: `{module_shown(r['module'])}`" for b in builds
                                for runs in results.values() for r in runs.by_build[b.name]}))
    body = paragraphs(
        f"The default solvers at 1000×1000 (a million pairs) and 100×100, and the time per construction "
        f"of {describe(PROBABILISTIC, GROWTH_PARAMS)} from 316×316 to 1000×1000, each measured on the "
        f"baseline build ({builds[0].label}, `{BASELINE_REF_VARIABLE}` overrides it) and on the "
        "installed one. Weakly correlated instances, budget 10% of Σb. Each run is a fresh interpreter "
        "that builds the `Task` and solves a few times (the first solve starts the worker pool); "
        "within each round the two builds run one after the other, in alternating order. Times are "
        "medians over the solves of the runs kept: a run during which other processes used more "
        f"than {FOREIGN_LOAD_LIMIT} of a core is set aside (and another round run, at most "
        f"{EXTRA_ROUNDS}); when every run of a build was disturbed, all are counted, the figure is "
        "marked '(disturbed)' and its target reads N/A. Peak RSS is the median over all runs of the "
        "child's VmHWM after its solves (MB = 2^20 bytes; the range over the runs in brackets); "
        "ru_maxrss beside it also counts the parent process's size when the child was started, so "
        "the target reads VmHWM, and allows the few MB (under 2%) that one build's peak varies from run "
        "to run.",
        summary, "The time targets were set on a machine where the baseline took about 54 s, 1.95 s "
        "and 0.20 s for the three default solves and grew 18× from 316×316 to 1000×1000; the last "
        "column compares the two builds on this one.", detail, f"Modules loaded by the children: {modules}.")
    sizes = ("weakly correlated, budget 10%; " + "; ".join(
        f"{describe(c.solver, c.params)} at {size_label(*c.size)}: "
        f"{c.quick_rounds if quick else c.rounds} round(s) × {c.solves} solve(s)" for c in CASES) +
             f"; baseline {builds[0].label}")
    return Section("at_scale", "At scale, against the previous build", sizes, body,
                   [c.target() for c in comparisons if c.bound is not None])


def module_shown(path: str) -> str:
    with contextlib.suppress(ValueError):
        return str(Path(path).resolve().relative_to(PROJECT_ROOT))
    return path


def detail_row(runs: Runs, build: Build) -> list[str]:
    case = runs.case
    all_runs, times = runs.by_build[build.name], runs.times(build.name)
    cpu = [r["cpu_s"] / len(r["times_s"]) for r in runs.kept(build.name) or all_runs]
    return [f"{describe(case.solver, case.params)} at {size_label(*case.size)}", build.name,
            f"{len(runs.kept(build.name))} of {len(all_runs)}", str(len(times)),
            fmt_time(runs.median(build.name)) + (" (disturbed)" if runs.disturbed(build.name) else ""),
            f"{fmt_time(min(times))} – {fmt_time(max(times))}", fmt_time(statistics.median(cpu)),
            f"{runs.median_of(build.name, 'rss_peak_kib') / 1024:.1f} MB ("
            f"{min(r['rss_peak_kib'] for r in all_runs) / 1024:.1f} – "
            f"{max(r['rss_peak_kib'] for r in all_runs) / 1024:.1f})",
            f"{runs.median_of(build.name, 'ru_maxrss_kib') / 1024:.1f} MB",
            f"{statistics.median(s for r in all_runs for s in r['scores']):,.0f}",
            ", ".join(f"{r['foreign']:.2f}" for r in all_runs)]


@dataclass
class Comparison:
    """One measure on both builds; `bound` the most the current build may reach (None: shown only)."""

    label: str
    unit: str  # "s", "MB" or "×"
    baseline: float
    current: float
    bound: float | None = None
    wanted: str = ""
    disturbed: bool = False  # measured only in runs that other processes disturbed

    def show(self, value: float) -> str:
        text = {"s": fmt_time(value), "MB": f"{value:.1f} MB", "×": f"{value:.1f}×"}[self.unit]
        return text + (" (disturbed)" if self.disturbed else "")

    def target(self) -> Target:
        assert self.bound is not None
        return Target(self.label, self.wanted, f"{self.show(self.current)} (baseline {self.show(self.baseline)})",
                      None if self.disturbed else self.current <= self.bound)


def compare(results: dict[str, Runs]) -> list[Comparison]:
    def disturbed(*keys: str) -> bool:
        return any(results[k].disturbed(b) for k in keys for b in ("baseline", "current"))

    def seconds(key: str, build: str) -> float:
        return results[key].median(build)

    def per_construction(key: str, build: str) -> float:
        case = results[key].case
        return seconds(key, build) / constructions_per_solve(case.solver, case.params)

    def growth(build: str) -> float:
        return per_construction("growth-1000", build) / per_construction("growth-316", build)

    def peak_mb(key: str, build: str) -> float:
        return results[key].median_of(build, "rss_peak_kib") / 1024

    def memory(key: str, solver: str) -> Comparison:
        baseline = peak_mb(key, "baseline")
        return Comparison(f"peak RSS, {solver} at 1000×1000", "MB", baseline, peak_mb(key, "current"),
                          baseline * (1 + MEMORY_TOLERANCE), f"≤ baseline + {MEMORY_TOLERANCE:.0%}")

    construction = describe(PROBABILISTIC, GROWTH_PARAMS)
    return [
        Comparison("AntColonyAssignmentSolver() at 1000×1000", "s", seconds("ant-1000", "baseline"),
                   seconds("ant-1000", "current"), 27.0, "≤ 27 s", disturbed("ant-1000")),
        Comparison("ProbabilisticAssignmentSolver() at 1000×1000", "s", seconds("prob-1000", "baseline"),
                   seconds("prob-1000", "current"), 1.0, "≤ 1.0 s", disturbed("prob-1000")),
        Comparison(f"time per construction, {construction} at 316×316", "s",
                   per_construction("growth-316", "baseline"), per_construction("growth-316", "current"),
                   disturbed=disturbed("growth-316")),
        Comparison(f"time per construction, {construction} at 1000×1000", "s",
                   per_construction("growth-1000", "baseline"), per_construction("growth-1000", "current"),
                   disturbed=disturbed("growth-1000")),
        Comparison(f"growth of time per construction, K = 1e5 → 1e6 ({construction}, 316×316 → 1000×1000)",
                   "×", growth("baseline"), growth("current"), 12.0, "≤ 12×",
                   disturbed("growth-316", "growth-1000")),
        Comparison("AntColonyAssignmentSolver() at 100×100", "s", seconds("ant-100", "baseline"),
                   seconds("ant-100", "current"), 0.12, "≤ 0.12 s", disturbed("ant-100")),
        memory("ant-1000", "AntColonyAssignmentSolver()"),
        memory("prob-1000", "ProbabilisticAssignmentSolver()"),
    ]


if __name__ == "__main__":
    child_main(sys.argv[1])
