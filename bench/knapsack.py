"""The problem seen as a plain 0-1 knapsack: its LP bound, the greedy baseline, OR-Tools' exact solver.

Items are the m·n pairs, each worth c·(1 − omega) and weighing b_ij; the
capacity is b_total.
"""

from __future__ import annotations

import time
from dataclasses import dataclass

import numpy as np
from ortools.algorithms.python import knapsack_solver

from bench.instances import Instance


def items(instance: Instance) -> tuple[np.ndarray, np.ndarray]:
    """(values, weights) of the pairs, flattened."""
    return (instance.c * (1.0 - instance.omega)).ravel(), instance.b_ij.ravel()


def checked_score(instance: Instance, assignment: np.ndarray, score: float) -> float:
    """A solver's score, once its selection is checked to fit the budget and to be worth that score."""
    chosen = assignment == 1
    worth = float((instance.c * (1.0 - instance.omega))[chosen].sum())
    over_budget = int(instance.b_ij[chosen].sum()) > instance.b_total
    if over_budget or abs(worth - score) > 1e-9 * max(1.0, abs(worth)):
        raise RuntimeError(f"a selection for {instance.name} is over budget or not worth its score {score}")
    return float(score)


def lp_bound(values: np.ndarray, weights: np.ndarray, capacity: int) -> float:
    """Dantzig's bound: the best value when the one item that no longer fits may be taken in part."""
    order = np.argsort(-values / weights, kind="stable")
    filled = np.cumsum(weights[order])
    whole = int(np.searchsorted(filled, capacity, side="right"))  # items that fit entirely, in ratio order
    bound = float(values[order[:whole]].sum())
    if whole < order.size:
        room = capacity - (filled[whole - 1] if whole else 0)
        bound += float(values[order[whole]]) * room / float(weights[order[whole]])
    return bound


def greedy(values: np.ndarray, weights: np.ndarray, capacity: int) -> float:
    """Items in order of value per weight, each taken if it still fits; or the best single item if
    that is worth more."""
    candidates = np.argsort(-values / weights, kind="stable")
    room, total = capacity, 0.0
    while (candidates := candidates[weights[candidates] <= room]).size:
        # All of a prefix fits at once; the first item past it no longer fits, nor will it later.
        taken = int(np.searchsorted(np.cumsum(weights[candidates]), room, side="right"))
        room -= int(weights[candidates[:taken]].sum())
        total += float(values[candidates[:taken]].sum())
        candidates = candidates[taken:]
    fitting = values[weights <= capacity]
    return max(total, float(fitting.max()) if fitting.size else 0.0)


@dataclass
class Reference:
    value: float
    seconds: float
    proven: bool  # OR-Tools proved the value optimal within its time limit


def ortools_optimum(instance: Instance, time_limit: float) -> Reference:
    """OR-Tools' branch-and-bound knapsack solver on integer values (omega must be 0); its selection
    is checked to fit and to be worth what it reports."""
    if np.any(instance.omega != 0):
        raise ValueError("OR-Tools' knapsack solver takes integer values: omega must be 0")
    values, weights = instance.c.ravel(), instance.b_ij.ravel()
    solver = knapsack_solver.KnapsackSolver(
        knapsack_solver.SolverType.KNAPSACK_MULTIDIMENSION_BRANCH_AND_BOUND_SOLVER, "reference")
    solver.set_time_limit(time_limit)
    start = time.perf_counter()
    solver.init(values.tolist(), [weights.tolist()], [instance.b_total])
    value = solver.solve()
    seconds = time.perf_counter() - start
    chosen = np.array([solver.best_solution_contains(j) for j in range(values.size)], dtype=bool)
    if int(weights[chosen].sum()) > instance.b_total or int(values[chosen].sum()) != value:
        raise RuntimeError(f"OR-Tools' selection for {instance.name} does not fit or is not worth {value}")
    return Reference(float(value), seconds, solver.is_solution_optimal())
