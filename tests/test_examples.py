"""The examples and the README's code run as written, each in a fresh interpreter."""

from __future__ import annotations

import importlib
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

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


def has_matplotlib():
    try:
        importlib.import_module("matplotlib")
    except ImportError:
        return False
    return True


def test_compare_solvers_table_and_plot(tmp_path):
    plot = tmp_path / "scores.png"
    out = run([EXAMPLES / "compare_solvers.py", "--kmax", "1", "10", "--repeats", "2", "--plot", plot])
    rows = re.findall(r"^\s+(\d+)\s+([\d.]+)%.*?\s([\d.]+)%", out, re.MULTILINE)
    assert [int(kmax) for kmax, _, _ in rows] == [1, 10]
    # Shares of the exact optimum: the script also asserts no score exceeds it.
    assert all(0 < float(share) <= 100.0 for _, *shares in rows for share in shares)
    if not has_matplotlib():
        assert "skipping the plot" in out and not plot.exists()
    else:
        assert plot.read_bytes().startswith(b"\x89PNG\r\n\x1a\n")


def test_compare_solvers_without_matplotlib(tmp_path):
    # A package that fails to import stands in for a missing matplotlib.
    (tmp_path / "matplotlib").mkdir()
    (tmp_path / "matplotlib" / "__init__.py").write_text("raise ImportError('no matplotlib here')\n")
    plot = tmp_path / "scores.png"
    out = run(
        [EXAMPLES / "compare_solvers.py", "--kmax", "2", "--repeats", "1", "--plot", plot],
        env={"PYTHONPATH": str(tmp_path)},
    )
    assert "matplotlib is not installed; skipping the plot" in out
    assert not plot.exists()


def test_many_tasks():
    out = run([EXAMPLES / "many_tasks.py", "--tasks", "4", "--processes", "2", "--kmax", "3"])
    assert len(re.findall(r"^\s+instance\s+\d+: score", out, re.MULTILINE)) == 4
    assert "all solved" in out


def readme_code_blocks():
    text = (ROOT / "README.md").read_text(encoding="utf-8")
    return re.findall(r"^```python\n(.*?)^```", text, re.MULTILINE | re.DOTALL)


@pytest.mark.parametrize("index", range(len(readme_code_blocks())))
def test_readme_code_runs(index, tmp_path):
    script = tmp_path / "snippet.py"
    script.write_text(readme_code_blocks()[index], encoding="utf-8")
    run([script], cwd=tmp_path)
