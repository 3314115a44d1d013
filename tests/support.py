"""Helpers shared by the test modules: stand-ins for arguments, array layouts,
and checks of what the module returns or raises.

Plain functions rather than fixtures, so that code running in pool workers
and child interpreters can import them too.
"""

from __future__ import annotations

import os

import numpy as np
import pytest

import reference
from corvane import Task

# The validation messages, in the order the checks run.
COST_SHAPE = "Некоректні розміри матриці вартості"
RESOURCE_SHAPE = "Некоректні розміри матриці витрат ресурсу"
DISCOUNT_SHAPE = "Некоректні розміри матриці знижок"
DISCOUNT_RANGE = "Знижки повинні бути в діапазоні [0, 1]"
BUDGET_SIGN = "Загальний ресурс повинен бути додатнім"


class Index:
    """An integer-like that is not an int, like NumPy's integer scalars."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """A float-like that is not a float."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


class Failing:
    """Both its conversions, to an integer and to a float, raise what make_error returns."""

    def __init__(self, make_error):
        self.make_error = make_error

    def __index__(self):
        raise self.make_error()

    def __float__(self):
        raise self.make_error()


class ArraySubclass(np.ndarray):
    """A plain ndarray subclass; the module must see through it."""


def unaligned(a):
    """The same values, one byte off alignment (object arrays stay as they are)."""
    if a.dtype.hasobject:
        return a
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a


def to_task(data: reference.TaskData) -> Task:
    """The corvane.Task holding a reference.TaskData."""
    m, n = data.shape
    return Task(m, n, data.c, data.b_ij, data.b_total, data.omega)


def assert_refused(call, error, name):
    """call() raises exactly `error`, worded as the host words it: a TypeError
    names the argument, an OverflowError does not."""
    with pytest.raises(error) as caught:
        call()
    assert type(caught.value) is error
    if error is TypeError:
        assert str(caught.value).startswith(f"argument '{name}': ")
    else:
        assert "argument" not in str(caught.value)


def check_solution(data: reference.TaskData, result, *, weights=None):
    """Asserts what every result of solve() must satisfy and returns the
    assignment; given the construction weights, also that a non-empty
    selection could not be extended."""
    assert type(result) is tuple and len(result) == 2
    assignment, score = result
    assert type(assignment) is np.ndarray
    assert assignment.dtype == np.int64
    assert assignment.shape == data.shape
    assert assignment.flags.c_contiguous and assignment.flags.writeable
    assert np.isin(assignment, (0, 1)).all()
    assert type(score) is float
    # Exact integers: a wrapped 64-bit sum would pass a float or int64 check.
    assert reference.used_resource(data, assignment) <= data.b_total
    # The same additions in the same (row-major) order, so exactly equal; a
    # NaN score fails here too, and no solver may return one.
    assert score == reference.score(data, assignment)
    # Nothing at or below 0.0 is ever preferred to the empty selection.
    assert score > 0.0 if assignment.any() else score == 0.0
    if weights is not None and assignment.any():
        assert reference.is_maximal(data, weights, assignment)
    return assignment


def resident_bytes():
    """This process's resident memory, from /proc/self/statm."""
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
