"""Shared builders for the Python-facing tests."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest


def _make_arrays(m, n, *, c_shape=None, b_shape=None, omega_shape=None):
    """A valid (c, b_ij, omega) triple for an m x n task, or mis-shaped where asked.

    The contents vary from cell to cell (negative and zero costs, discounts
    at both ends of [0, 1]) so that a mix-up of cells or matrices would show.
    """
    c_shape = (m, n) if c_shape is None else c_shape
    b_shape = (m, n) if b_shape is None else b_shape
    omega_shape = (m, n) if omega_shape is None else omega_shape
    c = (np.arange(math.prod(c_shape), dtype=np.int64) * 7 % 11 - 3).reshape(c_shape)
    b_ij = (np.arange(math.prod(b_shape), dtype=np.int64) % 5 + 1).reshape(b_shape)
    omega = (np.arange(math.prod(omega_shape), dtype=np.float64) % 5 / 4).reshape(omega_shape)
    return c, b_ij, omega


def _task_kwargs(shape=(2, 3), **overrides):
    """Keyword arguments for a valid Task of the given shape, with any argument replaced."""
    m, n = shape
    c, b_ij, omega = _make_arrays(m, n)
    kwargs = {"m": m, "n": n, "c": c, "b_ij": b_ij, "b_total": 10, "omega": omega}
    kwargs.update(overrides)
    return kwargs


@pytest.fixture
def make_arrays():
    return _make_arrays


@pytest.fixture
def task_kwargs():
    return _task_kwargs


@pytest.fixture
def run_python():
    """Runs a snippet in a fresh interpreter, so that import-time state and
    process-wide registration cannot leak into (or from) other tests."""

    def run(code, *flags, check=True):
        result = subprocess.run(
            [sys.executable, *flags, "-c", textwrap.dedent(code)],
            capture_output=True,
            text=True,
            timeout=120,
        )
        if check:
            assert result.returncode == 0, result.stderr
        return result

    return run
