"""What the report says about the machine, the software and the source measured."""

from __future__ import annotations

import contextlib
import os
import platform
import subprocess
from pathlib import Path

import numpy as np

from bench.common import PROJECT_ROOT


def cpu_model() -> str:
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return platform.processor() or "unknown"


def git_revision() -> str:
    try:
        rev = subprocess.run(["git", "-C", str(PROJECT_ROOT), "rev-parse", "--short", "HEAD"],
                             capture_output=True, text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "-C", str(PROJECT_ROOT), "status", "--porcelain", "--", "src"],
                               capture_output=True, text=True, check=True).stdout.strip()
        return rev + (" (src modified)" if dirty else "")
    except (OSError, subprocess.CalledProcessError):
        return "unknown"


def version_of(module: str) -> str:
    try:
        return str(__import__(module).__version__)
    except ImportError:
        return "not installed"


def rows(revision: str) -> list[tuple[str, str]]:
    import corvane

    affinity = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count()
    return [
        ("CPU", cpu_model()),
        ("cores", f"{os.cpu_count()} logical, {affinity} usable by this process"),
        ("OS", platform.platform()),
        ("Python", f"{platform.python_implementation()} {platform.python_version()}"),
        ("NumPy", np.__version__),
        ("SciPy (HiGHS)", version_of("scipy")),
        ("OR-Tools", version_of("ortools")),
        ("inspyred", version_of("inspyred")),
        ("corvane module", str(Path(corvane.__file__).name)),
        ("source revision", revision),
    ]


def stale_module_warning() -> str | None:
    import corvane

    built = Path(corvane.__file__).stat().st_mtime
    newer = [p.name for p in (PROJECT_ROOT / "src").glob("*.[ch]pp") if p.stat().st_mtime > built]
    if newer:
        return ("the installed corvane module is older than " + ", ".join(sorted(newer)) +
                "; reinstall it (pip install --no-build-isolation .) to measure the current source")
    return None
