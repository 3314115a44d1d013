"""The C++ driver corvane_bench: built with the `bench` CMake preset, run once per measurement."""

from __future__ import annotations

import functools
import json
import os
import shutil
import subprocess
import sys
from pathlib import Path

from bench.common import BUILD_DIR, PROJECT_ROOT, log

BUILT_DRIVER = BUILD_DIR / "bench" / "corvane_bench"
FLAGS = {"kmax": "--kmax", "num_ants": "--num-ants", "alpha": "--alpha", "beta": "--beta",
         "rho": "--rho", "initial_pheromone": "--initial-pheromone"}


# Set by run.py from --driver and --skip-build before the first driver() call.
given_path: Path | None = None
build_first = True


def tool(name: str) -> str:
    # Prefer the tools installed next to this interpreter (a virtual environment's cmake and ninja).
    local = Path(sys.executable).parent / name
    if local.exists():
        return str(local)
    found = shutil.which(name)
    if not found:
        raise RuntimeError(f"{name} not found; install it (pip install cmake ninja)")
    return found


def build() -> None:
    """`cmake --preset bench && cmake --build --preset bench`, with this environment's cmake and ninja."""
    env = dict(os.environ)
    env["PATH"] = str(Path(sys.executable).parent) + os.pathsep + env.get("PATH", "")
    configure = [tool("cmake"), "--preset", "bench", f"-DCMAKE_MAKE_PROGRAM={tool('ninja')}"]
    compile_ = [tool("cmake"), "--build", "--preset", "bench"]
    for command in (configure, compile_):
        proc = subprocess.run(command, capture_output=True, text=True, env=env, cwd=PROJECT_ROOT, check=False)
        if proc.returncode != 0:
            raise RuntimeError("building corvane_bench failed:\n" + (proc.stdout + proc.stderr)[-4000:])


@functools.cache
def driver() -> Path | None:
    """The driver to run, built on the first call if need be; None (logged) if there is none."""
    if given_path is not None:
        return given_path
    try:
        if build_first:
            log("Building corvane_bench ...")
            build()
        if not BUILT_DRIVER.exists():
            raise RuntimeError(f"{BUILT_DRIVER} does not exist")
    except RuntimeError as error:
        log(f"ERROR: {error}")
        return None
    return BUILT_DRIVER


def run(path: Path, solver: str, params: dict, repeats: int, literal_repeats: int,
        timeout: float = 900) -> dict:
    """One driver run, fast and literal construction interleaved; its JSON line."""
    executable = driver()
    assert executable is not None, "driver() returned None: check before running"
    command = [str(executable), str(path), "--solver", solver, "--construction", "both",
               "--repeats", str(repeats), "--literal-repeats", str(literal_repeats)]
    for key, value in params.items():
        command += [FLAGS[key], str(value)]
    proc = subprocess.run(command, capture_output=True, text=True, timeout=timeout, check=False)
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed ({proc.returncode}): {proc.stderr.strip()[-2000:]}")
    return json.loads(proc.stdout.strip().splitlines()[-1])
