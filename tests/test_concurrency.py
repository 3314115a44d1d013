"""Solving from several threads and processes at once: valid results, no
deadlock, whichever way processes are started and however large the pool."""

from __future__ import annotations

import multiprocessing
import os
import signal
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import numpy as np
import pytest

import reference
from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver
from support import check_solution, to_task

TESTS = Path(__file__).resolve().parent


def _task_data(seed, shape=(4, 5)):
    rng = np.random.default_rng(seed)
    c = rng.integers(-5, 50, size=shape, dtype=np.int64)
    b_ij = rng.integers(0, 9, size=shape, dtype=np.int64)
    omega = rng.uniform(0.0, 1.0, size=shape)
    return reference.TaskData(c, b_ij, int(b_ij.sum() // 3) + 1, omega)


def _solve_and_check(seed):
    """Solves one task with both solvers and checks the results; runs in pool workers."""
    data = _task_data(seed)
    task = to_task(data)
    for solver in [ProbabilisticAssignmentSolver(kmax=30), AntColonyAssignmentSolver(num_ants=4, kmax=3)]:
        check_solution(data, solver.solve(task))
    return os.getpid()


def test_threads_share_tasks_and_solvers():
    datas = [_task_data(seed) for seed in range(3)]
    tasks = [to_task(data) for data in datas]
    solvers = [
        ProbabilisticAssignmentSolver(kmax=20),
        AntColonyAssignmentSolver(num_ants=3, kmax=4),
        # Long enough that the others must wait their turn while it runs.
        ProbabilisticAssignmentSolver(kmax=20_000),
    ]
    failures = []
    finished = []

    def work(offset):
        try:
            for k in range(25):
                which = (offset + k) % len(tasks)
                solver = solvers[(offset + k) % 2] if k % 10 else solvers[2]
                check_solution(datas[which], solver.solve(tasks[which]))
                # Tasks are also built while others solve.
                to_task(datas[which])
            finished.append(offset)
        except BaseException as error:  # noqa: BLE001 - reported from the main thread
            failures.append(error)

    threads = [threading.Thread(target=work, args=(offset,), daemon=True) for offset in range(6)]
    for thread in threads:
        thread.start()
    deadline = time.monotonic() + 120
    for thread in threads:
        thread.join(max(0.0, deadline - time.monotonic()))
    assert not any(thread.is_alive() for thread in threads), "a solving thread hung"
    assert not failures, failures
    assert sorted(finished) == list(range(6))


def _run_child(code, *, env=None, timeout=60):
    result = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=env,
    )
    assert result.returncode == 0, result.stderr
    return result


CHILD_PRELUDE = f"""
import os
import signal
import sys
import threading
import time

import numpy as np

sys.path.insert(0, {str(TESTS)!r})
from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver, Task


def task(size, budget):
    ones = np.ones((size, size), dtype=np.int64)
    return Task(size, size, ones, ones, budget, np.zeros((size, size)))


small = task(2, 2)
big = task(30, 20)
long_solver = ProbabilisticAssignmentSolver(kmax=10**9)
assert ProbabilisticAssignmentSolver(kmax=3).solve(small)[1] == 2.0
"""


def _interrupt_child(code, timeout=30):
    """Runs code that prints 'ready' before a long solve, sends it SIGINT a
    little later, and returns its output."""
    process = subprocess.Popen(
        [sys.executable, "-c", CHILD_PRELUDE + textwrap.dedent(code)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        assert process.stdout.readline().strip() == "ready"
        time.sleep(0.3)
        process.send_signal(signal.SIGINT)
        out, err = process.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        process.kill()
        out, err = process.communicate()
        pytest.fail(f"the child hung\nstdout: {out}\nstderr: {err}")
    assert process.returncode == 0, err
    return out.split()


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")
def test_other_thread_solves_while_a_signal_handler_lets_it_run():
    # The handler releases the interpreter lock in the middle of a solve; the
    # other thread's solve must wait for the pool without holding that lock.
    out = _interrupt_child("""
        def handler(signum, frame):
            time.sleep(0.3)  # lets the other thread in, and into solve()
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, handler)
        solved = []
        stop = threading.Event()

        def other():
            solver = ProbabilisticAssignmentSolver(kmax=3)
            while not stop.is_set():
                solved.append(solver.solve(small)[1])

        thread = threading.Thread(target=other)
        thread.start()
        print("ready", flush=True)
        try:
            long_solver.solve(big)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        stop.set()
        thread.join()
        assert solved and set(solved) == {2.0}, solved
        print("done")
    """)
    assert out[0] == "interrupted" and out[-1] == "done", out


@pytest.mark.skipif(os.name != "posix", reason="needs POSIX signals")
def test_solve_inside_a_signal_handler_during_a_solve_is_refused():
    out = _interrupt_child("""
        refused = []

        def handler(signum, frame):
            try:
                ProbabilisticAssignmentSolver(kmax=3).solve(small)
            except RuntimeError as error:
                refused.append(str(error))
            raise KeyboardInterrupt

        signal.signal(signal.SIGINT, handler)
        print("ready", flush=True)
        try:
            long_solver.solve(big)
        except KeyboardInterrupt:
            pass
        assert refused and "already solving" in refused[0], refused
        # Nothing is left held.
        assert ProbabilisticAssignmentSolver(kmax=3).solve(small)[1] == 2.0
        print("done")
    """)
    assert out == ["done"], out


def _solve_in_pool(start_method):
    # The parent has solved, so its pool's workers exist when children start.
    _solve_and_check(0)
    # Every child solves as it starts, then the children share some more. A
    # child that fails its check at the start is replaced again and again,
    # so the map times out.
    context = multiprocessing.get_context(start_method)
    with context.Pool(3, initializer=_solve_and_check, initargs=(1,)) as pool:
        pids = pool.map_async(_solve_and_check, range(2, 8)).get(timeout=120)
    assert os.getpid() not in pids


@pytest.mark.skipif(sys.platform != "linux", reason="fork start method")
@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded, use of fork:DeprecationWarning")
def test_fork_children_solve_after_the_parent_did():
    _solve_in_pool("fork")
    _solve_and_check(7)


def test_spawn_children_solve():
    _solve_in_pool("spawn")


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="counts threads in /proc")
@pytest.mark.parametrize("threads", [1, 4, 7])
def test_pool_size_from_the_environment(threads):
    env = {**os.environ, "RAYON_NUM_THREADS": str(threads), "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "1"}
    result = _run_child(
        f"""
        import sys
        import numpy as np
        sys.path.insert(0, {str(TESTS)!r})
        from test_concurrency import _solve_and_check


        def thread_count():
            with open("/proc/self/status") as status:
                return next(int(line.split()[1]) for line in status if line.startswith("Threads:"))

        before = thread_count()
        for seed in range(8):
            _solve_and_check(seed)
        print(thread_count() - before)
        """,
        env=env,
    )
    assert int(result.stdout) == threads
