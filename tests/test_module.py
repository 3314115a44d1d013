"""The module as the host sees it: import, registration, classes, signatures."""

from __future__ import annotations

import inspect

import pytest

import corvane

CLASSES = [corvane.Task, corvane.AntColonyAssignmentSolver, corvane.ProbabilisticAssignmentSolver]
CLASS_IDS = [cls.__name__ for cls in CLASSES]


def test_import_does_not_load_numpy(run_python):
    run_python("""
        import sys
        import corvane
        assert 'numpy' not in sys.modules, 'numpy was imported with corvane'
    """)


def test_module_exports():
    assert corvane.__all__ == ["Task", "AntColonyAssignmentSolver", "ProbabilisticAssignmentSolver"]
    assert all(isinstance(getattr(corvane, name), type) for name in corvane.__all__)
    assert corvane.__doc__ == ""


def test_signatures_load_with_warnings_as_errors(run_python):
    run_python(
        """
        import inspect
        import corvane
        for name in corvane.__all__:
            inspect.signature(getattr(corvane, name))
        """,
        "-W",
        "error",
    )


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_IDS)
def test_class_names(cls):
    name = cls.__name__
    assert repr(cls) == f"<class 'corvane.{name}'>"
    assert cls.__qualname__ == name
    assert cls.__module__ == "corvane"


def test_second_initialisation_returns_the_same_module(run_python):
    run_python("""
        import ctypes
        import corvane
        before = list(corvane.__all__)
        classes = [getattr(corvane, name) for name in before]
        init = ctypes.PyDLL(corvane.__file__).PyInit_corvane
        init.restype = ctypes.py_object
        assert init() is corvane
        assert corvane.__all__ == before, corvane.__all__
        assert [getattr(corvane, name) for name in before] == classes
    """)


def test_reimport_after_removal_returns_the_same_module(run_python):
    run_python("""
        import importlib
        import sys
        import corvane
        old = corvane
        del sys.modules['corvane']
        new = importlib.import_module('corvane')
        assert new is old
        assert new.__all__ == ['Task', 'AntColonyAssignmentSolver', 'ProbabilisticAssignmentSolver']
    """)


@pytest.mark.parametrize(
    "main_imports_first",
    [True, False],
    ids=["main-interpreter-first", "subinterpreter-first"],
)
def test_subinterpreter_is_refused(run_python, main_imports_first):
    pytest.importorskip("_testcapi")
    result = run_python(f"""
        import _testcapi
        if {main_imports_first}:
            import corvane
        rc = _testcapi.run_in_subinterp('import corvane')
        assert rc == -1, rc
        # A refused sub-interpreter must not lock the main one out.
        import corvane
        corvane.ProbabilisticAssignmentSolver()
    """)
    assert "ImportError" in result.stderr


@pytest.mark.parametrize(
    ("target", "expected"),
    [
        (corvane.Task, "(m, n, c, b_ij, b_total, omega)"),
        (
            corvane.AntColonyAssignmentSolver,
            "(num_ants=20, kmax=100, alpha=1.0, beta=2.0, rho=0.1, initial_pheromone=1.0)",
        ),
        (corvane.ProbabilisticAssignmentSolver, "(kmax=100)"),
    ],
    ids=CLASS_IDS,
)
def test_constructor_signatures(target, expected):
    assert str(inspect.signature(target)) == expected


@pytest.mark.parametrize(
    ("method", "expected"),
    [
        (corvane.Task.validate, "($self)"),
        (corvane.AntColonyAssignmentSolver.solve, "($self, task)"),
        (corvane.ProbabilisticAssignmentSolver.solve, "($self, task)"),
    ],
    ids=["Task.validate", "AntColonyAssignmentSolver.solve", "ProbabilisticAssignmentSolver.solve"],
)
def test_method_signatures(method, expected):
    assert method.__text_signature__ == expected
    assert not method.__doc__


@pytest.mark.parametrize("cls", CLASSES, ids=CLASS_IDS)
def test_classes_cannot_be_subclassed(cls):
    with pytest.raises(TypeError):
        type("Derived", (cls,), {})


def _instances(task_kwargs):
    return [
        corvane.Task(**task_kwargs()),
        corvane.AntColonyAssignmentSolver(),
        corvane.ProbabilisticAssignmentSolver(),
    ]


@pytest.mark.parametrize("index", range(len(CLASSES)), ids=CLASS_IDS)
def test_instances_are_closed(task_kwargs, index):
    instance = _instances(task_kwargs)[index]
    assert not hasattr(instance, "__dict__")
    public = [name for name in dir(type(instance)) if not name.startswith("_")]
    for attribute in ["extra", *public]:
        with pytest.raises(AttributeError):
            setattr(instance, attribute, 1)


def test_extension_holds_no_reference_construction():
    """The plain construction is a test oracle and benchmark baseline only."""
    with open(corvane.__file__, "rb") as extension:
        binary = extension.read()
    for name in [b"solve_literally", b"build_selection_literally", b"build_ant_solution", b"LiteralAnts"]:
        assert name not in binary, name
    assert b"PyInit_corvane" in binary  # the file really is the module
