"""The two solver classes: construction arguments and the binding of solve()."""

from __future__ import annotations

import numpy as np
import pytest

from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver, Task
from support import Failing, Index, Real, assert_refused

SOLVERS = [AntColonyAssignmentSolver, ProbabilisticAssignmentSolver]
SOLVER_IDS = [cls.__name__ for cls in SOLVERS]

COUNT_PARAMETERS = [
    (AntColonyAssignmentSolver, "num_ants"),
    (AntColonyAssignmentSolver, "kmax"),
    (ProbabilisticAssignmentSolver, "kmax"),
]
COUNT_IDS = [f"{cls.__name__}-{name}" for cls, name in COUNT_PARAMETERS]

REAL_PARAMETERS = ["alpha", "beta", "rho", "initial_pheromone"]


class FloatSubclass(float):
    pass


# ---------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize("cls", SOLVERS, ids=SOLVER_IDS)
def test_defaults_need_no_arguments(cls):
    assert type(cls()) is cls


@pytest.mark.parametrize(
    ("call", "message"),
    [
        (
            lambda: ProbabilisticAssignmentSolver(1, 2),
            "ProbabilisticAssignmentSolver.__new__() takes from 0 to 1 positional arguments but 2 were given",
        ),
        (
            lambda: AntColonyAssignmentSolver(1, 2, 3, 4, 5, 6, 7),
            "AntColonyAssignmentSolver.__new__() takes from 0 to 6 positional arguments but 7 were given",
        ),
        (
            lambda: ProbabilisticAssignmentSolver(1, kmax=1),
            "ProbabilisticAssignmentSolver.__new__() got multiple values for argument 'kmax'",
        ),
        (
            lambda: AntColonyAssignmentSolver(1, 2, 1.0, beta=1.0, alpha=1.0),
            "AntColonyAssignmentSolver.__new__() got multiple values for argument 'alpha'",
        ),
        (
            lambda: ProbabilisticAssignmentSolver(num_ants=1),
            "ProbabilisticAssignmentSolver.__new__() got an unexpected keyword argument 'num_ants'",
        ),
        (
            lambda: AntColonyAssignmentSolver(ants=1),
            "AntColonyAssignmentSolver.__new__() got an unexpected keyword argument 'ants'",
        ),
    ],
    ids=[
        "probabilistic-too-many",
        "ant-colony-too-many",
        "probabilistic-kmax-twice",
        "ant-colony-alpha-twice",
        "probabilistic-unknown-keyword",
        "ant-colony-unknown-keyword",
    ],
)
def test_construction_binding_errors(call, message):
    with pytest.raises(TypeError) as caught:
        call()
    assert str(caught.value) == message


@pytest.mark.parametrize(
    ("args", "kwargs"),
    [
        ((30, 50, 1.5, 2.5, 0.2, 0.5), {}),
        ((), {"num_ants": 30, "kmax": 50, "alpha": 1.5, "beta": 2.5, "rho": 0.2, "initial_pheromone": 0.5}),
        ((30,), {"rho": 0.2}),
    ],
    ids=["all-positional", "all-keyword", "mixed"],
)
def test_ant_colony_accepts_any_split(args, kwargs):
    assert type(AntColonyAssignmentSolver(*args, **kwargs)) is AntColonyAssignmentSolver


# ---------------------------------------------------------------------------
# Count arguments: num_ants and kmax


@pytest.mark.parametrize(("cls", "name"), COUNT_PARAMETERS, ids=COUNT_IDS)
@pytest.mark.parametrize(
    "value",
    [1, 100, True, np.int64(7), np.uint64(7), Index(7)],
    ids=["one", "int", "bool", "numpy-int64", "numpy-uint64", "__index__"],
)
def test_count_accepted(cls, name, value):
    assert type(cls(**{name: value})) is cls


@pytest.mark.parametrize("cls", SOLVERS, ids=SOLVER_IDS)
def test_largest_kmax_accepted(cls):
    # Only built, never run: a run this long is not something to wait for.
    assert type(cls(kmax=2**64 - 1)) is cls


@pytest.mark.parametrize(("cls", "name"), COUNT_PARAMETERS, ids=COUNT_IDS)
@pytest.mark.parametrize(
    ("value", "error"),
    [
        (2.0, TypeError),
        (np.float64(2.0), TypeError),
        ("2", TypeError),
        (None, TypeError),
        (-1, OverflowError),
        (np.int64(-1), OverflowError),
        (2**64, OverflowError),
    ],
    ids=["float", "numpy-float64", "str", "None", "negative", "numpy-negative", "2**64"],
)
def test_count_refused(cls, name, value, error):
    assert_refused(lambda: cls(**{name: value}), error, name)


# ---------------------------------------------------------------------------
# Real arguments: alpha, beta, rho, initial_pheromone


@pytest.mark.parametrize("name", REAL_PARAMETERS)
@pytest.mark.parametrize(
    "value",
    [0.5, 3, FloatSubclass(0.5), Real(0.5), np.float64(0.5), np.float32(0.5)],
    ids=["float", "int", "float-subclass", "__float__", "numpy-float64", "numpy-float32"],
)
def test_real_accepted(name, value):
    assert type(AntColonyAssignmentSolver(**{name: value})) is AntColonyAssignmentSolver


@pytest.mark.parametrize("name", REAL_PARAMETERS)
@pytest.mark.parametrize(
    ("value", "error"),
    [
        (None, TypeError),
        ("0.5", TypeError),
        ([0.5], TypeError),
        (np.array([0.5, 1.5]), TypeError),
        (10**400, OverflowError),
    ],
    ids=["None", "str", "list", "two-element-array", "int-beyond-double"],
)
def test_real_refused(name, value, error):
    assert_refused(lambda: AntColonyAssignmentSolver(**{name: value}), error, name)


@pytest.mark.parametrize("name", ["num_ants", "kmax", "alpha", "initial_pheromone"])
@pytest.mark.parametrize("with_cause", [False, True], ids=["plain", "with-cause"])
def test_type_error_keeps_inner_cause(name, with_cause):
    root = KeyError("root")

    def inner():
        error = TypeError("not today")
        if with_cause:
            error.__cause__ = root
        return error

    with pytest.raises(TypeError) as caught:
        AntColonyAssignmentSolver(**{name: Failing(inner)})
    assert str(caught.value) == f"argument '{name}': not today"
    assert caught.value.__cause__ is (root if with_cause else None)


@pytest.mark.parametrize("name", ["kmax", "beta"])
def test_other_conversion_errors_pass_unchanged(name):
    error = ArithmeticError("odd")
    with pytest.raises(ArithmeticError) as caught:
        AntColonyAssignmentSolver(**{name: Failing(lambda: error)})
    assert caught.value is error


# ---------------------------------------------------------------------------
# Binding of solve(); what solving yields is covered with the solvers.


@pytest.fixture
def task(task_kwargs):
    return Task(**task_kwargs())


@pytest.mark.parametrize("cls", SOLVERS, ids=SOLVER_IDS)
@pytest.mark.parametrize(
    ("call", "message"),
    [
        (lambda solve, task: solve(), "{}.solve() missing 1 required positional argument: 'task'"),
        (lambda solve, task: solve(42), "argument 'task': 'int' object cannot be converted to 'Task'"),
        (lambda solve, task: solve(None), "argument 'task': 'NoneType' object cannot be converted to 'Task'"),
        (
            lambda solve, task: solve(solve.__self__),
            "argument 'task': '{}' object cannot be converted to 'Task'",
        ),
        (lambda solve, task: solve(task, task), "{}.solve() takes 1 positional argument but 2 were given"),
        (lambda solve, task: solve(task, task=task), "{}.solve() got multiple values for argument 'task'"),
        (lambda solve, task: solve(tasks=task), "{}.solve() got an unexpected keyword argument 'tasks'"),
    ],
    ids=["nothing", "int", "None", "solver", "two-positional", "task-twice", "unknown-keyword"],
)
def test_solve_binding_errors(cls, task, call, message):
    with pytest.raises(TypeError) as caught:
        call(cls().solve, task)
    assert str(caught.value) == message.format(cls.__name__)


@pytest.mark.parametrize("cls", SOLVERS, ids=SOLVER_IDS)
@pytest.mark.parametrize("by_keyword", [False, True], ids=["positional", "keyword"])
def test_solve_accepts_task(cls, task, by_keyword):
    solver = cls(kmax=2)
    result = solver.solve(task=task) if by_keyword else solver.solve(task)
    assert isinstance(result, tuple) and len(result) == 2
    assert result[0].shape == (2, 3)

