"""ProbabilisticAssignmentSolver.solve: edge cases, budget arithmetic at the
64-bit limits, the distribution of one sample, and array layouts. What both
solvers do alike is tested in test_solving.py."""

from __future__ import annotations

import collections

import numpy as np
import pytest

import reference
from corvane import ProbabilisticAssignmentSolver, Task
from reference import INT64_MAX, INT64_MIN, task_data
from support import check_solution, read_only, to_task, unaligned

NAN = float("nan")

# Seven possible final selections, each with a positive score: two pairs of
# equal resource use (and two of equal heuristic), a negative pair that every
# sample takes at some point but whose timing decides what else fits, and a
# budget that some orders fill exactly and others leave one unit short.
DISTRIBUTION_TASK = task_data(
    c=[[6, 8, 5], [-1, 5, 8]],
    b_ij=[[1, 2, 2], [-2, 2, 3]],
    b_total=4,
    omega=[[0.25, 0.25, 0.0], [0.25, 0.0, 0.0]],
)


def _solve(data, kmax=1):
    return ProbabilisticAssignmentSolver(kmax=kmax).solve(to_task(data))


# ---------------------------------------------------------------------------
# Edge cases, each with a single possible result


@pytest.mark.parametrize(
    ("kmax", "data", "expected", "expected_score"),
    [
        (0, task_data([[5, 3]], [[1, 1]], 2), [[0, 0]], 0.0),
        (5, task_data([[5]], [[1]], 1, [[0.2]]), [[1]], 4.0),
        (5, task_data([[2, 3]], [[3, 4]], 7), [[1, 1]], 5.0),
        (5, task_data([[100, -100, 3]], [[0, 0, 2]], 5, [[0.0, 0.0, 0.5]]), [[0, 0, 1]], 1.5),
        (5, task_data([[4, 6]], [[1, 1]], 2, [[1.0, 1.0]]), [[0, 0]], 0.0),
        (5, task_data([[4, 6, 8]], [[1, 1, 1]], 3, [[NAN, 0.5, NAN]]), [[0, 1, 0]], 3.0),
        (5, task_data([[4, 6], [1, 2]], [[4, 5], [6, 7]], 3), [[0, 0], [0, 0]], 0.0),
        (5, task_data([[-5, 2]], [[1, 1]], 2), [[0, 1]], 2.0),
        # Every sample scores exactly 0.0 or below 0.0: none beats the empty selection.
        (5, task_data([[-1, 1]], [[-1, 2]], 1), [[0, 0]], 0.0),
        (5, task_data([[-3, 2]], [[-1, 2]], 1), [[0, 0]], 0.0),
    ],
    ids=[
        "no-samples",
        "one-pair",
        "fills-budget-exactly",
        "zero-resource-never-chosen",
        "full-discount",
        "nan-discount-never-chosen",
        "nothing-fits",
        "negative-heuristic-never-chosen",
        "zero-score-not-returned",
        "negative-score-not-returned",
    ],
)
def test_single_possible_result(kmax, data, expected, expected_score):
    result = _solve(data, kmax)
    assignment = check_solution(data, result)
    np.testing.assert_array_equal(assignment, np.asarray(expected, dtype=np.int64))
    assert result[1] == expected_score


def test_best_sample_is_kept():
    # The best selection (17.75) is one sample's outcome with probability
    # 0.158, so 200 samples all miss it with probability 0.842 ** 200 < 1e-14.
    outcomes = reference.selection_distribution(DISTRIBUTION_TASK, reference.heuristic(DISTRIBUTION_TASK))
    scores = {s: reference.score(DISTRIBUTION_TASK, reference.assignment_of(DISTRIBUTION_TASK, s)) for s in outcomes}
    best = max(scores, key=scores.get)
    assert outcomes[best] > 0.15 and sorted(scores.values())[-2] < scores[best]
    for _ in range(5):
        assignment = check_solution(DISTRIBUTION_TASK, _solve(DISTRIBUTION_TASK, kmax=200))
        assert reference.selection(assignment) == best


# ---------------------------------------------------------------------------
# Budget arithmetic at the 64-bit limits


@pytest.mark.parametrize(
    "data",
    [
        # One minimum fits (0 + INT64_MIN); the second would overflow, and a
        # wrapped sum would let it in after the maximum (-1 + INT64_MIN).
        task_data([[-1, -1, 1000]], [[INT64_MIN, INT64_MIN, INT64_MAX]], INT64_MAX),
        # 2^62 + (2^62 - 1) fills the budget INT64_MAX exactly; 2^62 + 2^62 overflows.
        task_data([[1, 2, 3]], [[2**62, 2**62 - 1, 2**62]], INT64_MAX),
        # INT64_MAX + 1 wraps to INT64_MIN, which a careless check lets in.
        task_data([[5, 3, 4]], [[INT64_MAX, 1, INT64_MAX]], INT64_MAX),
        # Two maximums only fit together around the minimum, and never a third.
        task_data([[-1, 1, 1, 1]], [[INT64_MIN, INT64_MAX, INT64_MAX, INT64_MAX]], INT64_MAX),
    ],
    ids=["two-minimums", "sum-reaches-maximum", "maximum-plus-one", "minimum-between-maximums"],
)
def test_budget_at_integer_limits(data):
    outcomes = reference.selection_distribution(data, reference.heuristic(data))
    for _ in range(100):
        assignment = check_solution(data, _solve(data))
        assert reference.selection(assignment) in outcomes


# ---------------------------------------------------------------------------
# The distribution of one sample


def test_sample_distribution(assert_fits_distribution):
    probabilities = reference.selection_distribution(DISTRIBUTION_TASK, reference.heuristic(DISTRIBUTION_TASK))
    for chosen in probabilities:
        assert reference.score(DISTRIBUTION_TASK, reference.assignment_of(DISTRIBUTION_TASK, chosen)) > 0.0
    solver = ProbabilisticAssignmentSolver(kmax=1)
    task = to_task(DISTRIBUTION_TASK)
    # The least likely outcome has probability 0.104: about 420 expected.
    counts = collections.Counter(reference.selection(solver.solve(task)[0]) for _ in range(4000))
    assert_fits_distribution(counts, probabilities)


# ---------------------------------------------------------------------------
# Array layouts


# Each yields an array with the values of the row-major one it is given.
LAYOUTS = {
    "fortran": np.asfortranarray,
    "reversed": lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1],
    "every-other-row": lambda a: np.repeat(a, 2, axis=0)[::2],
    "every-third-column": lambda a: np.repeat(a, 3, axis=1)[:, ::3],
    "read-only": read_only,
    "unaligned": unaligned,
}

# The pairs of positive heuristic other than (2, 1) use 5 at most, the
# budget, in any order, and (2, 1) never fits; so one result is possible.
# Next to them sit cells that a mix-up of rows, columns or matrices would
# bring in: zero resource, negative cost, full discount, NaN.
LAYOUT_TASK = task_data(
    c=[[5, -2, 7, 9], [3, 9, -4, 6], [8, 1, 2, -7]],
    b_ij=[[1, 2, 0, 3], [-1, 2, 1, 2], [2, 9, 3, -2]],
    b_total=5,
    omega=[[0.5, 0.0, 0.0, 1.0], [0.25, NAN, 0.0, 0.0], [0.0, 0.5, 1.0, 0.0]],
)
LAYOUT_RESULT = [[1, 0, 0, 0], [0, 0, 0, 1], [1, 0, 0, 1]]


@pytest.mark.parametrize(
    "layouts",
    [(f, f, f) for f in LAYOUTS.values()] + [(LAYOUTS["fortran"], LAYOUTS["reversed"], LAYOUTS["unaligned"])],
    ids=[*LAYOUTS, "mixed"],
)
def test_array_layouts(layouts):
    data = LAYOUT_TASK
    views = [layout(a) for layout, a in zip(layouts, (data.c, data.b_ij, data.omega))]
    for view, original in zip(views, (data.c, data.b_ij, data.omega)):
        np.testing.assert_array_equal(view, original)
    task = Task(3, 4, views[0], views[1], data.b_total, views[2])
    assignment = check_solution(data, ProbabilisticAssignmentSolver(kmax=2).solve(task))
    np.testing.assert_array_equal(assignment, LAYOUT_RESULT)
