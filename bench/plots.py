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


def save(fig: Any, name: str, legend_below: float = 0.0) -> Path:
    """Writes the figure as bench/NAME, leaving `legend_below` of its height free at the bottom."""
    fig.tight_layout(rect=(0, legend_below, 1, 1))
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
        right.semilogx(ks, [r["ratio"] for r in rs], "o-", color=line.get_color(),
                       label=describe(solver, params))
        right.axhline(wanted, color=line.get_color(), linestyle=":", linewidth=1)
    left.set(xlabel="K = m·n", ylabel="time of one solve (s)", title="Literal against fast construction")
    right.set(xlabel="K = m·n", ylabel="literal / fast", title="Speed-up (dotted: target)")
    right.set_yscale("log")
    for ax in (left, right):
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=7, loc="best")
    return save(fig, "construction.png")


def growth(results: list[dict], params_by_solver: tuple, spans: list[tuple[int, int]]) -> Path:
    """CPU and wall time per construction against K, log-log, with a line ∝ K; over each span
    (K from, K to), how many times the probabilistic solver's wall time per construction grew."""
    fig, ax = pyplot().subplots(figsize=(6.5, 4.5))
    ks = np.array([r["K"] for r in results], dtype=float)
    colours = {}
    for solver, params in params_by_solver:
        line = ax.loglog(ks, [r[solver]["cpu_per_construction_s"] for r in results], "o-",
                         label=f"{describe(solver, params)}, CPU")[0]
        colours[solver] = line.get_color()
        ax.loglog(ks, [r[solver]["per_construction_s"] for r in results], "x--", color=line.get_color(),
                  alpha=0.6, label=f"{describe(solver, params)}, wall")
    anchor = next((r for r in results if r["K"] >= 1000), results[0])
    ref = anchor[PROBABILISTIC]["cpu_per_construction_s"] / anchor["K"]
    ax.loglog(ks, ref * ks, ":", color="grey", label="∝ K")
    wall = {r["K"]: r[PROBABILISTIC]["per_construction_s"] for r in results}
    for k_from, k_to in spans:
        middle = ((k_from * k_to) ** 0.5, (wall[k_from] * wall[k_to]) ** 0.5)
        ax.annotate(f"wall {wall[k_to] / wall[k_from]:.1f}×", middle, textcoords="offset points", xytext=(4, -14),
                    fontsize=8, color=colours[PROBABILISTIC])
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


def peers(results: list[dict], labels: list[str]) -> Path:
    """Share of the reference against time, one panel per size, one point per instance and method."""
    sizes = sorted({r["pairs"] for r in results})
    fig, axes = pyplot().subplots(1, len(sizes), figsize=(4.8 * len(sizes), 4.6), sharey=True, squeeze=False)
    colours = pyplot().rcParams["axes.prop_cycle"].by_key()["color"]
    for ax, pairs in zip(axes[0], sizes):
        rows = [r for r in results if r["pairs"] == pairs]
        for colour, label in zip(colours, labels):
            runs = [r["methods"][label] for r in rows if label in r["methods"]]
            if runs:
                ax.scatter([x["seconds"] for x in runs], [100 * x["share"] for x in runs], s=16, alpha=0.7,
                           color=colour, label=label)
        ax.scatter([r["reference"].seconds for r in rows], [100.0] * len(rows), s=16, marker="x",
                   color="black", label="OR-Tools (reference)")
        ax.set_xscale("log")
        ax.set(xlabel="time of one solve (s)", title=f"{pairs:,} pairs")
        ax.grid(True, which="both", alpha=0.3)
    axes[0][0].set_ylabel("score, % of the reference")
    handles, names = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=4, fontsize=8, frameon=False)
    return save(fig, "peers.png", legend_below=0.12)


def tuning(results: list[dict], cfg: dict) -> Path:
    """Per instance: share of the reference against time, a line over kmax for each ant colony setting."""
    columns = min(4, len(results))
    rows_count = -(-len(results) // columns)
    fig, axes = pyplot().subplots(rows_count, columns, figsize=(3.8 * columns, 3.0 * rows_count + 0.8),
                                  squeeze=False)
    lines = [(f"β {beta:g}", lambda p, b=beta: p["beta"] == b and p["num_ants"] == 20, "-")
             for beta in cfg["betas"]]
    lines += [(f"{ants} ants, β {cfg['ants_beta']:g}",
               lambda p, a=ants: p["beta"] == cfg["ants_beta"] and p["num_ants"] == a, ":")
              for ants in cfg["ants"]]
    for ax, r in zip(axes.flat, results):
        for name, chosen, style in lines:
            points = sorted((p for p in r["points"] if p["solver"] != PROBABILISTIC and chosen(p)),
                            key=lambda p: p["kmax"])
            ax.plot([p["seconds"] for p in points], [100 * p["share"] for p in points], style, marker="o",
                    markersize=3, label=name)
        prob = sorted((p for p in r["points"] if p["solver"] == PROBABILISTIC), key=lambda p: p["kmax"])
        ax.plot([p["seconds"] for p in prob], [100 * p["share"] for p in prob], "--", color="grey",
                marker="s", markersize=3, label="Probabilistic over kmax")
        ax.plot([r["greedy_seconds"]], [100 * r["greedy"]], "*", color="black", markersize=9, label="greedy")
        ax.set_xscale("log")
        shares = [100 * p["share"] for p in r["points"]] + [100 * r["greedy"]]
        ax.set_ylim(max(min(shares), max(shares) - 12) - 0.3, max(shares) + 0.3)
        ax.set_title(r["name"], fontsize=8)
        ax.tick_params(labelsize=7)
        ax.grid(True, which="both", alpha=0.3)
    for ax in axes.flat[len(results):]:
        ax.set_visible(False)
    for ax in axes[:, 0]:
        ax.set_ylabel("% of the reference", fontsize=8)
    for ax in axes[-1, :]:
        ax.set_xlabel("time of one solve (s)", fontsize=8)
    handles, names = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, names, loc="lower center", ncol=5, fontsize=8, frameon=False)
    return save(fig, "tuning.png", legend_below=0.8 / (3.0 * rows_count + 0.8))
