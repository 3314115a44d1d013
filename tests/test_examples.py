"""The examples and the README's code run as written, each in a fresh interpreter."""

from __future__ import annotations

import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import reference

ROOT = Path(__file__).resolve().parent.parent
EXAMPLES = ROOT / "examples"


def run(args, *, env=None, cwd=None):
    result = subprocess.run(
        [sys.executable, *map(str, args)],
        capture_output=True,
        text=True,
        timeout=300,
        env={**os.environ, **(env or {})},
        cwd=cwd,
    )
    assert result.returncode == 0, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}"
    return result.stdout


def test_demo():
    out = run([EXAMPLES / "demo.py", "--agents", "6", "--jobs", "7", "--seed", "3"])
    assert "validate() -> True" in out
    assert "ValueError: Некоректні розміри матриці вартості" in out
    assert "TypeError: argument 'c':" in out
    for name in ("ProbabilisticAssignmentSolver()", "AntColonyAssignmentSolver()"):
        summary = out[out.index(name):]
        used, budget = map(int, re.search(r"budget used\s+(\d+) of (\d+)", summary).groups())
        assert used <= budget


def test_quickstart():
    # The script asserts feasibility and recomputes the score itself.
    out = run([EXAMPLES / "quickstart.py"])
    assert re.search(r"^score \d+\.\d\d$", out, re.MULTILINE)


def has_module(name):
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


def hide_package(tmp_path, name):
    """An environment in which a package that fails to import stands in for a missing one."""
    (tmp_path / name).mkdir()
    (tmp_path / name / "__init__.py").write_text(f"raise ImportError('no {name} here')\n")
    return {"PYTHONPATH": str(tmp_path)}


def test_compare_solvers_table_and_plot(tmp_path):
    plot = tmp_path / "scores.png"
    out = run([EXAMPLES / "compare_solvers.py", "--kmax", "1", "10", "--repeats", "2", "--plot", plot])
    rows = re.findall(r"^\s+(\d+)\s+([\d.]+)%.*?\s([\d.]+)%", out, re.MULTILINE)
    assert [int(kmax) for kmax, _, _ in rows] == [1, 10]
    # Shares of the exact optimum: the script also asserts no score exceeds it.
    assert all(0 < float(share) <= 100.0 for _, *shares in rows for share in shares)
    if not has_module("matplotlib"):
        assert "skipping the plot" in out and not plot.exists()
    else:
        assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_compare_solvers_without_matplotlib(tmp_path):
    plot = tmp_path / "scores.png"
    out = run(
        [EXAMPLES / "compare_solvers.py", "--kmax", "2", "--repeats", "1", "--plot", plot],
        env=hide_package(tmp_path, "matplotlib"),
    )
    assert "matplotlib is not installed; skipping the plot" in out
    assert not plot.exists()


def test_many_tasks():
    out = run([EXAMPLES / "many_tasks.py", "--tasks", "4", "--processes", "2", "--kmax", "3"])
    assert len(re.findall(r"^\s+instance\s+\d+: score", out, re.MULTILINE)) == 4
    assert "all solved" in out


@pytest.mark.parametrize("with_ortools", [True, False])
def test_tuning_on_own_task(tmp_path, with_ortools):
    if with_ortools and not has_module("ortools"):
        pytest.skip("OR-Tools is not installed")
    # 12 pairs: few enough for the brute-force optimum.
    rng = np.random.default_rng(4)
    data = reference.task_data(
        rng.integers(1, 60, (3, 4)), rng.integers(1, 30, (3, 4)), 70, rng.uniform(0.0, 0.5, (3, 4))
    )
    np.savez(tmp_path / "task.npz", c=data.c, b_ij=data.b_ij, omega=data.omega, b_total=data.b_total)
    out = run(
        [EXAMPLES / "tuning.py", "--npz", tmp_path / "task.npz", "--beta", "1", "8", "--kmax", "2", "20"],
        env=None if with_ortools else hide_package(tmp_path, "ortools"),
    )
    optimum = reference.optimum(data)
    greedy = float(re.search(r"^greedy\s+([\d.]+)", out, re.MULTILINE).group(1))
    # With the best single pair to fall back on, the greedy gets at least half the optimum.
    assert optimum / 2 <= greedy <= optimum + 0.01
    rows = re.findall(r"^\s+([\d.]+)\s+(\d+)\s+([\d.]+)%\s+([\d.]+)%", out, re.MULTILINE)
    assert [(float(beta), int(kmax)) for beta, kmax, _, _ in rows] == [(1, 2), (1, 20), (8, 2), (8, 20)]
    if with_ortools:
        printed = float(re.search(r"^optimum\s+([\d.]+)", out, re.MULTILINE).group(1))
        assert printed == pytest.approx(optimum, abs=0.01)
        assert all(float(of_optimum) <= 100.0 for _, _, of_optimum, _ in rows)
    else:
        assert "OR-Tools is not installed" in out
        assert all(of_reference == of_greedy for _, _, of_reference, of_greedy in rows)


def test_tuning_on_generated_task():
    out = run([EXAMPLES / "tuning.py", "--agents", "5", "--jobs", "6", "--beta", "2", "--kmax", "3"])
    assert "Task: 5 x 6 pairs" in out
    assert re.search(r"^\s+2\s+3\s+[\d.]+%", out, re.MULTILINE)


def readme_code_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


@pytest.mark.parametrize("index", range(len(readme_code_blocks())))
def test_readme_code_runs(index, tmp_path):
    script = tmp_path / "snippet.py"
    script.write_text(readme_code_blocks()[index], encoding="utf-8")
    run([script], cwd=tmp_path)
