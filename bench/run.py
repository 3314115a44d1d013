"""Runs the corvane benchmark suite and writes bench/results.md and bench/*.png.

    python bench/run.py [--quick] [--only FIGURE ...]

Run it with the interpreter that has corvane installed (and the packages of
bench/requirements.txt). Each figure is a module of this directory with
`measure(quick) -> Section`; bench/README.md describes them.
"""

from __future__ import annotations

import argparse
import importlib
import importlib.util
import sys
import time
from pathlib import Path
from types import ModuleType

PROJECT_ROOT = Path(__file__).resolve().parent.parent
# The package is imported as `bench` from the project root, never from this
# directory, whose module names (memory, report, ...) could shadow others.
sys.path[0] = str(PROJECT_ROOT)

from bench import child, driver, platform_info, report  # noqa: E402
from bench.common import BENCH_DIR, log  # noqa: E402

# Report order. A figure whose module is not there (yet) is left out.
FIGURES = ("construction", "default_ant", "growth", "workers", "memory", "scale_out", "quality", "peers",
           "tuning", "at_scale")


def available_figures() -> list[str]:
    return [name for name in FIGURES if (BENCH_DIR / f"{name}.py").exists()]


def load_figures(names: list[str]) -> list[ModuleType]:
    """The figures' modules; each imports at its top the packages it needs beyond corvane and matplotlib."""
    try:
        missing = [name for name in ("corvane", "matplotlib") if importlib.util.find_spec(name) is None]
        if missing:
            raise ImportError(name=missing[0])
        return [importlib.import_module(f"bench.{name}") for name in names]
    except ImportError as error:
        raise SystemExit(f"{error.name} is missing: run with the interpreter that has corvane installed "
                         "and `pip install -r bench/requirements.txt`") from error


def main() -> int:
    figures = available_figures()
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--quick", action="store_true", help="fewer sizes and repeats, for a first look")
    parser.add_argument("--only", nargs="+", choices=figures, metavar="FIGURE",
                        help="measure only these figures (" + ", ".join(figures) + "); the report keeps "
                             "the other sections as they were")
    parser.add_argument("--skip-build", action="store_true", help="use the driver the bench preset built before")
    parser.add_argument("--driver", type=Path, help="path of a corvane_bench to use instead of building one")
    parser.add_argument("--output", type=Path, default=BENCH_DIR / "results.md", help="Markdown report path")
    parser.add_argument("--update-readme", action="store_true",
                        help="also copy the report into bench/README.md and its tables into README.md")
    args = parser.parse_args()
    modules = load_figures(args.only or figures)
    driver.given_path = args.driver
    driver.build_first = not args.skip_build

    started = time.perf_counter()
    command = "python bench/run.py" + (" --quick" if args.quick else "") + \
        (" --only " + " ".join(args.only) if args.only else "")
    revision = platform_info.git_revision()
    run = report.Run(command, args.quick, platform_info.rows(revision), revision)
    log("corvane benchmarks" + (" (quick)" if args.quick else ""))
    for key, value in run.platform_rows:
        log(f"  {key}: {value}")
    log(f"  load average (1 min): {run.load_at_start:.2f}")
    if warning := platform_info.stale_module_warning():
        log(f"WARNING: {warning}")

    sections = []
    for module in modules:
        log(f"\n[{module.__name__.removeprefix('bench.')}]")
        section = module.measure(args.quick)
        report.log_section(section)
        sections.append(section)

    markdown = report.write_results(args.output, figures, sections, run)
    if args.update_readme:
        report.update_readmes(markdown, {k: v for s in sections for k, v in s.readme.items()})
    pictures = [p.name for s in sections for p in s.plots]
    log(f"\nWrote {args.output}" + (" and " + ", ".join(pictures) if pictures else "") +
        f" in {time.perf_counter() - started:.0f} s.")
    log("\nTargets:")
    targets = [t for s in sections for t in s.targets]
    for t in targets:
        log(f"  {t.verdict:4}  {t.label}: {t.measured} (wanted {t.wanted})")
    return 0 if report.all_passed(targets) else 1


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--child":
        child.main(sys.argv[2])
    else:
        sys.exit(main())
