"""Build one instance, solve it with the ant colony solver and check the result.

Run:  python examples/quickstart.py
"""

import numpy as np

import corvane


def main() -> None:
    m, n = 30, 40  # agents, jobs
    rng = np.random.default_rng(0)
    c = rng.integers(10, 100, size=(m, n), dtype=np.int64)  # cost (value) of each pair
    b_ij = rng.integers(1, 20, size=(m, n), dtype=np.int64)  # resource each pair uses
    omega = rng.uniform(0.0, 0.5, size=(m, n))  # discount of each pair, in [0, 1]
    b_total = int(b_ij.sum() // 10)  # budget: about a tenth of all pairs fit

    task = corvane.Task(m, n, c, b_ij, b_total, omega)
    assignment, score = corvane.AntColonyAssignmentSolver().solve(task)

    chosen = assignment == 1
    used = int(b_ij[chosen].sum())
    recomputed = float((c * (1.0 - omega))[chosen].sum())
    print(f"chosen {int(chosen.sum())} of {m * n} pairs")
    print(f"resource used {used} of {b_total}")
    print(f"score {score:.2f}")
    assert used <= b_total, "the selection must fit the budget"
    assert np.isclose(score, recomputed), "the score is the sum of c * (1 - omega) over the chosen pairs"


if __name__ == "__main__":
    main()
