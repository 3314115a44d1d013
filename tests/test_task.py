"""Task: argument binding, conversion of each argument, and validation."""

from __future__ import annotations

import gc
import os
import sys

import numpy as np
import pytest

from corvane import Task
from support import (
    BUDGET_SIGN,
    COST_SHAPE,
    DISCOUNT_RANGE,
    DISCOUNT_SHAPE,
    RESOURCE_SHAPE,
    ArraySubclass,
    Failing,
    Index,
    assert_refused,
    read_only,
    resident_bytes,
    unaligned,
)


# ---------------------------------------------------------------------------
# Binding


@pytest.mark.parametrize(
    ("positional", "keywords", "message"),
    [
        (2, [], "Task.__new__() missing 4 required positional arguments: 'c', 'b_ij', 'b_total', and 'omega'"),
        (4, [], "Task.__new__() missing 2 required positional arguments: 'b_total' and 'omega'"),
        (5, [], "Task.__new__() missing 1 required positional argument: 'omega'"),
        (0, [], "Task.__new__() missing 6 required positional arguments: "
                "'m', 'n', 'c', 'b_ij', 'b_total', and 'omega'"),
        (0, ["n", "c", "b_ij", "b_total", "omega"], "Task.__new__() missing 1 required positional argument: 'm'"),
        (7, [], "Task.__new__() takes 6 positional arguments but 7 were given"),
        (6, ["m"], "Task.__new__() got multiple values for argument 'm'"),
        (1, ["m"], "Task.__new__() got multiple values for argument 'm'"),
        (6, ["x"], "Task.__new__() got an unexpected keyword argument 'x'"),
        (1, ["x"], "Task.__new__() got an unexpected keyword argument 'x'"),
    ],
    ids=[
        "only-m-and-n",
        "two-missing",
        "one-missing",
        "nothing",
        "keywords-without-m",
        "seven-positional",
        "m-twice-all-positional",
        "m-twice",
        "unknown-keyword",
        "unknown-keyword-and-missing",
    ],
)
def test_binding_errors(task_kwargs, positional, keywords, message):
    values = task_kwargs()
    args = list(values.values()) + [values["omega"]]
    kwargs = {name: values.get(name, 1) for name in keywords}
    with pytest.raises(TypeError) as caught:
        Task(*args[:positional], **kwargs)
    assert str(caught.value) == message


@pytest.mark.parametrize("positional", [0, 3, 6], ids=["all-keyword", "mixed", "all-positional"])
def test_binding_accepts_any_split(task_kwargs, positional):
    values = task_kwargs()
    names = list(values)
    task = Task(*[values[k] for k in names[:positional]], **{k: values[k] for k in names[positional:]})
    assert task.validate() is True


@pytest.mark.parametrize("name", ["m", "n", "c", "b_ij", "b_total", "omega"])
def test_none_is_not_absent(task_kwargs, name):
    with pytest.raises(TypeError, match=f"^argument '{name}': "):
        Task(**task_kwargs(**{name: None}))


# ---------------------------------------------------------------------------
# Integer arguments


@pytest.mark.parametrize("name", ["m", "n"])
@pytest.mark.parametrize(
    ("value", "size"),
    [(2, 2), (True, 1), (0, 0), (np.int64(2), 2), (np.uint8(2), 2), (Index(2), 2)],
    ids=["int", "bool", "zero", "numpy-int64", "numpy-uint8", "__index__"],
)
def test_size_accepted(task_kwargs, make_arrays, name, value, size):
    shape = {"m": 2, "n": 3, name: size}
    c, b_ij, omega = make_arrays(shape["m"], shape["n"])
    task = Task(**task_kwargs(**{name: value}, c=c, b_ij=b_ij, omega=omega))
    assert task.validate() is True


@pytest.mark.parametrize("name", ["m", "n"])
@pytest.mark.parametrize(
    ("value", "error"),
    [
        (2.0, TypeError),
        (np.float64(2.0), TypeError),
        ("2", TypeError),
        (-1, OverflowError),
        (np.int64(-1), OverflowError),
        (2**64, OverflowError),
        (-(2**64), OverflowError),
    ],
    ids=["float", "numpy-float64", "str", "negative", "numpy-negative", "2**64", "-2**64"],
)
def test_size_refused(task_kwargs, name, value, error):
    assert_refused(lambda: Task(**task_kwargs(**{name: value})), error, name)


def test_largest_size_is_converted_not_allocated(task_kwargs):
    # Only a shape mismatch can follow from m = 2**64 - 1; nothing that big is built.
    with pytest.raises(ValueError, match=f"^{COST_SHAPE}$"):
        Task(**task_kwargs(m=2**64 - 1))


@pytest.mark.parametrize(
    "value",
    [10, 1, True, 2**63 - 1, np.int64(10), np.uint64(10), Index(10)],
    ids=["int", "one", "bool", "int64-max", "numpy-int64", "numpy-uint64", "__index__"],
)
def test_budget_accepted(task_kwargs, value):
    assert Task(**task_kwargs(b_total=value)).validate() is True


@pytest.mark.parametrize(
    ("value", "error"),
    [
        (10.0, TypeError),
        (np.float64(10.0), TypeError),
        ("10", TypeError),
        (2**63, OverflowError),
        (-(2**63) - 1, OverflowError),
        (np.uint64(2**64 - 1), OverflowError),
    ],
    ids=["float", "numpy-float64", "str", "2**63", "-2**63-1", "numpy-uint64-max"],
)
def test_budget_refused(task_kwargs, value, error):
    assert_refused(lambda: Task(**task_kwargs(b_total=value)), error, "b_total")


@pytest.mark.parametrize("name", ["m", "b_total"])
@pytest.mark.parametrize("with_cause", [False, True], ids=["plain", "with-cause"])
def test_type_error_keeps_inner_cause(task_kwargs, name, with_cause):
    inner = TypeError("not today")
    root = KeyError("root")
    if with_cause:
        inner.__cause__ = root
    with pytest.raises(TypeError) as caught:
        Task(**task_kwargs(**{name: Failing(lambda: inner)}))
    assert str(caught.value) == f"argument '{name}': not today"
    assert caught.value.__cause__ is (root if with_cause else None)


@pytest.mark.parametrize("name", ["m", "b_total"])
@pytest.mark.parametrize(
    "error",
    [ValueError("odd"), ZeroDivisionError("odd"), OverflowError("odd")],
    ids=["ValueError", "ZeroDivisionError", "OverflowError"],
)
def test_other_conversion_errors_pass_unchanged(task_kwargs, name, error):
    with pytest.raises(type(error)) as caught:
        Task(**task_kwargs(**{name: Failing(lambda: error)}))
    assert caught.value is error
    assert str(caught.value) == "odd"


# ---------------------------------------------------------------------------
# Array arguments

INT_REFUSED = [
    ("list", lambda a: a.tolist()),
    ("tuple", lambda a: tuple(map(tuple, a.tolist()))),
    ("float64", lambda a: a.astype(np.float64)),
    ("int32", lambda a: a.astype(np.int32)),
    ("uint64", lambda a: a.astype(np.uint64)),
    ("big-endian", lambda a: a.astype(">i8")),
    ("object", lambda a: a.astype(object)),
    ("1-D", lambda a: a.ravel()),
    ("3-D", lambda a: a[np.newaxis]),
    ("0-D", lambda a: np.array(a[0, 0])),
    ("numpy-scalar", lambda a: a[0, 0]),
]

FLOAT_REFUSED = [
    ("list", lambda a: a.tolist()),
    ("int64", lambda a: a.astype(np.int64)),
    ("float32", lambda a: a.astype(np.float32)),
    ("big-endian", lambda a: a.astype(">f8")),
    ("longdouble", lambda a: a.astype(np.longdouble)),
    ("complex", lambda a: a.astype(np.complex128)),
    ("1-D", lambda a: a.ravel()),
    ("3-D", lambda a: a[np.newaxis]),
    ("0-D", lambda a: np.array(a[0, 0])),
]


@pytest.mark.parametrize(
    ("name", "convert"),
    [("c", f) for _, f in INT_REFUSED]
    + [("b_ij", f) for _, f in INT_REFUSED]
    + [("omega", f) for _, f in FLOAT_REFUSED],
    ids=[f"c-{i}" for i, _ in INT_REFUSED]
    + [f"b_ij-{i}" for i, _ in INT_REFUSED]
    + [f"omega-{i}" for i, _ in FLOAT_REFUSED],
)
def test_array_refused(task_kwargs, name, convert):
    kwargs = task_kwargs()
    value = convert(kwargs[name])
    with pytest.raises(TypeError) as caught:
        Task(**{**kwargs, name: value})
    message = str(caught.value)
    assert message.startswith(f"argument '{name}': '")
    assert "object cannot be converted to" in message
    assert caught.value.__cause__ is None


NATIVE_ORDER = "<" if sys.byteorder == "little" else ">"

# Each layout yields a view holding the same values as the row-major array
# it is given (whose rows are all equal, so that a broadcast can hold them).
LAYOUTS = [
    ("fortran", np.asfortranarray),
    ("reversed-twice", lambda a: np.ascontiguousarray(a[::-1, ::-1])[::-1, ::-1]),
    ("reversed-columns", lambda a: np.ascontiguousarray(a[:, ::-1])[:, ::-1]),
    ("every-other-row", lambda a: np.repeat(a, 2, axis=0)[::2]),
    ("every-other-column", lambda a: np.repeat(a, 2, axis=1)[:, ::2]),
    ("read-only", read_only),
    ("broadcast", lambda a: np.broadcast_to(a[0], a.shape)),
    ("unaligned", unaligned),
    ("subclass", lambda a: a.copy().view(ArraySubclass)),
    ("integers-as-longlong", lambda a: a.astype(np.longlong) if a.dtype == np.int64 else a),
    ("native-order-spelt-out", lambda a: a.astype(a.dtype.newbyteorder(NATIVE_ORDER))),
]


@pytest.mark.parametrize("layout", [f for _, f in LAYOUTS], ids=[i for i, _ in LAYOUTS])
def test_array_layouts_accepted(layout):
    m, n = 3, 4
    c = np.tile(np.array([-5, 0, 7, 2**62], dtype=np.int64), (m, 1))
    b_ij = np.tile(np.array([3, 1, 0, -2], dtype=np.int64), (m, 1))
    omega = np.tile(np.array([0.0, 0.25, 1.0, 0.5]), (m, 1))
    views = [layout(a) for a in (c, b_ij, omega)]
    for view, original in zip(views, (c, b_ij, omega)):
        assert np.array_equal(view, original)
    assert Task(m, n, views[0], views[1], 10, views[2]).validate() is True


# ---------------------------------------------------------------------------
# Validation


def _with_discount(omega, value):
    omega = omega.copy()
    omega.flat[-1] = value  # the last cell, so the whole matrix must be scanned
    return omega


@pytest.mark.parametrize(
    ("m", "n", "shapes", "discount", "b_total", "message"),
    [
        (2, 3, {"c_shape": (3, 2)}, None, 10, COST_SHAPE),
        (2, 3, {"c_shape": (1, 3)}, None, 10, COST_SHAPE),
        (0, 0, {"c_shape": (0, 1)}, None, 10, COST_SHAPE),
        (2, 3, {"b_shape": (2, 4)}, None, 10, RESOURCE_SHAPE),
        (2, 3, {"omega_shape": (3, 2)}, None, 10, DISCOUNT_SHAPE),
        (2, 3, {}, -0.5, 10, DISCOUNT_RANGE),
        (2, 3, {}, float(np.nextafter(1.0, 2.0)), 10, DISCOUNT_RANGE),
        (2, 3, {}, -float(np.nextafter(0.0, 1.0)), 10, DISCOUNT_RANGE),
        (2, 3, {}, float("inf"), 10, DISCOUNT_RANGE),
        (2, 3, {}, float("-inf"), 10, DISCOUNT_RANGE),
        (2, 3, {}, None, 0, BUDGET_SIGN),
        (2, 3, {}, None, -1, BUDGET_SIGN),
        (2, 3, {}, None, -(2**63), BUDGET_SIGN),
        (2, 3, {}, None, False, BUDGET_SIGN),
        (0, 0, {}, None, 0, BUDGET_SIGN),
        # Several failures: the first check in order is the one reported.
        (2, 3, {"c_shape": (3, 2), "b_shape": (3, 2), "omega_shape": (3, 2)}, None, 0, COST_SHAPE),
        (2, 3, {"c_shape": (2, 2)}, 5.0, 0, COST_SHAPE),
        (2, 3, {"b_shape": (3, 3)}, 5.0, 10, RESOURCE_SHAPE),
        (2, 3, {"omega_shape": (2, 2)}, -1.0, 0, DISCOUNT_SHAPE),
        (2, 3, {}, 2.0, 0, DISCOUNT_RANGE),
    ],
    ids=[
        "c-transposed",
        "c-missing-row",
        "c-empty-but-wrong",
        "b_ij-extra-column",
        "omega-transposed",
        "discount-negative",
        "discount-just-above-one",
        "discount-smallest-negative",
        "discount-inf",
        "discount-minus-inf",
        "budget-zero",
        "budget-negative",
        "budget-int64-min",
        "budget-false",
        "budget-zero-empty-task",
        "all-shapes-and-budget",
        "c-shape-before-range",
        "b_ij-shape-before-range",
        "omega-shape-before-range",
        "range-before-budget",
    ],
)
def test_validation_refuses(make_arrays, m, n, shapes, discount, b_total, message):
    c, b_ij, omega = make_arrays(m, n, **shapes)
    if discount is not None:
        omega = _with_discount(omega, discount)
    with pytest.raises(ValueError) as caught:
        Task(m, n, c, b_ij, b_total, omega)
    assert type(caught.value) is ValueError
    assert caught.value.args == (message,)


@pytest.mark.parametrize(
    ("m", "n", "discount", "b_total"),
    [
        (2, 3, 0.0, 10),
        (2, 3, 1.0, 10),
        (2, 3, -0.0, 10),
        (2, 3, float("nan"), 10),
        (2, 3, float(np.nextafter(0.0, 1.0)), 10),
        (2, 3, float(np.nextafter(1.0, 0.0)), 10),
        (0, 0, None, 1),
        (0, 5, None, 1),
        (3, 0, None, 1),
        (1, 1, None, 2**63 - 1),
    ],
    ids=[
        "discount-zero",
        "discount-one",
        "discount-negative-zero",
        "discount-nan",
        "discount-smallest-positive",
        "discount-just-below-one",
        "empty",
        "no-agents",
        "no-jobs",
        "largest-budget",
    ],
)
def test_validation_accepts(make_arrays, m, n, discount, b_total):
    c, b_ij, omega = make_arrays(m, n)
    if discount is not None:
        omega = _with_discount(omega, discount)
    task = Task(m, n, c, b_ij, b_total, omega)
    assert task.validate() is True
    assert task.validate() is True


@pytest.mark.parametrize(
    "fill",
    [0, -1, np.iinfo(np.int64).min, np.iinfo(np.int64).max],
    ids=["zero", "negative", "int64-min", "int64-max"],
)
def test_any_cost_and_resource_values_accepted(fill):
    c = np.full((2, 2), fill, dtype=np.int64)
    assert Task(2, 2, c, c.copy(), 1, np.zeros((2, 2))).validate() is True


# ---------------------------------------------------------------------------
# Reference and memory hygiene


def _refused_calls(kwargs, refused):
    def bad_shape():
        Task(**{**kwargs, "m": 7})

    def bad_discount():
        Task(**{**kwargs, "omega": kwargs["omega"] + 5.0})

    def bad_type():
        Task(**{**kwargs, "b_ij": refused})

    def bad_size():
        Task(**{**kwargs, "n": refused})

    return [(bad_shape, ValueError), (bad_discount, ValueError), (bad_type, TypeError), (bad_size, TypeError)]


def test_references_are_balanced(task_kwargs):
    kwargs = task_kwargs()
    refused = [[1, 2, 3], [4, 5, 6]]
    root = KeyError("root")

    def caused():
        error = TypeError("inner")
        error.__cause__ = root
        return error

    failing = Failing(caused)
    calls = _refused_calls(kwargs, refused)
    watched = [*kwargs.values(), refused, root, failing, Task]
    gc.collect()
    before = [sys.getrefcount(x) for x in watched]
    for _ in range(1000):
        Task(**kwargs)
        Task(*kwargs.values())
        for call, error in calls:
            try:
                call()
            except error:
                pass
        try:
            Task(**{**kwargs, "b_total": failing})
        except TypeError:
            pass
    gc.collect()
    after = [sys.getrefcount(x) for x in watched]
    assert after == before


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc/self/statm")
def test_memory_stays_flat(task_kwargs):
    # 4 x 5 matrices: a leaked copy of the three would cost ~500 bytes per task,
    # about 30 MB over the loop, well above the allowance.
    kwargs = task_kwargs(shape=(4, 5))
    refused_calls = _refused_calls(kwargs, [[1]])

    def run(count):
        for k in range(count):
            if k % 3 == 0:
                Task(**kwargs)
            else:
                call, error = refused_calls[k % len(refused_calls)]
                try:
                    call()
                except error:
                    pass

    run(20_000)
    gc.collect()
    before = resident_bytes()
    run(200_000)
    gc.collect()
    assert resident_bytes() - before < 10 * 2**20
