"""Parallel heuristic solvers for budgeted agent-job selection.

Pick distinct (agent, job) pairs whose summed resource use ``b_ij`` stays
within the budget ``b_total``, maximising the sum of ``c * (1 - omega)`` over
the chosen pairs. Internal failures of the native code raise
``native_runtime.InternalError``, which derives from ``BaseException`` and is
not exported.
"""

from typing import Final, Literal, SupportsFloat, SupportsIndex, final

import numpy as np
import numpy.typing as npt

__all__: Final = ["Task", "AntColonyAssignmentSolver", "ProbabilisticAssignmentSolver"]

@final
class Task:
    """One problem instance: ``m`` agents, ``n`` jobs and a budget.

    ``c`` (costs) and ``b_ij`` (resource use) are 2-D int64 arrays and
    ``omega`` (discounts, each in [0, 1] or NaN) a 2-D float64 array, all of
    shape ``(m, n)``; ``b_total`` must be positive. The arrays are copied.

    Raises ValueError when a shape, a discount or the budget is wrong,
    TypeError when an argument has the wrong type, and OverflowError when an
    integer is out of range (``m``, ``n`` in [0, 2**64), ``b_total`` int64).
    """

    def __new__(
        cls,
        m: SupportsIndex,
        n: SupportsIndex,
        c: npt.NDArray[np.int64],
        b_ij: npt.NDArray[np.int64],
        b_total: SupportsIndex,
        omega: npt.NDArray[np.float64],
    ) -> Task: ...
    def validate(self) -> Literal[True]:
        """Check the instance again; returns True or raises ValueError."""

@final
class AntColonyAssignmentSolver:
    """Ant colony search: ``kmax`` iterations of ``num_ants`` ants each.

    Each ant grows a feasible selection, drawing pairs with probability
    proportional to ``pheromone**alpha * heuristic**beta``, where the
    heuristic is ``c * (1 - omega) / b_ij``; after each iteration pheromone
    evaporates by the factor ``1 - rho`` and every ant deposits in proportion
    to its score. Ants run in parallel on the worker pool.
    """

    def __new__(
        cls,
        num_ants: SupportsIndex = 20,
        kmax: SupportsIndex = 100,
        alpha: SupportsFloat = 1.0,
        beta: SupportsFloat = 2.0,
        rho: SupportsFloat = 0.1,
        initial_pheromone: SupportsFloat = 1.0,
    ) -> AntColonyAssignmentSolver: ...
    def solve(self, task: Task) -> tuple[npt.NDArray[np.int64], float]:
        """Best selection found and its score.

        Returns an int64 array of shape ``(m, n)`` holding 1 for every chosen
        pair and 0 elsewhere, and the score ``sum(c * (1 - omega))`` over the
        chosen pairs. Results vary from call to call.
        """

@final
class ProbabilisticAssignmentSolver:
    """Random sampling: ``kmax`` independent selections, the best one kept.

    Each sample grows a feasible selection, drawing pairs with probability
    proportional to the heuristic ``c * (1 - omega) / b_ij``. Samples are
    drawn in parallel on the worker pool.
    """

    def __new__(cls, kmax: SupportsIndex = 100) -> ProbabilisticAssignmentSolver: ...
    def solve(self, task: Task) -> tuple[npt.NDArray[np.int64], float]:
        """Best selection found and its score.

        Returns an int64 array of shape ``(m, n)`` holding 1 for every chosen
        pair and 0 elsewhere, and the score ``sum(c * (1 - omega))`` over the
        chosen pairs. Results vary from call to call.
        """
