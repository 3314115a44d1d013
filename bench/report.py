"""The report: sections and targets, results.md, and the copies of it in the READMEs.

results.md keeps every figure's section between markers, so a run of some
figures (``--only``) replaces their sections and targets and keeps the rest as
they were measured last.
"""

from __future__ import annotations

import datetime
import itertools
import os
import re
from dataclasses import dataclass, field
from pathlib import Path

from bench.common import BENCH_DIR, PROJECT_ROOT, log


@dataclass
class Target:
    label: str
    wanted: str
    measured: str
    passed: bool | None  # None: not measured, or measured under too much other load to judge

    @property
    def verdict(self) -> str:
        return {True: "PASS", False: "FAIL", None: "N/A"}[self.passed]


@dataclass
class Section:
    """What one figure's ``measure(quick)`` returns."""

    name: str  # the figure's module name, as given to --only
    title: str  # heading, without the number the report gives it
    sizes: str  # one line: the instances, sizes and repeats measured
    body: str  # Markdown under the heading: intro, tables, notes
    targets: list[Target] = field(default_factory=list)
    plots: list[Path] = field(default_factory=list)  # pictures written, for the log
    # Marker name -> Markdown that --update-readme puts between <!-- NAME:start/end --> in README.md.
    readme: dict[str, str] = field(default_factory=dict)


def table(header: list[str], rows: list[list[str]]) -> str:
    lines = ["| " + " | ".join(header) + " |", "|" + "|".join(" --- " for _ in header) + "|"]
    return "\n".join(lines + ["| " + " | ".join(row) + " |" for row in rows])


def paragraphs(*parts: str) -> str:
    """Markdown blocks joined by blank lines, empty ones left out."""
    return "\n\n".join(part for part in parts if part)


def log_section(section: Section) -> None:
    log(f"\n## {section.title}\n\n{section.body}")
    for t in section.targets:
        log(f"TARGET {t.verdict}: {t.label}: {t.measured} (wanted {t.wanted})")


def all_passed(targets: list[Target]) -> bool:
    return all(t.passed is not False for t in targets)


# ---------------------------------------------------------------------------
# results.md
# ---------------------------------------------------------------------------

SECTION_MARK = "<!-- section {} -->"
SECTION_RE = re.compile(r"^<!-- section (\S+) -->\n(.*?)(?=^<!-- section |\Z)", re.MULTILINE | re.DOTALL)
TARGETS_HEADER = ["figure", "target", "wanted", "measured", "result"]


def stamp() -> str:
    return datetime.datetime.now().astimezone().strftime("%Y-%m-%d %H:%M %Z")


@dataclass
class Run:
    """One invocation of run.py: how it was called and on what."""

    command: str
    quick: bool
    platform_rows: list[tuple[str, str]]
    revision: str
    load_at_start: float = field(default_factory=lambda: os.getloadavg()[0])


def section_text(section: Section, number: int, run: Run) -> str:
    measured = (f"Measured {stamp()} by `{run.command}` ({'quick' if run.quick else 'full'} run), "
                f"source revision {run.revision}. Sizes: {section.sizes}.")
    return paragraphs(f"## {number}. {section.title}", measured, section.body.strip())


def old_sections(path: Path) -> dict[str, str]:
    """Section name -> its block (heading onwards) in an earlier results.md."""
    if not path.exists():
        return {}
    return {name: text.strip() for name, text in SECTION_RE.findall(path.read_text())}


def old_target_rows(path: Path) -> dict[str, list[str]]:
    """Figure name -> its rows in an earlier results.md's targets table."""
    rows: dict[str, list[str]] = {}
    if not path.exists():
        return rows
    head = path.read_text().split("<!-- section ", 1)[0]
    for line in head.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if line.startswith("| ") and len(cells) == len(TARGETS_HEADER) and cells[0] not in ("figure", "---"):
            rows.setdefault(cells[0], []).append(line)
    return rows


def renumber(block: str, number: int) -> str:
    return re.sub(r"^## \d+\. ", f"## {number}. ", block, count=1)


def write_results(path: Path, order: list[str], measured: list[Section], run: Run) -> str:
    """Writes results.md: the sections measured now, in figure order, and those of earlier runs
    of the figures not measured now; returns the Markdown."""
    by_name = {s.name: s for s in measured}
    earlier, earlier_targets = old_sections(path), old_target_rows(path)
    blocks, target_rows = [], []
    for name in order + sorted(set(earlier) - set(order)):
        number = len(blocks) + 1
        if name in by_name:
            blocks.append(SECTION_MARK.format(name) + "\n\n" + section_text(by_name[name], number, run))
            target_rows += [f"| {name} | {t.label} | {t.wanted} | {t.measured} | **{t.verdict}** |"
                            for t in by_name[name].targets]
        elif name in earlier:
            blocks.append(SECTION_MARK.format(name) + "\n\n" + renumber(earlier[name], number))
            target_rows += earlier_targets.get(name, [])
    load = f"{run.load_at_start:.2f} / {os.getloadavg()[0]:.2f}"
    platform = table(["", ""], [[k, v] for k, v in run.platform_rows] +
                     [["load average (1 min) at start / end", load]])
    header = paragraphs(
        "# corvane benchmark results",
        f"Last written {stamp()} by `{run.command}`. Each section says when, how and on which source "
        "it was measured; a run of some figures (`--only`) leaves the others as they were. Times are "
        "medians over the repeats stated.",
        "## Platform", "Of the last run.", platform,
        "## Targets", table(TARGETS_HEADER, []) + ("\n" + "\n".join(target_rows) if target_rows else ""))
    markdown = header + "\n\n" + "\n\n".join(blocks) + "\n"
    path.write_text(markdown)
    return markdown


# ---------------------------------------------------------------------------
# Copies into the READMEs
# ---------------------------------------------------------------------------


def splice(path: Path, name: str, text: str) -> None:
    """Replaces what lies between ``<!-- NAME:start -->`` and ``<!-- NAME:end -->`` in a file."""
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    content = path.read_text(encoding="utf-8")
    head, found_start, rest = content.partition(start)
    _, found_end, tail = rest.partition(end)
    if not found_start or not found_end:
        raise SystemExit(f"{path} lacks the {start} / {end} markers")
    path.write_text(f"{head}{start}\n{text.strip()}\n{end}{tail}", encoding="utf-8")


def targets_table(markdown: str) -> str:
    """The targets table of a results.md."""
    lines = markdown.split("## Targets", 1)[1].strip().splitlines()
    return "\n".join(itertools.takewhile(lambda line: line.startswith("|"), lines))


def update_readmes(markdown: str, extra: dict[str, str]) -> None:
    """Copies the report into bench/README.md, its targets table into README.md, and each
    (marker name, Markdown) of `extra` between that marker pair of README.md."""
    # The report's own title gives way to the README's heading; its sections go one level down.
    body = markdown.split("\n", 1)[1].strip()
    body = "\n".join("#" + line if line.startswith("## ") else line for line in body.splitlines())
    splice(BENCH_DIR / "README.md", "results", body)
    splice(PROJECT_ROOT / "README.md", "bench-targets", targets_table(markdown))
    for name, text in extra.items():
        splice(PROJECT_ROOT / "README.md", name, text)
