"""Whatever a caller passes, corvane raises a clear host exception or returns a
valid result: arbitrary arguments for every constructor and for solve(), huge
sizes, long runs that must not leak, and Ctrl-C during a long solve."""

from __future__ import annotations

import functools
import gc
import math
import operator
import os
import selectors
import signal
import subprocess
import sys
import textwrap
import time

import numpy as np
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import reference
from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver, Task
from reference import INT64_MAX, INT64_MIN
from support import (
    BUDGET_SIGN,
    COST_SHAPE,
    DISCOUNT_RANGE,
    DISCOUNT_SHAPE,
    RESOURCE_SHAPE,
    ArraySubclass,
    Index,
    Real,
    check_solution,
    read_only,
    resident_bytes,
    to_task,
    unaligned,
)

UINT64_MAX = 2**64 - 1

VALIDATION_MESSAGES = {COST_SHAPE, RESOURCE_SHAPE, DISCOUNT_SHAPE, DISCOUNT_RANGE, BUDGET_SIGN}

# Fixed examples, so a run is repeatable and its time bounded.
FUZZ = settings(
    max_examples=600,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow, HealthCheck.function_scoped_fixture],
)


def _tiny_task():
    return Task(1, 1, np.ones((1, 1), np.int64), np.ones((1, 1), np.int64), 1, np.zeros((1, 1)))


@functools.cache
def internal_error():
    """The class of corvane's internal failures, which the module does not export."""
    try:
        ProbabilisticAssignmentSolver(kmax=UINT64_MAX).solve(_tiny_task())
    except BaseException as error:  # noqa: BLE001 - the class is what we are after
        return type(error)
    raise AssertionError("kmax = 2**64 - 1 was sized")


# ---------------------------------------------------------------------------
# What a conversion of one argument gives, computed the host's own way


class Refused(Exception):
    """An argument its conversion refuses: what the host raises for it (a
    TypeError without text where only the prefix can be predicted), and the
    argument's name."""

    def __init__(self, error, name):
        self.error = error
        self.name = name


def expect_uint64(value, name):
    try:
        index = value if isinstance(value, int) else operator.index(value)
    except Exception as error:  # noqa: BLE001 - any failure passes, TypeError prefixed
        raise Refused(error, name) from None
    if not 0 <= index <= UINT64_MAX:
        raise Refused(OverflowError(), name)
    return index


def expect_int64(value, name):
    try:
        index = value if isinstance(value, int) else operator.index(value)
    except Exception as error:  # noqa: BLE001
        raise Refused(error, name) from None
    if not INT64_MIN <= index <= INT64_MAX:
        raise Refused(OverflowError(), name)
    return index


def expect_double(value, name):
    if isinstance(value, float):
        return float(value)
    if isinstance(value, (str, bytes, bytearray)):
        raise Refused(TypeError(), name)
    try:
        return float(value)
    except TypeError:
        raise Refused(TypeError(), name) from None  # float() words it differently
    except Exception as error:  # noqa: BLE001
        raise Refused(error, name) from None


def expect_matrix(value, dtype, name):
    if not (isinstance(value, np.ndarray) and value.ndim == 2 and np.can_cast(value.dtype, dtype, casting="no")):
        raise Refused(TypeError(), name)
    return value


def assert_raised_as(caught: BaseException, refused: Refused):
    expected = type(refused.error)
    assert type(caught) is expected, (caught, refused.error)
    if expected is TypeError:
        assert str(caught).startswith(f"argument '{refused.name}': "), caught
        if str(refused.error):
            assert str(caught) == f"argument '{refused.name}': {refused.error}"
    elif expected is OverflowError:
        assert "argument" not in str(caught), caught
    else:
        assert str(caught) == str(refused.error)


# ---------------------------------------------------------------------------
# Strategies

EDGE_INTS = [0, 1, 2, -1, INT64_MAX, INT64_MAX + 1, INT64_MIN, INT64_MIN - 1, UINT64_MAX, UINT64_MAX + 1]
EDGE_REALS = [0.0, -0.0, 1.0, 0.5, 2.0, 1e300, -1e300, 5e-324, 2.2250738585072014e-308, math.inf, -math.inf, math.nan]

int64s = st.one_of(
    st.integers(-20, 100),
    st.sampled_from([INT64_MIN, INT64_MIN + 1, -1, 0, 1, INT64_MAX - 1, INT64_MAX]),
    st.integers(INT64_MIN, INT64_MAX),
)
discounts = st.one_of(
    st.floats(0.0, 1.0),
    st.sampled_from([0.0, -0.0, 1.0, math.nan, 5e-324, 2.2250738585072014e-308, 1.0 - 2**-53]),
)
# Mostly in range; sometimes just outside it, or infinite.
any_discounts = st.one_of(
    discounts,
    discounts,
    st.sampled_from([-5e-324, 1.0 + 2**-52, -1.0, 2.0, math.inf, -math.inf]),
)
other_dtypes = st.sampled_from(
    [
        np.dtype(">i8"),
        np.dtype(">f8"),
        np.uint64,
        np.int32,
        np.float32,
        np.float16,
        np.longdouble,
        np.complex128,
        np.bool_,
        np.dtype("datetime64[s]"),
        np.dtype("timedelta64[s]"),
        np.dtype(object),
        np.dtype("U2"),
        np.dtype("S2"),
        np.dtype([("a", "<i8")]),
    ]
)


def _strided(a):
    """The same values in every other element of a larger array."""
    if a.ndim == 0:
        return a
    wide = np.zeros((*a.shape[:-1], 2 * a.shape[-1]), dtype=a.dtype)
    wide[..., ::2] = a
    return wide[..., ::2]


def _negative_strides(a):
    if a.ndim == 0:
        return a
    reverse = (slice(None, None, -1),) * a.ndim
    return a[reverse].copy()[reverse]


# Each keeps the values and changes only how they lie in memory.
LAYOUTS = {
    "c": lambda a: a,
    "fortran": np.asfortranarray,
    "negative-strides": _negative_strides,
    "strided": _strided,
    "read-only": read_only,
    "unaligned": unaligned,
    "subclass": lambda a: a.view(ArraySubclass),
}


@st.composite
def laid_out(draw, dtype, shape, elements):
    """An array of the given dtype and shape in any layout, or one value broadcast over it."""
    if draw(st.integers(0, 5)) == 0:
        return np.broadcast_to(np.asarray(draw(elements), dtype=dtype), shape)
    base = draw(hnp.arrays(dtype, shape, elements=elements))
    return LAYOUTS[draw(st.sampled_from(sorted(LAYOUTS)))](base)


shapes = hnp.array_shapes(min_dims=0, max_dims=3, min_side=0, max_side=4)


@st.composite
def any_array(draw):
    shape = draw(shapes)
    kind = draw(st.sampled_from(["int64", "float64", "other"]))
    if kind == "int64":
        return draw(laid_out(np.int64, shape, int64s))
    if kind == "float64":
        return draw(laid_out(np.float64, shape, any_discounts))
    return LAYOUTS[draw(st.sampled_from(sorted(LAYOUTS)))](np.zeros(shape, dtype=draw(other_dtypes)))


any_object = st.one_of(
    st.none(),
    st.booleans(),
    st.sampled_from(EDGE_INTS),
    st.integers(-(2**70), 2**70),
    st.sampled_from(EDGE_REALS),
    st.floats(),
    st.complex_numbers(max_magnitude=10),
    st.text(max_size=3),
    st.binary(max_size=3),
    st.lists(st.integers(-3, 3), max_size=3),
    st.builds(Index, st.one_of(st.sampled_from(EDGE_INTS), st.just(1.5), st.just("1"))),
    st.builds(Real, st.one_of(st.sampled_from(EDGE_REALS), st.just(1), st.just("1"))),
    st.sampled_from(
        [
            np.int64(-1),
            np.int8(3),
            np.uint64(UINT64_MAX),
            np.bool_(True),
            np.float64(1.5),
            np.float32(2.0),
            np.float64(math.nan),
            np.longdouble(3.0),
            object(),
            Task,
            np.int64,
        ]
    ),
    any_array(),
)


@st.composite
def mostly(draw, right):
    """Usually a value from `right`, otherwise anything at all. (A plain one_of
    would flatten any_object's many branches and pick from them far more often.)"""
    return draw(right) if draw(st.integers(0, 9)) < 8 else draw(any_object)


def size_argument(value):
    return mostly(st.sampled_from([value, value, Index(value), np.uint64(value), np.int64(value)]))


@st.composite
def task_arguments(draw):
    """The six arguments, each usually of the right kind (any layout and
    values, sometimes mis-shaped) and otherwise anything at all."""
    m, n = draw(st.integers(0, 4)), draw(st.integers(0, 4))

    def matrix(dtype, elements):
        choice = draw(st.integers(0, 9))
        if choice < 7:
            return draw(laid_out(dtype, (m, n), elements))
        if choice < 9:
            shape = draw(hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=4))
            return draw(laid_out(dtype, shape, elements))
        return draw(any_object)

    return [
        draw(size_argument(m)),
        draw(size_argument(n)),
        matrix(np.int64, int64s),
        matrix(np.int64, int64s),
        draw(mostly(st.one_of(st.integers(1, INT64_MAX), st.integers(-3, 20), st.sampled_from(EDGE_INTS)))),
        matrix(np.float64, any_discounts),
    ]


TASK_PARAMETERS = ["m", "n", "c", "b_ij", "b_total", "omega"]


def expected_task(arguments):
    """The TaskData a Task of these arguments holds, or raises what it must:
    Refused for a conversion, ValueError for a validation."""
    m, n, c, b_ij, b_total, omega = arguments
    m = expect_uint64(m, "m")
    n = expect_uint64(n, "n")
    c = expect_matrix(c, np.int64, "c")
    b_ij = expect_matrix(b_ij, np.int64, "b_ij")
    b_total = expect_int64(b_total, "b_total")
    omega = expect_matrix(omega, np.float64, "omega")
    for matrix, message in [(c, COST_SHAPE), (b_ij, RESOURCE_SHAPE), (omega, DISCOUNT_SHAPE)]:
        if matrix.shape != (m, n):
            raise ValueError(message)
    if ((omega < 0.0) | (omega > 1.0)).any():
        raise ValueError(DISCOUNT_RANGE)
    if b_total <= 0:
        raise ValueError(BUDGET_SIGN)
    return reference.TaskData(np.array(c), np.array(b_ij), b_total, np.array(omega))


@FUZZ
@given(arguments=task_arguments(), positional=st.integers(0, 6))
def test_task_takes_anything(arguments, positional):
    try:
        expected = expected_task(arguments)
    except (Refused, ValueError) as error:
        expected = error
    keywords = dict(zip(TASK_PARAMETERS[positional:], arguments[positional:]))
    try:
        task = Task(*arguments[:positional], **keywords)
    except Exception as caught:  # noqa: BLE001 - compared with what was expected
        if isinstance(expected, Refused):
            assert_raised_as(caught, expected)
        else:
            assert type(caught) is ValueError and isinstance(expected, ValueError), caught
            assert str(caught) == str(expected) and str(caught) in VALIDATION_MESSAGES
        return
    assert isinstance(expected, reference.TaskData), expected
    assert task.validate() is True
    # The copy is faithful whatever the layout: a result checked against the
    # caller's arrays would show any cell read from the wrong place.
    result = ProbabilisticAssignmentSolver(kmax=3).solve(task)
    check_solution(expected, result, weights=reference.heuristic(expected))


# ---------------------------------------------------------------------------
# Solvers: construction and solve


@st.composite
def task_data(draw):
    m, n = draw(st.integers(0, 4)), draw(st.integers(0, 4))
    return reference.TaskData(
        draw(hnp.arrays(np.int64, (m, n), elements=int64s)),
        draw(hnp.arrays(np.int64, (m, n), elements=int64s)),
        draw(st.one_of(st.integers(1, 30), st.integers(1, INT64_MAX), st.sampled_from([1, INT64_MAX]))),
        draw(hnp.arrays(np.float64, (m, n), elements=discounts)),
    )


small_counts = mostly(st.integers(0, 3))
reals = mostly(st.one_of(st.sampled_from(EDGE_REALS), st.floats(-4.0, 4.0), st.floats()))


def _solve(solver, task, by_keyword):
    return solver.solve(task=task) if by_keyword else solver.solve(task)


def _refuses_drawn_target(draw, solver, task, by_keyword):
    """Draws what to solve: the task itself, almost always; otherwise anything,
    which solve must refuse with the argument prefix. True when refused."""
    if draw(st.integers(0, 19)):
        return False
    with pytest.raises(TypeError, match="^argument 'task': "):
        _solve(solver, draw(any_object), by_keyword)
    return True


@FUZZ
@given(data=task_data(), kmax=small_counts, by_keyword=st.booleans(), draw=st.data())
def test_probabilistic_solver_takes_anything(data, kmax, by_keyword, draw):
    try:
        expect_uint64(kmax, "kmax")
    except Refused as refused:
        with pytest.raises(BaseException) as caught:
            ProbabilisticAssignmentSolver(kmax)
        assert_raised_as(caught.value, refused)
        return
    solver = ProbabilisticAssignmentSolver(kmax)
    task = to_task(data)
    if _refuses_drawn_target(draw.draw, solver, task, by_keyword):
        return
    kmax = operator.index(kmax)
    if kmax > INT64_MAX:
        # More samples than int64 bytes can count, whatever a sample's size.
        with pytest.raises(internal_error()):
            _solve(solver, task, by_keyword)
    elif kmax <= 3:
        check_solution(data, _solve(solver, task, by_keyword), weights=reference.heuristic(data))


ANT_PARAMETERS = ["num_ants", "kmax", "alpha", "beta", "rho", "initial_pheromone"]


def _tame(parameters, data):
    """Whether every weight stays finite on this task of at most 16 cells:
    tau <= 1e3 plus nine deposits of at most 16 * 2**63 each, times
    eta**2 <= 2**126. A zero deposit scale only ever deposits -inf or NaN,
    which no weight above zero can come from."""
    return (
        parameters["alpha"] == 1.0
        and parameters["beta"] == 2.0
        and 0.0 <= parameters["rho"] <= 1.0
        and 0.0 < parameters["initial_pheromone"] <= 1e3
    )


@FUZZ
@given(
    data=task_data(),
    counts=st.tuples(small_counts, small_counts),
    reals=st.tuples(reals, reals, reals, reals),
    tame=st.booleans(),
    by_keyword=st.booleans(),
    draw=st.data(),
)
def test_ant_colony_takes_anything(capfd, data, counts, reals, tame, by_keyword, draw):
    if tame:
        reals = (1.0, 2.0, reals[2] if isinstance(reals[2], float) and 0.0 <= reals[2] <= 1.0 else 0.1, 1.0)
    arguments = dict(zip(ANT_PARAMETERS, counts + reals))
    try:
        parameters = {name: expect_uint64(arguments[name], name) for name in ANT_PARAMETERS[:2]}
        parameters |= {name: expect_double(arguments[name], name) for name in ANT_PARAMETERS[2:]}
    except Refused as refused:
        with pytest.raises(BaseException) as caught:
            AntColonyAssignmentSolver(**arguments)
        assert_raised_as(caught.value, refused)
        return
    solver = AntColonyAssignmentSolver(**arguments)
    task = to_task(data)
    if _refuses_drawn_target(draw.draw, solver, task, by_keyword):
        return
    if parameters["kmax"] > 3 or parameters["num_ants"] > 3:
        return  # built only: such a solve is long, or fails as test_unmeetable_counts_fail_at_once shows
    InternalError = internal_error()
    capfd.readouterr()
    try:
        result = _solve(solver, task, by_keyword)
    except InternalError:
        # Only an infinite total weight, reported on standard error.
        assert not _tame(parameters, data), parameters
        lines = capfd.readouterr().err.splitlines()
        assert lines and all(line.startswith("corvane: internal failure") for line in lines)
        return
    check_solution(data, result)
    if parameters["num_ants"] == 0 or parameters["kmax"] == 0:
        assert not result[0].any()


# ---------------------------------------------------------------------------
# Sizes that cannot be met fail at once, touching no memory


def _memory_and_swap_bytes():
    with open("/proc/meminfo") as meminfo:
        kib = {line.split(":")[0]: int(line.split()[1]) for line in meminfo}
    return (kib["MemTotal"] + kib.get("SwapTotal", 0)) * 1024


def _broadcast_task(m, n):
    ones = np.broadcast_to(np.int64(1), (m, n))
    return Task(m, n, ones, ones, 1, np.broadcast_to(0.5, (m, n)))


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
@pytest.mark.parametrize(
    "shape",
    # 2**62 bytes per copy, the most NumPy can describe; 2**51 (no address
    # space holds it); 2**37 (more than memory, but mappable where memory is
    # overcommitted, so only a check before allocating keeps it untouched).
    [(2**30, 2**29), (2**24, 2**24), (2**17, 2**17)],
    ids=["4EiB", "2PiB", "128GiB"],
)
def test_task_too_large_to_copy_is_a_memory_error(shape):
    if 3 * 8 * math.prod(shape) <= _memory_and_swap_bytes():
        pytest.skip("this machine could hold the copies")
    before = resident_bytes()
    start = time.monotonic()
    with pytest.raises(MemoryError):
        _broadcast_task(*shape)
    assert time.monotonic() - start < 1.0
    assert resident_bytes() - before < 64 * 2**20


def test_mis_shaped_huge_arrays_are_not_copied():
    huge = (2**24, 2**24)
    with pytest.raises(ValueError, match=f"^{DISCOUNT_SHAPE}$"):
        Task(*huge, np.broadcast_to(np.int64(1), huge), np.broadcast_to(np.int64(1), huge), 1,
             np.broadcast_to(0.5, (2**24, 2**24 - 1)))


@pytest.mark.parametrize("shape", [(0, 2**60 - 1), (2**60 - 1, 0)], ids=["m-zero", "n-zero"])
@pytest.mark.parametrize("solver", [ProbabilisticAssignmentSolver(), AntColonyAssignmentSolver(num_ants=2, kmax=2)])
def test_empty_task_with_a_huge_other_dimension(shape, solver):
    """Nothing to copy, so nothing too large, however long the other side."""
    ints = np.broadcast_to(np.int64(1), shape)
    task = Task(*shape, ints, ints, 1, np.broadcast_to(0.5, shape))
    assignment, score = solver.solve(task)
    assert assignment.shape == shape and assignment.dtype == np.int64
    assert score == 0.0


@pytest.mark.parametrize("freed_by", ["__index__", "another-thread"])
def test_task_keeps_the_values_arrays_had_when_converted(run_python, freed_by):
    """b_total is converted after c: its conversion may free the memory c
    viewed, which must not reach the task (here the freed buffer is large
    enough to be unmapped, so reading it would crash)."""
    free = {
        "__index__": "base.resize((1,), refcheck=False)",
        "another-thread": "freer = threading.Thread(target=base.resize, args=((1,),), kwargs={'refcheck': False}); "
        "freer.start(); freer.join()",
    }[freed_by]
    result = run_python(f"""
        import threading
        import numpy as np
        from corvane import ProbabilisticAssignmentSolver, Task

        m, n = 512, 512
        base = np.full((m, 8 * n), 7, dtype=np.int64)
        c = base[:, :n]
        class Budget:
            def __index__(self):
                {free}
                # Whatever is allocated next may reuse the freed memory.
                junk = [np.full((m, 8 * n), -1, dtype=np.int64) for _ in range(3)]
                return 10
        task = Task(m, n, c, np.ones((m, n), np.int64), Budget(), np.zeros((m, n)))
        assignment, score = ProbabilisticAssignmentSolver(kmax=1).solve(task)
        print(int(assignment.sum()), score)
    """)
    assert result.stdout.split() == ["10", "70.0"]


@pytest.mark.parametrize(
    ("solver", "error"),
    [
        (ProbabilisticAssignmentSolver(kmax=UINT64_MAX), "internal"),
        (ProbabilisticAssignmentSolver(kmax=2**63), "internal"),
        (AntColonyAssignmentSolver(num_ants=UINT64_MAX, kmax=1), "internal"),
        (AntColonyAssignmentSolver(num_ants=2**40, kmax=1), MemoryError),
    ],
    ids=["kmax-2**64-1", "kmax-2**63", "ants-2**64-1", "ants-2**40"],
)
def test_unmeetable_counts_fail_at_once(capfd, solver, error):
    error = internal_error() if error == "internal" else error
    capfd.readouterr()
    start = time.monotonic()
    with pytest.raises(error):
        solver.solve(_tiny_task())
    assert time.monotonic() - start < 1.0
    lines = capfd.readouterr().err.splitlines()
    if error is MemoryError:
        assert not lines
    else:
        assert len(lines) == 1 and lines[0].startswith("corvane: internal failure")
    # The pool is untouched.
    check_solution(
        reference.TaskData(np.ones((1, 1), np.int64), np.ones((1, 1), np.int64), 1, np.zeros((1, 1))),
        ProbabilisticAssignmentSolver(kmax=2).solve(_tiny_task()),
    )


# ---------------------------------------------------------------------------
# Long runs leak nothing


def test_nothing_leaks(capfd):
    # 16 x 16 tasks: a leaked result costs 2 KiB and a leaked task copy 6 KiB,
    # so leaking on any one kind of call adds 10 MiB or more over the run.
    size = 16
    cells = np.arange(size * size).reshape(size, size)
    c, b_ij, omega = (cells * 7 % 11 - 3).astype(np.int64), (cells % 5 + 1).astype(np.int64), cells % 5 / 4
    arguments = [size, size, c, b_ij, 40, omega]
    task = Task(*arguments)
    solvers = [ProbabilisticAssignmentSolver(kmax=3), AntColonyAssignmentSolver(num_ants=2, kmax=2)]
    failing = [
        ProbabilisticAssignmentSolver(kmax=UINT64_MAX),
        AntColonyAssignmentSolver(num_ants=2, kmax=2, initial_pheromone=1e300, alpha=2.0),
    ]
    refused_objects = [c.tolist(), "x", Index(-1), Real(math.nan), omega.astype(np.float32), omega + 2.0]
    InternalError = internal_error()
    refused = [
        lambda: Task(*arguments[:2], refused_objects[0], *arguments[3:]),
        lambda: Task(refused_objects[2], *arguments[1:]),
        lambda: Task(*arguments[:4], refused_objects[1], omega),
        lambda: Task(*arguments[:5], refused_objects[5]),  # refused after the copy
        lambda: Task(*arguments[:5], refused_objects[4]),
        lambda: Task(size, size + 1, *arguments[2:]),
        lambda: AntColonyAssignmentSolver(alpha=refused_objects[1]),
        lambda: AntColonyAssignmentSolver(num_ants=refused_objects[2]),
        lambda: AntColonyAssignmentSolver(rho=refused_objects[3], kmax=-1),
        lambda: ProbabilisticAssignmentSolver(kmax=-1),
        lambda: solvers[0].solve(refused_objects[0]),
        lambda: solvers[1].solve(task, 1),
    ]

    def run(rounds):
        for k in range(rounds):
            Task(*arguments)
            ProbabilisticAssignmentSolver(kmax=k % 5)
            AntColonyAssignmentSolver(num_ants=k % 4, kmax=2, rho=0.25)
            try:
                refused[k % len(refused)]()
            except (TypeError, OverflowError, ValueError):
                pass
            if k % 4 == 0:
                assert solvers[k % 8 // 4].solve(task)[0].shape == (size, size)
            if k % 16 == 0:
                try:
                    failing[k % 32 // 16].solve(task)
                except InternalError:
                    pass
                capfd.readouterr()

    watched = [task, *solvers, *failing, *arguments, *refused_objects, Task, InternalError]
    run(2_000)
    gc.collect()
    references = [sys.getrefcount(x) for x in watched]
    resident = resident_bytes()
    run(20_000)
    gc.collect()
    grown = resident_bytes() - resident
    print(f"resident {resident / 2**20:.1f} MiB after warm-up, then {grown / 2**10:+.0f} KiB over 20,000 rounds")
    assert [sys.getrefcount(x) for x in watched] == references
    assert grown < 4 * 2**20


# ---------------------------------------------------------------------------
# Ctrl-C


def _wait_for_line(process, timeout):
    """The child's next line of output, or None when it takes too long."""
    with selectors.DefaultSelector() as selector:
        selector.register(process.stdout, selectors.EVENT_READ)
        if not selector.select(timeout):
            return None
    return process.stdout.readline().strip()


INTERRUPTED_SOLVES = {
    # One parallel map of 10**9 samples.
    "probabilistic": ("ProbabilisticAssignmentSolver(kmax=10**9)", 30, False, 0.3),
    # Many maps, each far shorter than the poll interval.
    "ant-colony-small-maps": ("AntColonyAssignmentSolver(num_ants=3, kmax=10**15)", 2, False, 0.3),
    "ant-colony-default-ants": ("AntColonyAssignmentSolver(kmax=10**15)", 30, False, 0.3),
    # No ants: the calling thread only evaporates, iteration after iteration.
    "ant-colony-no-ants": ("AntColonyAssignmentSolver(num_ants=0, kmax=10**15)", 2, False, 0.3),
    # Every pair fits, and one resource is negative, so that one construction
    # makes nine million choices one at a time: seconds of work that must not
    # delay the interrupt. The signal waits until the preparation (ordering,
    # weights) is surely over and that choosing runs.
    "one-long-construction": ("ProbabilisticAssignmentSolver(kmax=1)", 3000, True, 1.5),
    "one-long-ant": ("AntColonyAssignmentSolver(num_ants=1, kmax=1)", 3000, True, 1.5),
}


@pytest.mark.skipif(not hasattr(signal, "SIGINT") or os.name != "posix", reason="needs POSIX signals")
@pytest.mark.parametrize(
    ("solver", "size", "every_pair_fits", "wait"), INTERRUPTED_SOLVES.values(), ids=list(INTERRUPTED_SOLVES)
)
def test_ctrl_c_stops_a_long_solve(solver, size, every_pair_fits, wait):
    code = textwrap.dedent(f"""
        import sys
        import time
        import numpy as np
        from corvane import AntColonyAssignmentSolver, ProbabilisticAssignmentSolver, Task

        def task(size, every_pair_fits=False):
            c = np.arange(size * size, dtype=np.int64).reshape(size, size) % 7 + 1
            b = c % 3 + 1
            if every_pair_fits:
                b[0, 0] = -1
            budget = int(b[b > 0].sum()) if every_pair_fits else size
            return Task(size, size, c, b, budget, np.zeros((size, size)))

        small = task(2)
        assert ProbabilisticAssignmentSolver(kmax=4).solve(small)[1] > 0
        large = task({size}, {every_pair_fits})
        print("solving", flush=True)
        try:
            {solver}.solve(large)
        except KeyboardInterrupt:
            print("interrupted", flush=True)
        else:
            print("finished", flush=True)
        # The pool serves the next solve as if nothing happened.
        assert ProbabilisticAssignmentSolver(kmax=50).solve(small)[1] == 4.0
        assert AntColonyAssignmentSolver(kmax=5).solve(small)[1] == 4.0
        print("solved again", flush=True)
    """)
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.PIPE, text=True)
    try:
        assert _wait_for_line(process, 60) == "solving"
        time.sleep(wait)  # well into the solve
        sent = time.monotonic()
        process.send_signal(signal.SIGINT)
        line = _wait_for_line(process, 30)
        elapsed = time.monotonic() - sent
        print(f"{solver} on {size}x{size}: KeyboardInterrupt {elapsed * 1000:.0f} ms after SIGINT")
        assert line == "interrupted"
        # Generous for a loaded machine, yet below what is left of one
        # 3000 x 3000 construction when it is not stopped early.
        assert elapsed < 1.5
        assert _wait_for_line(process, 60) == "solved again"
        assert process.wait(timeout=60) == 0
    finally:
        if process.poll() is None:
            process.kill()
        process.wait()
        process.stdout.close()
