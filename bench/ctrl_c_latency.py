"""How long Ctrl-C takes to stop a solve, by task size.

    python bench/ctrl_c_latency.py [--sizes 100 1000 2000 4000]

Every pair fits the budget, so one construction chooses every pair: the
longest a single construction can be. For each size and solver (both at
their defaults), a child process starts the solve and is sent SIGINT after
several delays, so that the signal lands in every phase of the solve
(ordering, weights, constructions); the figure is the time from the signal
to the child's KeyboardInterrupt. POSIX only.
"""

from __future__ import annotations

import argparse
import selectors
import signal
import statistics
import subprocess
import sys
import textwrap
import time

SOLVERS = ("ProbabilisticAssignmentSolver()", "AntColonyAssignmentSolver()")
DELAYS = (0.05, 0.2, 0.5, 1.0, 2.0, 4.0)

CHILD = textwrap.dedent("""
    import sys
    import numpy as np
    from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver, Task

    size = int(sys.argv[1])
    c = np.arange(size * size, dtype=np.int64).reshape(size, size) % 7 + 1
    b = c % 3 + 1
    task = Task(size, size, c, b, int(b.sum()), np.zeros((size, size)))
    solver = eval(sys.argv[2])
    print("solving", flush=True)
    try:
        solver.solve(task)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
""")


def _next_line(process: subprocess.Popen[str], timeout: float) -> str | None:
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)  # type: ignore[arg-type]
        if not selector.select(timeout):
            return None
    assert process.stdout is not None
    return process.stdout.readline().strip()


def latency(size: int, solver: str, delay: float) -> float | None:
    """Seconds from SIGINT to KeyboardInterrupt, or None if the solve ended first."""
    process = subprocess.Popen([sys.executable, "-c", CHILD, str(size), solver], stdout=subprocess.PIPE, text=True)
    try:
        if _next_line(process, 600) != "solving":
            raise RuntimeError(f"child failed before solving at size {size}")
        time.sleep(delay)
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        line = _next_line(process, 600)
        elapsed = time.monotonic() - sent
        return elapsed if line == "interrupted" else None
    finally:
        process.kill()
        process.wait()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 2000, 4000])
    sizes = parser.parse_args().sizes
    print("| size | solver | signals landed in the solve | median latency | worst latency |")
    print("| --- | --- | --- | --- | --- |")
    for size in sizes:
        for solver in SOLVERS:
            landed = [t for t in (latency(size, solver, d) for d in DELAYS) if t is not None]
            if not landed:
                print(f"| {size} x {size} | `{solver}` | 0 of {len(DELAYS)} (the solve ended first) | - | - |")
                continue
            print(
                f"| {size} x {size} | `{solver}` | {len(landed)} of {len(DELAYS)} | "
                f"{statistics.median(landed) * 1000:.0f} ms | {max(landed) * 1000:.0f} ms |",
                flush=True,
            )


if __name__ == "__main__":
    main()
