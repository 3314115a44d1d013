"""inspyred's ant colony system (pure Python) on a knapsack, for the peers figure.

The problem follows inspyred's own Knapsack benchmark: an ant takes, while
any item fits, the feasible item of greatest desirability (pheromone + value)
with probability `bias` and otherwise one drawn in proportion to desirability;
a candidate is worth the sum of its values. Two things differ, neither in what
is drawn: items are told apart by index (the benchmark compares them by
weight, so two items of equal weight exclude each other), and the draw walks
the feasible items once instead of sorting them at every step.
"""

from __future__ import annotations

import random

import inspyred
import numpy as np


class KnapsackByIndex:
    def __init__(self, values: np.ndarray, weights: np.ndarray, capacity: int, bias: float = 0.5) -> None:
        self.weights = [int(w) for w in weights]
        self.capacity = capacity
        self.bias = bias
        self.components = [inspyred.swarm.TrailComponent(j, value=float(v)) for j, v in enumerate(values)]
        self.bounder = inspyred.ec.DiscreteBounder([0, 1])
        self.maximize = True

    def constructor(self, random: random.Random, args: dict) -> list:  # inspyred passes these by name
        candidate, room = [], self.capacity
        feasible = [c for c in self.components if self.weights[c.element] <= room]
        while feasible:
            desirability = [c.fitness for c in feasible]
            if random.random() <= self.bias:
                chosen = feasible[desirability.index(max(desirability))]
            elif max(desirability) == min(desirability):  # as before the first update, when all are 0
                chosen = random.choice(feasible)
            else:
                chosen = random.choices(feasible, weights=desirability)[0]
            candidate.append(chosen)
            room -= self.weights[chosen.element]
            feasible = [c for c in feasible if c is not chosen and self.weights[c.element] <= room]
        return candidate

    def evaluator(self, candidates: list, args: dict) -> list[float]:
        return [sum(c.value for c in candidate) for candidate in candidates]


def solve(values: np.ndarray, weights: np.ndarray, capacity: int, ants: int, generations: int,
          seed: int) -> float:
    """The best value of one ACS run: `ants` candidates at the start and in each of `generations`."""
    problem = KnapsackByIndex(values, weights, capacity)
    colony = inspyred.swarm.ACS(random.Random(seed), problem.components)
    colony.terminator = inspyred.ec.terminators.generation_termination
    colony.evolve(generator=problem.constructor, evaluator=problem.evaluator, bounder=problem.bounder,
                  maximize=problem.maximize, pop_size=ants, max_generations=generations)
    best = max(colony.archive)
    chosen = [c.element for c in best.candidate]
    if len(set(chosen)) != len(chosen) or sum(problem.weights[j] for j in chosen) > capacity:
        raise RuntimeError("inspyred's best candidate repeats an item or does not fit")
    return float(best.fitness)
