"""Shared builders for the Python-facing tests, as fixtures (plain helpers,
which pool workers and child interpreters can import too, are in support.py)."""

from __future__ import annotations

import math
import subprocess
import sys
import textwrap

import numpy as np
import pytest

import reference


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


# ---------------------------------------------------------------------------
# Solving


def _random_task_data(seed, shape):
    """A task with negative and zero costs and resource uses, and discounts
    that are exactly 0, exactly 1 or NaN in places; the budget ranges from
    below most resource uses to about half of their positive sum."""
    rng = np.random.default_rng(seed)
    c = rng.integers(-20, 60, size=shape, dtype=np.int64)
    b_ij = rng.integers(-4, 15, size=shape, dtype=np.int64)
    b_ij[rng.random(shape) < 0.05] = 0
    omega = rng.uniform(0.0, 1.0, size=shape)
    kind = rng.random(shape)
    omega[kind < 0.1] = np.nan
    omega[(kind >= 0.1) & (kind < 0.15)] = 0.0
    omega[(kind >= 0.15) & (kind < 0.2)] = 1.0
    positive = int(b_ij[b_ij > 0].sum())
    b_total = int(rng.integers(1, positive // 2 + 2))
    return reference.TaskData(c, b_ij, b_total, omega)


def _assert_fits_distribution(counts, probabilities):
    """Chi-square goodness of fit of observed outcome counts to exact
    probabilities, rejecting at p = 1e-8: with about a dozen such checks in the
    suite, a correct build fails a whole run less than once in a million. An
    outcome of probability 0 fails at once."""
    possible = {outcome: p for outcome, p in probabilities.items() if p > 0.0}
    impossible = set(counts) - set(possible)
    assert not impossible, f"outcomes that cannot occur: {impossible}"
    total = sum(counts.values())
    expected = {outcome: total * p for outcome, p in possible.items()}
    # With fewer expected per outcome the far tail of the statistic strays
    # from the chi-square distribution's.
    assert min(expected.values()) >= 50, "sample too small for the chi-square approximation"
    statistic = sum((counts.get(outcome, 0) - e) ** 2 / e for outcome, e in expected.items())
    limit = reference.chi2_threshold(1e-8, len(expected) - 1)
    assert statistic < limit, (statistic, limit, dict(counts), expected)


@pytest.fixture
def random_task_data():
    return _random_task_data


@pytest.fixture
def assert_fits_distribution():
    return _assert_fits_distribution
