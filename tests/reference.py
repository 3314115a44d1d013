"""Plain, obviously correct versions of what the solvers compute, for checking them."""

from __future__ import annotations

import itertools
from collections import defaultdict
from dataclasses import dataclass

import numpy as np

INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1


@dataclass
class TaskData:
    c: np.ndarray
    b_ij: np.ndarray
    b_total: int
    omega: np.ndarray

    @property
    def shape(self) -> tuple[int, int]:
        return self.c.shape

    def cells(self) -> list[tuple[int, int]]:
        m, n = self.shape
        return [(i, j) for i in range(m) for j in range(n)]


def heuristic(task: TaskData) -> np.ndarray:
    h = np.zeros(task.shape)
    for i, j in task.cells():
        b = int(task.b_ij[i, j])
        if b != 0:
            h[i, j] = ((1.0 - float(task.omega[i, j])) * float(task.c[i, j])) / float(b)
    return h


def fits(used: int, resource: int, b_total: int) -> bool:
    total = used + resource
    return INT64_MIN <= total <= INT64_MAX and total <= b_total


def score(task: TaskData, assignment: np.ndarray) -> float:
    total = 0.0
    for i, j in task.cells():
        if assignment[i, j] == 1:
            total += float(task.c[i, j]) * (1.0 - float(task.omega[i, j]))
    return total


def used_resource(task: TaskData, assignment: np.ndarray) -> int:
    return sum(int(task.b_ij[i, j]) for i, j in task.cells() if assignment[i, j] == 1)


def candidates(task: TaskData, weights: np.ndarray, chosen: frozenset, used: int) -> list:
    return [
        (cell, float(weights[cell]))
        for cell in task.cells()
        if cell not in chosen and fits(used, int(task.b_ij[cell]), task.b_total) and weights[cell] > 0.0
    ]


def selection_distribution(task: TaskData, weights: np.ndarray) -> dict[frozenset, float]:
    """Exact probability of every final selection of one construction."""
    final: dict[frozenset, float] = defaultdict(float)

    def grow(chosen: frozenset, used: int, probability: float) -> None:
        options = candidates(task, weights, chosen, used)
        if not options:
            final[chosen] += probability
            return
        total = sum(w for _, w in options)
        for cell, w in options:
            grow(chosen | {cell}, used + int(task.b_ij[cell]), probability * w / total)

    grow(frozenset(), 0, 1.0)
    return dict(final)


def is_maximal(task: TaskData, weights: np.ndarray, assignment: np.ndarray) -> bool:
    chosen = frozenset(cell for cell in task.cells() if assignment[cell] == 1)
    return not candidates(task, weights, chosen, used_resource(task, assignment))


def optimum(task: TaskData) -> float:
    """Best score over every feasible subset of pairs (tiny tasks only)."""
    cells = task.cells()
    best = 0.0
    for mask in itertools.product((0, 1), repeat=len(cells)):
        used = sum(int(task.b_ij[cell]) for cell, bit in zip(cells, mask) if bit)
        if used <= task.b_total:
            value = sum(float(task.c[cell]) * (1.0 - float(task.omega[cell])) for cell, bit in zip(cells, mask) if bit)
            best = max(best, value)
    return best
