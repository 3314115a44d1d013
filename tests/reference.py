"""Plain, obviously correct versions of what the solvers compute, for checking them."""

from __future__ import annotations

import itertools
import math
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


def task_data(c, b_ij, b_total: int, omega=None) -> TaskData:
    """A TaskData from nested lists or arrays; omega defaults to no discount."""
    c = np.asarray(c, dtype=np.int64)
    b_ij = np.asarray(b_ij, dtype=np.int64)
    omega = np.zeros(c.shape) if omega is None else np.asarray(omega, dtype=np.float64)
    return TaskData(c, b_ij, b_total, omega)


def selection(assignment: np.ndarray) -> frozenset:
    """The chosen cells of a 0/1 assignment."""
    return frozenset(zip(*(axis.tolist() for axis in np.nonzero(assignment == 1))))


def assignment_of(task: TaskData, chosen) -> np.ndarray:
    """The 0/1 int64 matrix that chooses exactly the given cells."""
    assignment = np.zeros(task.shape, dtype=np.int64)
    for cell in chosen:
        assignment[cell] = 1
    return assignment


def ant_weights(task: TaskData, pheromone: float, alpha: float, beta: float) -> np.ndarray:
    """pow(tau, alpha) * pow(eta, beta) with the same pheromone on every cell.

    Exactly as C's pow: a negative heuristic gives a positive weight under an
    even exponent and NaN under a fractional one; 0 ** 0 and NaN ** 0 are 1.
    """
    with np.errstate(all="ignore"):
        return np.power(pheromone, alpha) * np.power(heuristic(task), beta)


def chi2_survival(x: float, df: int) -> float:
    """P(X >= x) for X chi-square distributed with integer df >= 1.

    The closed forms of the regularised upper incomplete gamma function at
    half-integer shape: a Poisson tail for even df, plus an erfc term for odd.
    """
    half = x / 2.0
    if df % 2 == 0:
        term, total = 1.0, 1.0
        for i in range(1, df // 2):
            term *= half / i
            total += term
        return math.exp(-half) * total
    total = math.erfc(math.sqrt(half))
    term = math.sqrt(half) / math.gamma(1.5)
    for i in range(df // 2):
        total += math.exp(-half) * term
        term *= half / (i + 1.5)
    return total


def chi2_threshold(p: float, df: int) -> float:
    """The x with chi2_survival(x, df) == p, by bisection."""
    low, high = 0.0, 1.0
    while chi2_survival(high, df) > p:
        high *= 2.0
    for _ in range(200):
        middle = (low + high) / 2.0
        if chi2_survival(middle, df) > p:
            low = middle
        else:
            high = middle
    return high


def deposit_scale(task: TaskData) -> float:
    """Q: the budget over the mean resource use per pair, times the largest cost (at least 0)."""
    m, n = task.shape
    mean_resource = float(sum(int(b) for b in task.b_ij.flat)) / (float(m) * float(n))
    scale = (float(task.b_total) / mean_resource) * float(max(0, *(int(c) for c in task.c.flat)))
    return 0.0 if scale == 0.0 else scale  # +0.0, whatever the sign of the mean


def ant_colony_distribution(
    task: TaskData, num_ants: int, kmax: int, alpha: float, beta: float, rho: float, initial_pheromone: float
) -> dict[frozenset, float]:
    """Exact probability of every result of an ant colony solve (tiny tasks,
    few ants and iterations only: every combination of the ants' selections
    in every iteration is followed)."""
    scale = deposit_scale(task)
    final: dict[frozenset, float] = defaultdict(float)

    def score_of(chosen: frozenset) -> float:
        total = 0.0
        for cell in task.cells():
            if cell in chosen:
                total += float(task.c[cell]) * (1.0 - float(task.omega[cell]))
        return total

    def iterate(pheromone: np.ndarray, best: tuple[frozenset, float], iteration: int, probability: float) -> None:
        if iteration == kmax:
            final[best[0]] += probability
            return
        outcomes = list(selection_distribution(task, ant_weights(task, pheromone, alpha, beta)).items())
        for ants in itertools.product(outcomes, repeat=num_ants):
            p = probability
            new_best = best
            new_pheromone = pheromone * (1.0 - rho)
            for chosen, q in ants:
                p *= q
                score = score_of(chosen)
                if score > new_best[1]:
                    new_best = (chosen, score)
            for chosen, _ in ants:
                for cell in chosen:
                    new_pheromone[cell] += score_of(chosen) / scale
            iterate(new_pheromone, new_best, iteration + 1, p)

    iterate(np.full(task.shape, initial_pheromone), (frozenset(), 0.0), 0, 1.0)
    return dict(final)
