"""Small stand-ins and array layouts shared by the test modules."""

from __future__ import annotations

import numpy as np


class Index:
    """An integer-like that is not an int, like NumPy's integer scalars."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value

    def __repr__(self):
        return f"Index({self.value!r})"


class Real:
    """A float-like that is not a float."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value

    def __repr__(self):
        return f"Real({self.value!r})"


def unaligned(a):
    """The same values, one byte off alignment (object arrays stay as they are)."""
    if a.dtype.hasobject:
        return a
    raw = np.zeros(a.nbytes + 1, dtype=np.uint8)
    view = raw[1:].view(a.dtype).reshape(a.shape)
    view[...] = a
    return view


def read_only(a):
    a = a.copy()
    a.flags.writeable = False
    return a
