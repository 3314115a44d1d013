"""AntColonyAssignmentSolver.solve: edge cases, internal failure on an
infinite total weight, the distribution of results, quality. What both
solvers do alike is tested in test_solving.py."""

from __future__ import annotations

import collections

import numpy as np
import pytest

import reference
from corvane import AntColonyAssignmentSolver
from reference import task_data
from support import check_solution, to_task

NAN = float("nan")

# Every pair fits at once (5 of 5), so with ordinary parameters every ant
# takes all four and the result is certain.
ALL_FIT = task_data([[3, 5], [2, 4]], [[1, 2], [1, 1]], 5, [[0.0, 0.5], [0.25, 0.0]])
ALL_FIT_RESULT = ([[1, 1], [1, 1]], 11.0)
NOTHING = ([[0, 0], [0, 0]], 0.0)

ZERO_RESOURCE = task_data([[1, 2, 3]], [[0, 0, 0]], 1)
ONE_NAN = task_data([[4, 6]], [[1, 1]], 2, [[NAN, 0.5]])
ALL_NAN = task_data([[4, 6]], [[1, 1]], 2, [[NAN, NAN]])


def _solve(data, **parameters):
    return AntColonyAssignmentSolver(**parameters).solve(to_task(data))


# ---------------------------------------------------------------------------
# Edge cases, each with a single possible result


@pytest.mark.parametrize(
    ("parameters", "data", "expected"),
    [
        ({}, ALL_FIT, ALL_FIT_RESULT),
        ({"kmax": 0}, ALL_FIT, NOTHING),
        ({"num_ants": 0}, ALL_FIT, NOTHING),
        ({}, task_data(np.zeros((2, 2)), ALL_FIT.b_ij, 5, ALL_FIT.omega), NOTHING),
        ({"initial_pheromone": 0.0}, ALL_FIT, NOTHING),
        ({"initial_pheromone": 0.0, "alpha": 0.0}, ALL_FIT, ALL_FIT_RESULT),
        ({"rho": -5.0, "kmax": 3}, ALL_FIT, ALL_FIT_RESULT),
        ({"rho": 2.0}, ALL_FIT, ALL_FIT_RESULT),
        # One ant: the pheromone turns negative after the first iteration.
        ({"rho": 2.0, "num_ants": 1}, ALL_FIT, ALL_FIT_RESULT),
        ({"rho": 2.0, "num_ants": 1, "alpha": 2.0}, ALL_FIT, ALL_FIT_RESULT),
        ({"rho": 1.0}, ALL_FIT, ALL_FIT_RESULT),
        ({}, ZERO_RESOURCE, ([[0, 0, 0]], 0.0)),
        ({"alpha": 0.0, "beta": 0.0}, ZERO_RESOURCE, ([[1, 1, 1]], 6.0)),
        ({}, ONE_NAN, ([[0, 1]], 3.0)),
        # Every ant takes both pairs; a NaN score never beats the best, not
        # even the empty start.
        ({"beta": 0.0, "kmax": 1}, ONE_NAN, ([[0, 0]], 0.0)),
        ({"beta": 0.0}, ALL_NAN, ([[0, 0]], 0.0)),
        # No positive cost: the deposit scale is +0.0 even though the mean
        # resource is negative, so the negative score deposits -inf and the
        # pair is never taken again; it never beats the empty start.
        ({}, task_data([[-1]], [[-1]], 1), ([[0]], 0.0)),
    ],
    ids=[
        "ordinary",
        "no-iterations",
        "no-ants",
        "zero-costs",
        "zero-pheromone",
        "zero-pheromone-alpha-zero",
        "rho-negative",
        "rho-above-one",
        "rho-above-one-one-ant",
        "rho-above-one-one-ant-even-alpha",
        "full-evaporation",
        "zero-resource-never-chosen",
        "zero-resource-chosen-without-exponents",
        "nan-discount-never-chosen",
        "nan-discount-chosen-with-beta-zero",
        "all-nan-discounts-with-beta-zero",
        "no-positive-cost-negative-resources",
    ],
)
def test_single_possible_result(parameters, data, expected):
    result = _solve(data, **{"num_ants": 4, "kmax": 10, **parameters})
    assignment = check_solution(data, result)
    np.testing.assert_array_equal(assignment, np.asarray(expected[0], dtype=np.int64))
    assert result[1] == expected[1]


# ---------------------------------------------------------------------------
# An infinite total weight is an internal failure


FAILURES = {
    # pow(1e300, 2) is +inf: one infinite weight.
    "infinite-weight": (
        {"initial_pheromone": 1e300, "alpha": 2.0},
        "c=[[1]], b_ij=[[1]], b_total=1",
        # The infinite weight is on a pair that never fits: no candidate.
        ("c=[[1]], b_ij=[[2]], b_total=1", [[0]], 0.0),
    ),
    # pow(1e154, 2) is 1e308, finite, but two of them sum to +inf.
    "overflowing-sum": (
        {"initial_pheromone": 1e154, "alpha": 2.0, "beta": 1.0},
        "c=[[1, 1]], b_ij=[[1, 1]], b_total=2",
        ("c=[[1]], b_ij=[[1]], b_total=1", [[1]], 1.0),
    ),
}


@pytest.mark.parametrize(("parameters", "failing", "working"), FAILURES.values(), ids=list(FAILURES))
def test_infinite_total_weight_fails_internally(run_python, parameters, failing, working):
    working_task, working_assignment, working_score = working
    result = run_python(f"""
        import numpy as np
        import corvane

        def task(c, b_ij, b_total):
            c = np.array(c, dtype=np.int64)
            return corvane.Task(*c.shape, c, np.array(b_ij, dtype=np.int64), b_total, np.zeros(c.shape))

        solver = corvane.AntColonyAssignmentSolver(num_ants=4, kmax=2, **{parameters!r})
        caught = []
        for _ in range(2):
            try:
                solver.solve(task({failing}))
            except Exception:
                raise SystemExit("caught by 'except Exception'")
            except BaseException as error:
                caught.append(error)
            else:
                raise SystemExit("no failure")

        error_type = type(caught[0])
        assert type(caught[1]) is error_type
        assert issubclass(error_type, BaseException) and not issubclass(error_type, Exception)
        assert error_type.__name__ == error_type.__qualname__ == "InternalError", error_type.__qualname__
        assert error_type.__module__ == "native_runtime", error_type.__module__
        assert not hasattr(corvane, "InternalError")

        # The same solver, and the pool under every solver, still work.
        assignment, score = solver.solve(task({working_task}))
        assert assignment.tolist() == {working_assignment!r} and score == {working_score!r}, (assignment, score)
        assignment, score = corvane.AntColonyAssignmentSolver(kmax=5).solve(task([[2, 3]], [[1, 1]], 2))
        assert assignment.tolist() == [[1, 1]] and score == 5.0, (assignment, score)
        assignment, score = corvane.ProbabilisticAssignmentSolver(kmax=5).solve(task([[2, 3]], [[1, 1]], 2))
        assert assignment.tolist() == [[1, 1]] and score == 5.0, (assignment, score)
    """)
    lines = result.stderr.splitlines()
    # Every ant that met the infinite total wrote one line; nothing else did.
    assert lines and all(line.startswith("corvane: internal failure") for line in lines), result.stderr


# ---------------------------------------------------------------------------
# The distribution of results


# Every pair uses the whole budget, so one ant takes exactly one pair. (1, 1)
# has a negative heuristic: under an even beta its weight is positive and
# taking it shows as the empty result; under a fractional beta it is NaN.
ONE_PAIR = task_data(
    c=[[3, 6, 9], [4, -3, 5]],
    b_ij=[[3, 3, 3], [3, 3, 3]],
    b_total=3,
    omega=[[0.0, 0.5, 0.25], [0.0, 0.0, 0.2]],
)

# A negative-resource pair every ant takes at some point, equal heuristics
# and resource uses, and a negative heuristic at (1, 2) that only an even
# beta lets in.
SEVERAL_PAIRS = task_data(
    c=[[6, 8, 5], [-2, 5, -3]],
    b_ij=[[1, 2, 2], [-2, 2, 1]],
    b_total=4,
    omega=[[0.25, 0.25, 0.0], [0.25, 0.0, 0.0]],
)


@pytest.mark.parametrize(
    ("data", "num_ants", "kmax", "alpha", "beta", "rho", "initial_pheromone"),
    [
        (ONE_PAIR, 1, 1, 1.0, 2.0, 0.1, 1.0),
        (ONE_PAIR, 1, 1, 3.0, 1.5, 0.1, 0.5),
        (ONE_PAIR, 1, 1, 2.0, 0.5, 0.1, 3.0),
        (SEVERAL_PAIRS, 1, 1, 1.0, 2.0, 0.1, 1.0),
        (SEVERAL_PAIRS, 1, 1, 3.0, 1.5, 0.1, 0.5),
        # The second ant's weights show the evaporation and the deposit.
        (ONE_PAIR, 1, 2, 1.0, 2.0, 0.5, 0.1),
        # A negative score leaves negative pheromone, which an even alpha admits.
        (ONE_PAIR, 1, 2, 2.0, 2.0, 0.5, 0.1),
        # Only the first ant's pair keeps any pheromone.
        (ONE_PAIR, 1, 2, 1.0, 2.0, 1.0, 1.0),
        (ONE_PAIR, 2, 2, 1.0, 2.0, 0.5, 0.1),
        (SEVERAL_PAIRS, 1, 2, 1.0, 2.0, 0.3, 0.05),
    ],
    ids=[
        "first-choice-even-beta",
        "first-choice-fractional-beta",
        "first-choice-root-beta",
        "construction-even-beta",
        "construction-fractional-beta",
        "two-iterations",
        "two-iterations-even-alpha",
        "two-iterations-full-evaporation",
        "two-ants-two-iterations",
        "construction-two-iterations",
    ],
)
def test_result_distribution(
    assert_fits_distribution, data, num_ants, kmax, alpha, beta, rho, initial_pheromone
):
    parameters = dict(
        num_ants=num_ants, kmax=kmax, alpha=alpha, beta=beta, rho=rho, initial_pheromone=initial_pheromone
    )
    probabilities = reference.ant_colony_distribution(data, **parameters)
    solver = AntColonyAssignmentSolver(**parameters)
    task = to_task(data)
    # The least likely outcome over these cases has probability 0.0102: 61 expected.
    counts = collections.Counter(reference.selection(solver.solve(task)[0]) for _ in range(6000))
    assert_fits_distribution(counts, probabilities)


# ---------------------------------------------------------------------------
# Quality


def _quality_tasks():
    rng = np.random.default_rng(7)
    c = rng.integers(1, 30, (3, 4))
    b_ij = rng.integers(1, 10, (3, 4))
    random_3x4 = task_data(c, b_ij, int(b_ij.sum() // 3), rng.uniform(0.0, 0.5, (3, 4)))
    rng = np.random.default_rng(11)
    c = rng.integers(5, 50, (2, 6))
    b_ij = rng.integers(3, 15, (2, 6))
    random_2x6 = task_data(c, b_ij, int(b_ij.sum() // 2), rng.uniform(0.0, 0.3, (2, 6)))
    with_negatives = task_data(
        [[-2, 14, 9, 7], [8, 12, 5, -1], [6, 3, 10, 4]],
        [[-3, 7, 5, 4], [4, 6, 3, -1], [3, 2, 5, 2]],
        14,
        [[0.0, 0.1, 0.2, 0.0], [0.5, 0.0, 0.25, 0.0], [0.0, 0.3, 0.1, 0.6]],
    )
    return {"random-3x4": random_3x4, "random-2x6": random_2x6, "with-negatives": with_negatives}


QUALITY_TASKS = _quality_tasks()


@pytest.mark.parametrize("data", QUALITY_TASKS.values(), ids=list(QUALITY_TASKS))
def test_default_solver_finds_the_optimum(data):
    # Over 20,000 runs per task the default solver missed the optimum at
    # rates of 0.0004, 0.0026 and 0. At a miss rate of 0.02, over seven times
    # the worst, more than 8 misses in 30 runs has probability 5.0e-9 per task.
    optimum = reference.optimum(data)
    solver = AntColonyAssignmentSolver()
    task = to_task(data)
    hits = 0
    for _ in range(30):
        result = solver.solve(task)
        check_solution(data, result)
        assert result[1] <= optimum * (1 + 1e-9)
        hits += result[1] >= optimum * (1 - 1e-9)
    assert hits >= 22

