"""Benchmark instances: seeded generators and the binary file format.

``generate`` makes three classes, after the usual knapsack benchmark families,
with values in 1..R (R = 1000 by default):

- ``uncorrelated``: b and c independent, uniform in 1..R;
- ``weakly``: b uniform in 1..R, c = b + uniform(-R/10 .. R/10), kept >= 1;
- ``strongly``: b uniform in 1..R, c = b + R/10.

omega is uniform in [0, 0.5) for every class. The budget is a fraction of the
summed resource use (10% and 50% are the ones measured). Every instance is a
pure function of (class, m, n, budget fraction): the data do not depend on the
budget, so the 10% and 50% instances of one size share c, b and omega.

``generate_knapsack`` makes the seven classic 0-1 knapsack classes with omega
= 0, for comparing with knapsack solvers (see ``KNAPSACK_CLASSES``).

File format read by ``corvane_bench`` (little-endian, row-major)::

    int64 m, int64 n, int64 b_total
    int64 c[m*n]
    int64 b_ij[m*n]
    float64 omega[m*n]
"""

from __future__ import annotations

import dataclasses
import math
import struct
from pathlib import Path

import numpy as np

CLASSES = ("uncorrelated", "weakly", "strongly")
BUDGET_FRACTIONS = (0.10, 0.50)
DEFAULT_RANGE = 1000
BASE_SEED = 20240917

# Square sizes spanning K = m*n from 1e2 to 9e4, plus 316 x 316 (K ~ 1e5).
SIZES = ((10, 10), (18, 18), (32, 32), (56, 56), (100, 100), (178, 178), (300, 300), (316, 316))

_HEADER = struct.Struct("<qqq")


@dataclasses.dataclass(frozen=True)
class Instance:
    name: str
    kind: str
    m: int
    n: int
    budget_fraction: float
    c: np.ndarray  # int64 (m, n)
    b_ij: np.ndarray  # int64 (m, n)
    b_total: int
    omega: np.ndarray  # float64 (m, n)

    @property
    def cells(self) -> int:
        return self.m * self.n

    def task(self):
        """The instance as a ``corvane.Task``."""
        import corvane

        return corvane.Task(self.m, self.n, self.c, self.b_ij, self.b_total, self.omega)


def instance_name(kind: str, m: int, n: int, budget_fraction: float) -> str:
    return f"{kind}-{m}x{n}-b{round(budget_fraction * 100):02d}"


def generate(kind: str, m: int, n: int, budget_fraction: float = 0.10,
             value_range: int = DEFAULT_RANGE) -> Instance:
    """The seeded instance of the given class, shape and budget fraction."""
    if kind not in CLASSES:
        raise ValueError(f"unknown class {kind!r}; expected one of {CLASSES}")
    if m < 1 or n < 1:
        raise ValueError("m and n must be positive")
    if not 0.0 < budget_fraction <= 1.0:
        raise ValueError("budget_fraction must be in (0, 1]")
    rng = np.random.default_rng([BASE_SEED, CLASSES.index(kind), m, n, value_range])
    shape = (m, n)
    r = value_range
    b = rng.integers(1, r, size=shape, endpoint=True, dtype=np.int64)
    if kind == "uncorrelated":
        c = rng.integers(1, r, size=shape, endpoint=True, dtype=np.int64)
    elif kind == "weakly":
        spread = r // 10
        c = b + rng.integers(-spread, spread, size=shape, endpoint=True, dtype=np.int64)
        c = np.maximum(c, 1)
    else:  # strongly
        c = b + r // 10
    omega = rng.uniform(0.0, 0.5, size=shape)
    b_total = max(1, math.floor(budget_fraction * int(b.sum())))
    return Instance(instance_name(kind, m, n, budget_fraction), kind, m, n, budget_fraction,
                    np.ascontiguousarray(c, dtype=np.int64), np.ascontiguousarray(b, dtype=np.int64),
                    int(b_total), np.ascontiguousarray(omega, dtype=np.float64))


# The classic 0-1 knapsack classes (Pisinger, "Where are the hard knapsack
# problems?", 2005), with omega = 0 so that a pair's value is c and its weight b:
KNAPSACK_CLASSES = ("uncorrelated", "weakly", "strongly", "inverse-strongly", "almost-strongly",
                    "subset-sum", "similar-weights")
# similar-weights draws from fixed ranges, whatever R is.
RANGE_FREE_CLASSES = ("similar-weights",)


def knapsack_values(kind: str, rng: np.random.Generator, shape: tuple[int, int],
                    r: int) -> tuple[np.ndarray, np.ndarray]:
    """(value, weight) of one knapsack class with data range r."""
    def uniform(low: int, high: int) -> np.ndarray:
        return rng.integers(low, high, size=shape, endpoint=True, dtype=np.int64)

    if kind == "inverse-strongly":
        value = uniform(1, r)
        return value, value + r // 10
    if kind == "similar-weights":
        weight = uniform(100_000, 100_100)
        return uniform(1, 1000), weight
    weight = uniform(1, r)
    if kind == "uncorrelated":
        return uniform(1, r), weight
    if kind == "weakly":
        return np.maximum(weight + uniform(-(r // 10), r // 10), 1), weight
    if kind == "strongly":
        return weight + r // 10, weight
    if kind == "almost-strongly":
        return weight + uniform(r // 10 - r // 500, r // 10 + r // 500), weight
    if kind == "subset-sum":
        return weight.copy(), weight
    raise ValueError(f"unknown class {kind!r}; expected one of {KNAPSACK_CLASSES}")


def generate_knapsack(kind: str, m: int, n: int, budget_fraction: float, value_range: int) -> Instance:
    """The seeded plain knapsack instance (omega = 0) of a class, shape, budget fraction and range."""
    if kind not in KNAPSACK_CLASSES:
        raise ValueError(f"unknown class {kind!r}; expected one of {KNAPSACK_CLASSES}")
    rng = np.random.default_rng([BASE_SEED, 100 + KNAPSACK_CLASSES.index(kind), m, n, value_range])
    value, weight = knapsack_values(kind, rng, (m, n), value_range)
    b_total = max(1, math.floor(budget_fraction * int(weight.sum())))
    name = f"{kind}-R{value_range}-{m}x{n}-b{round(budget_fraction * 100):02d}"
    return Instance(name, kind, m, n, budget_fraction, np.ascontiguousarray(value),
                    np.ascontiguousarray(weight), int(b_total), np.zeros((m, n)))


def to_bytes(instance: Instance) -> bytes:
    return b"".join((
        _HEADER.pack(instance.m, instance.n, instance.b_total),
        instance.c.astype("<i8", copy=False).tobytes(order="C"),
        instance.b_ij.astype("<i8", copy=False).tobytes(order="C"),
        instance.omega.astype("<f8", copy=False).tobytes(order="C"),
    ))


def write(instance: Instance, path: Path) -> Path:
    """Writes the instance in the benchmark's binary format (atomically)."""
    path = Path(path)
    path.parent.mkdir(parents=True, exist_ok=True)
    partial = path.with_suffix(path.suffix + ".part")
    partial.write_bytes(to_bytes(instance))
    partial.replace(path)
    return path


def read(path: Path, name: str | None = None) -> Instance:
    """Reads a file in the benchmark's binary format."""
    data = Path(path).read_bytes()
    if len(data) < _HEADER.size:
        raise ValueError(f"{path}: shorter than its header")
    m, n, b_total = _HEADER.unpack_from(data)
    cells = m * n
    expected = _HEADER.size + cells * 24
    if m < 1 or n < 1 or len(data) != expected:
        raise ValueError(f"{path}: {len(data)} bytes, header implies {expected}")
    offset = _HEADER.size

    def take(dtype: str) -> np.ndarray:
        nonlocal offset
        array = np.frombuffer(data, dtype=dtype, count=cells, offset=offset).reshape(m, n)
        offset += cells * 8
        return array.astype(dtype[1:], copy=True)

    c = take("<i8")
    b_ij = take("<i8")
    omega = take("<f8")
    total = int(b_ij.sum())
    return Instance(name or Path(path).stem, "file", m, n, b_total / total if total else 0.0,
                    c, b_ij, int(b_total), omega)


def materialise(kind: str, m: int, n: int, budget_fraction: float, directory: Path) -> Path:
    """The instance's file under ``directory``, written on first use."""
    instance = generate(kind, m, n, budget_fraction)
    path = Path(directory) / f"{instance.name}.bin"
    if not path.exists() or path.read_bytes() != to_bytes(instance):
        write(instance, path)
    return path


if __name__ == "__main__":
    import argparse

    parser = argparse.ArgumentParser(description="Write benchmark instances in the binary format.")
    parser.add_argument("directory", type=Path)
    parser.add_argument("--classes", nargs="+", default=list(CLASSES), choices=CLASSES)
    parser.add_argument("--sizes", nargs="+", default=[f"{m}x{n}" for m, n in SIZES],
                        help="shapes as MxN")
    parser.add_argument("--budgets", nargs="+", type=float, default=list(BUDGET_FRACTIONS))
    args = parser.parse_args()
    for kind in args.classes:
        for size in args.sizes:
            m, n = (int(v) for v in size.lower().split("x"))
            for fraction in args.budgets:
                print(materialise(kind, m, n, fraction, args.directory))
