"""examples/dask_many_tasks.py: many tasks on a Dask LocalCluster of worker processes."""

from __future__ import annotations

import os
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

import reference

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


@pytest.fixture
def example(monkeypatch):
    """The example as a module, for its parts that run without a cluster."""
    monkeypatch.syspath_prepend(str(EXAMPLES))
    import dask_many_tasks

    return dask_many_tasks


def test_batch_on_a_local_cluster(tmp_path):
    results = tmp_path / "results.npz"
    # Without an inherited setting, a worker reports 2 only if the cluster passed it on.
    env = {k: v for k, v in os.environ.items() if k not in ("RAYON_NUM_THREADS", "RAYON_RS_NUM_CPUS")}
    process = subprocess.run(
        [sys.executable, EXAMPLES / "dask_many_tasks.py", "--workers", "2", "--threads", "2",
         "--tasks", "5", "--agents", "6", "--jobs", "7", "--kmax", "3", "--invalid", "2",
         "--save", results],
        capture_output=True, text=True, timeout=120, env=env,
    )
    out = process.stdout
    assert process.returncode == 1, f"stdout:\n{out}\nstderr:\n{process.stderr}"

    settings = re.findall(r"^  tcp://\S+: (.*)$", out, re.MULTILINE)
    assert settings == ["2", "2"], out
    assert "solved 4 of 5" in out
    failures = re.findall(r"^FAILED (.*)$", out, re.MULTILINE)
    assert failures == ["instance-2: ValueError: Знижки повинні бути в діапазоні [0, 1]"]
    # Not a terminal: whole lines, no carriage returns, and the bar reaches the end.
    assert "\r" not in out and re.search(r"^\[#+\] 5/5$", out, re.MULTILINE)

    with np.load(results) as saved:
        names = {key.split(".")[0] for key in saved.files}
        assert names == {"instance-0", "instance-1", "instance-3", "instance-4"}
        for name in names:
            data = reference.TaskData(saved[f"{name}.c"], saved[f"{name}.b_ij"],
                                      int(saved[f"{name}.b_total"]), saved[f"{name}.omega"])
            assignment, score = saved[f"{name}.assignment"], float(saved[f"{name}.score"])
            assert assignment.dtype == np.int64 and assignment.shape == (6, 7)
            assert np.isin(assignment, (0, 1)).all()
            assert reference.used_resource(data, assignment) <= data.b_total
            # Summed in the same (row-major) order, so exactly equal.
            assert score == reference.score(data, assignment)
            assert score > 0.0


def test_internal_error_travels_as_an_ordinary_error(example):
    # A BaseException re-raised in the client would hang it; the worker's
    # function must turn corvane's InternalError into an Exception.
    ones = np.ones((2, 2), dtype=np.int64)
    arrays = {"m": 2, "n": 2, "c": ones, "b_ij": ones, "b_total": 3, "omega": np.zeros((2, 2))}
    with pytest.raises(RuntimeError, match=r"^native_runtime\.InternalError: .*infinite"):
        example.solve_task(arrays, {"initial_pheromone": 1e300, "alpha": 2})


@pytest.mark.parametrize("total", [1, 3, 10, 64])
def test_progress_without_a_terminal(example, capsys, total):
    for done in range(1, total + 1):
        example.show_progress(done, total, interactive=False)
    lines = capsys.readouterr().out.splitlines()
    assert 1 <= len(lines) <= 10
    assert lines[-1] == "[" + "#" * 30 + f"] {total}/{total}"
    counts = [int(re.search(r"(\d+)/", line).group(1)) for line in lines]
    assert counts == sorted(set(counts))


def test_progress_on_a_terminal(example, capsys):
    for done in range(1, 4):
        example.show_progress(done, 3, interactive=True)
    out = capsys.readouterr().out
    assert out.count("\r") == 3 and out.endswith("] 3/3\n") and out.count("\n") == 1
