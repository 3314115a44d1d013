"""What the figures share: paths, solver names, timing from Python, other processes' load, formatting."""

from __future__ import annotations

import json
import math
import os
import resource
import time
from pathlib import Path
from typing import Any

from bench import instances

BENCH_DIR = Path(__file__).resolve().parent
PROJECT_ROOT = BENCH_DIR.parent


def preset_build_dir() -> Path:
    """The `bench` CMake preset's build directory, where the driver and the instance files go."""
    presets = json.loads((PROJECT_ROOT / "CMakePresets.json").read_text())
    preset = next(p for p in presets["configurePresets"] if p["name"] == "bench")
    return Path(preset["binaryDir"].replace("${sourceDir}", str(PROJECT_ROOT)))


BUILD_DIR = preset_build_dir()
INSTANCE_DIR = BUILD_DIR / "instances"

PROBABILISTIC = "probabilistic"
ANT_COLONY = "ant-colony"
CLASS_NAMES = {PROBABILISTIC: "ProbabilisticAssignmentSolver", ANT_COLONY: "AntColonyAssignmentSolver"}
TARGET_SIZE = (100, 100)
# A timing during which other processes kept more than this share of one core
# busy is set aside: on two cores it would distort the figure.
FOREIGN_LOAD_LIMIT = 0.15


def log(message: str = "") -> None:
    print(message, flush=True)


def constructions_per_solve(solver: str, params: dict) -> int:
    if solver == PROBABILISTIC:
        return params.get("kmax", 100)
    return params.get("num_ants", 20) * params.get("kmax", 100)


def describe(solver: str, params: dict) -> str:
    args = ", ".join(f"{k}={v}" for k, v in params.items())
    return f"{CLASS_NAMES[solver]}({args})"


def make_solver(solver: str, params: dict) -> Any:
    import corvane

    return getattr(corvane, CLASS_NAMES[solver])(**params)


def start_pool() -> None:
    """Starts corvane's worker pool, so that no timing includes its start."""
    make_solver(PROBABILISTIC, {"kmax": 1}).solve(instances.generate("weakly", 2, 2).task())


def instance_path(kind: str, m: int, n: int, fraction: float) -> Path:
    return instances.materialise(kind, m, n, fraction, INSTANCE_DIR)


def cpu_seconds() -> float:
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return usage.ru_utime + usage.ru_stime


def time_in_process(solver: str, params: dict, task: Any, repeats: int, cpu_times: list[float] | None = None,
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


class ForeignLoad:
    """Share of one core used by processes other than this one and its
    children, over the time the context is open (Linux; 0.0 elsewhere)."""

    def __enter__(self) -> ForeignLoad:
        self._busy = machine_busy_seconds()
        self._own = own_cpu_seconds()
        self._start = time.perf_counter()
        self.share = 0.0
        return self

    def __exit__(self, *exc: object) -> None:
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


def fmt_time(seconds: float | None) -> str:
    if seconds is None or not math.isfinite(seconds):
        return "n/a"
    if seconds >= 1:
        return f"{seconds:.2f} s"
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.1f} ms"
    return f"{seconds * 1e6:.0f} µs"


def fmt_ratio(value: float | None) -> str:
    if value is None or not math.isfinite(value):
        return "n/a"
    return f"{value:,.0f}×" if value >= 100 else f"{value:.1f}×"


def size_label(m: int, n: int) -> str:
    return f"{m}×{n}"
