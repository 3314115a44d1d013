"""What solve() does alike in both solvers: edge cases, invariants on random
tasks, and copies in and out. What differs between them is tested in
test_probabilistic.py and test_ant_colony.py."""

from __future__ import annotations

import numpy as np
import pytest

import reference
from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver
from reference import task_data
from support import check_solution, to_task

SOLVERS = {
    "probabilistic": ProbabilisticAssignmentSolver(kmax=5),
    "ant-colony": AntColonyAssignmentSolver(num_ants=4, kmax=10),
}


def _deterministic():
    """A new task with one possible result, DETERMINISTIC_RESULT: only the
    negative pair fits at first, taking it makes room for the second, and the
    third uses no resource, so it is never chosen."""
    return task_data([[-1, 100, 7]], [[-5, 10, 0]], 5)


DETERMINISTIC_RESULT = ([[1, 1, 0]], 99.0)


def _empty(shape):
    return task_data(np.zeros(shape), np.zeros(shape), 1, np.zeros(shape))


# ---------------------------------------------------------------------------
# Edge cases, each with a single possible result


@pytest.mark.parametrize("solver", SOLVERS.values(), ids=list(SOLVERS))
@pytest.mark.parametrize(
    ("data", "expected"),
    [
        # Only the negative pair fits at first; taking it makes room for the other.
        (task_data([[-1, 100]], [[-5, 10]], 5), ([[1, 1]], 99.0)),
        (_empty((0, 3)), (np.zeros((0, 3)), 0.0)),
        (_empty((3, 0)), (np.zeros((3, 0)), 0.0)),
        (_empty((0, 0)), (np.zeros((0, 0)), 0.0)),
    ],
    ids=["negative-resource-makes-room", "no-agents", "no-jobs", "empty"],
)
def test_single_possible_result(solver, data, expected):
    result = solver.solve(to_task(data))
    assignment = check_solution(data, result)
    np.testing.assert_array_equal(assignment, np.asarray(expected[0], dtype=np.int64))
    assert result[1] == expected[1]


# ---------------------------------------------------------------------------
# Invariants on random tasks


# Each solver with the number of solves per task.
RANDOM_TASK_SOLVERS = {
    # With kmax=1 the result is the one sample (unless it scores 0.0 or less),
    # so every sample's maximality is seen; with more, the best one's.
    "probabilistic-one-sample": (ProbabilisticAssignmentSolver(kmax=1), 15),
    "probabilistic": (ProbabilisticAssignmentSolver(kmax=30), 2),
    "ant-colony-defaults": (AntColonyAssignmentSolver(num_ants=4, kmax=6), 3),
    "ant-colony-beta-zero": (AntColonyAssignmentSolver(num_ants=4, kmax=6, beta=0.0), 3),
    "ant-colony-alpha-zero-fractional-beta": (
        AntColonyAssignmentSolver(num_ants=4, kmax=6, alpha=0.0, beta=1.5),
        3,
    ),
    "ant-colony-full-evaporation": (
        AntColonyAssignmentSolver(num_ants=4, kmax=6, alpha=3.0, rho=1.0, initial_pheromone=0.01),
        3,
    ),
    "ant-colony-rho-negative": (AntColonyAssignmentSolver(num_ants=4, kmax=6, rho=-0.5), 3),
    "ant-colony-rho-above-one": (AntColonyAssignmentSolver(num_ants=4, kmax=6, rho=1.7), 3),
}


@pytest.mark.parametrize(("solver", "repeats"), RANDOM_TASK_SOLVERS.values(), ids=list(RANDOM_TASK_SOLVERS))
@pytest.mark.parametrize("seed", range(3))
@pytest.mark.parametrize("shape", [(1, 1), (1, 8), (6, 1), (5, 5), (7, 9), (16, 20)], ids=str)
def test_random_tasks(random_task_data, solver, repeats, seed, shape):
    data = random_task_data(seed, shape)
    task = to_task(data)
    # A probabilistic result is one sample, grown with the heuristic as its
    # weights until nothing fits; an ant's weights change between iterations.
    weights = reference.heuristic(data) if type(solver) is ProbabilisticAssignmentSolver else None
    for _ in range(repeats):
        check_solution(data, solver.solve(task), weights=weights)


# ---------------------------------------------------------------------------
# Copies in and out


@pytest.mark.parametrize("solver", SOLVERS.values(), ids=list(SOLVERS))
def test_result_is_a_fresh_array(solver):
    task = to_task(_deterministic())
    first, _ = solver.solve(task)
    first[...] = 7
    second, score = solver.solve(task)
    assert (first == 7).all()
    np.testing.assert_array_equal(second, DETERMINISTIC_RESULT[0])
    assert score == DETERMINISTIC_RESULT[1]
    assert not np.shares_memory(first, second)


@pytest.mark.parametrize("solver", SOLVERS.values(), ids=list(SOLVERS))
def test_inputs_are_copied_at_construction(solver):
    data = _deterministic()
    task = to_task(data)
    data.c[...] = 0
    data.b_ij[...] = 10**6
    data.omega[...] = 1.0
    assignment, score = solver.solve(task)
    np.testing.assert_array_equal(assignment, DETERMINISTIC_RESULT[0])
    assert score == DETERMINISTIC_RESULT[1]
