"""The type stubs shipped in the wheel agree with the module and serve a strict checker."""

from __future__ import annotations

import importlib.metadata
import subprocess
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
STUB = Path("corvane-stubs") / "__init__.pyi"

# Uses the API as a user would, with the types the stubs must give; each
# `type: ignore` marks a call the stubs must refuse (--strict reports an
# ignore that is not needed, so a stub that accepted the call would fail).
USAGE = """
    from typing import Literal, assert_type

    import numpy as np
    import numpy.typing as npt

    import corvane

    c = np.arange(6, dtype=np.int64).reshape(2, 3)
    omega = np.zeros((2, 3))
    task = corvane.Task(2, 3, c, np.ones((2, 3), dtype=np.int64), np.int64(4), omega)
    assert_type(task.validate(), Literal[True])

    ant = corvane.AntColonyAssignmentSolver(num_ants=4, kmax=3, alpha=1, beta=np.float64(2.0), rho=0.2)
    assignment, score = ant.solve(task)
    assert_type(assignment, npt.NDArray[np.int64])
    assert_type(score, float)
    assert_type(corvane.ProbabilisticAssignmentSolver(kmax=10).solve(task=task),
                tuple[npt.NDArray[np.int64], float])

    corvane.Task(2, 3, omega, c, 4, omega)  # type: ignore[arg-type]
    corvane.ProbabilisticAssignmentSolver(kmax="10")  # type: ignore[arg-type]
    corvane.AntColonyAssignmentSolver(ants=3)  # type: ignore[call-arg]
    ant.solve(c)  # type: ignore[arg-type]
    class MyTask(corvane.Task): ...  # type: ignore[misc]
"""


def run(args, cwd):
    return subprocess.run(
        [sys.executable, *map(str, args)], capture_output=True, text=True, timeout=600, cwd=cwd
    )


def test_stubs_are_installed_with_the_module():
    files = {str(f) for f in importlib.metadata.files("corvane")}
    assert STUB.as_posix() in files
    installed = importlib.metadata.distribution("corvane").locate_file(STUB)
    if (ROOT / STUB).exists():  # a stale install would make the checks below test old stubs
        assert Path(installed).read_text() == (ROOT / STUB).read_text(), "reinstall corvane"


def test_stubtest_finds_no_difference(tmp_path):
    # Run outside the source tree so that only the installed module and stubs are seen.
    result = run(["-m", "mypy.stubtest", "corvane"], tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def test_strict_checking_of_users_code(tmp_path):
    # Run in an empty folder, where mypy finds no configuration of the project.
    usage = tmp_path / "usage.py"
    usage.write_text(textwrap.dedent(USAGE))
    examples = sorted((ROOT / "examples").glob("*.py"))
    result = run(
        ["-m", "mypy", "--strict", "--cache-dir", tmp_path / "cache", usage, *examples],
        tmp_path,
    )
    assert result.returncode == 0, result.stdout + result.stderr
