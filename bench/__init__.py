"""corvane's benchmark suite: one module per figure, run by bench/run.py.

Each figure module has ``measure(quick: bool) -> report.Section``; see
bench/README.md for the convention.
"""
