"""The pictures: one function per plot, each writing a PNG under bench/ and returning its path."""

from __future__ import annotations

from pathlib import Path
from typing import Any

import numpy as np

from bench.common import BENCH_DIR, CLASS_NAMES, PROBABILISTIC, describe


def pyplot() -> Any:
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def save(fig: Any, name: str) -> Path:
    fig.tight_layout()
    path = BENCH_DIR / name
    fig.savefig(path, dpi=120)
    pyplot().close(fig)
    return path


def construction(results: list[dict], solvers: tuple) -> Path:
    """Literal and fast solve times against K, and their ratio against its target."""
    fig, (left, right) = pyplot().subplots(1, 2, figsize=(11, 4.2))
    for solver, params, wanted in solvers:
        rs = [r for r in results if r["solver"] == solver]
        if not rs:
            continue
        ks = [r["K"] for r in rs]
        line = left.loglog(ks, [r["literal"]["median_s"] for r in rs], "o--",
                           label=f"{describe(solver, params)}, literal")[0]
        left.loglog(ks, [r["fast"]["median_s"] for r in rs], "o-", color=line.get_color(),
                    label=f"{describe(solver, params)}, fast")
        right.semilogx(ks, [r["ratio"] for r in rs], "o-", color=line.get_color(), label=describe(solver, params))
        right.axhline(wanted, color=line.get_color(), linestyle=":", linewidth=1)
    left.set(xlabel="K = m·n", ylabel="time of one solve (s)", title="Literal against fast construction")
    right.set(xlabel="K = m·n", ylabel="literal / fast", title="Speed-up (dotted: target)")
    right.set_yscale("log")
    for ax in (left, right):
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, loc="best")
    return save(fig, "construction.png")


def growth(results: list[dict], params_by_solver: tuple) -> Path:
    """CPU and wall time per construction against K, log-log, with a line ∝ K."""
    fig, ax = pyplot().subplots(figsize=(6.5, 4.5))
    ks = np.array([r["K"] for r in results], dtype=float)
    for solver, params in params_by_solver:
        line = ax.loglog(ks, [r[solver]["cpu_per_construction_s"] for r in results], "o-",
                         label=f"{describe(solver, params)}, CPU")[0]
        ax.loglog(ks, [r[solver]["per_construction_s"] for r in results], "x--", color=line.get_color(),
                  alpha=0.6, label=f"{describe(solver, params)}, wall")
    anchor = next((r for r in results if r["K"] >= 1000), results[0])
    ref = anchor[PROBABILISTIC]["cpu_per_construction_s"] / anchor["K"]
    ax.loglog(ks, ref * ks, ":", color="grey", label="∝ K")
    ax.set(xlabel="K = m·n", ylabel="time per construction (s)", title="Growth with instance size")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=8)
    return save(fig, "scaling.png")


def quality(results: list[dict], solvers: tuple) -> Path:
    """Each default solver's score over the HiGHS optimum, one bar pair per instance."""
    fig, ax = pyplot().subplots(figsize=(max(6.0, 0.6 * len(results) + 2), 4.2))
    x = np.arange(len(results))
    width = 0.38
    for offset, solver in zip((-width / 2, width / 2), solvers):
        ax.bar(x + offset, [r[solver]["fraction"] for r in results], width, label=f"{CLASS_NAMES[solver]}()")
    ax.set_xticks(x, [r["name"] for r in results], rotation=60, ha="right", fontsize=7)
    low = min(min(r[s]["fraction"] for s in solvers) for r in results)
    ax.set_ylim(max(0.0, low - 0.05), 1.005)
    ax.axhline(1.0, color="black", linewidth=0.8)
    ax.set_ylabel("score / optimum")
    ax.set_title("Quality against the HiGHS optimum", pad=24)
    ax.legend(fontsize=8, loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=2, frameon=False)
    return save(fig, "quality.png")
