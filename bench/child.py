"""A fresh interpreter per measurement of workers or memory: `run.py --child REQUEST` runs `main`."""

from __future__ import annotations

import contextlib
import json
import os
import resource
import subprocess
import sys
import time
from pathlib import Path

from bench import instances
from bench.common import BENCH_DIR, cpu_seconds, make_solver


def main(request_text: str) -> None:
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


def run(request: dict, env_extra: dict | None = None, timeout: float = 600) -> dict:
    """Runs `main` on the request in a fresh interpreter; its JSON answer."""
    env = dict(os.environ)
    env.update(env_extra or {})
    proc = subprocess.run([sys.executable, str(BENCH_DIR / "run.py"), "--child", json.dumps(request)],
                          capture_output=True, text=True, env=env, timeout=timeout, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"child failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])
