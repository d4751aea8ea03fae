"""The examples in the docstrings of grids, pulses and coherence run as shown."""

import doctest
import importlib

import numpy as np
import pytest

import vexlume


@pytest.mark.parametrize("module", ["vexlume._grid", "vexlume._pulse", "vexlume._coherence"])
def test_docstring_examples_run_as_shown(module):
    found = importlib.import_module(module)
    names = dict(np=np, vexlume=vexlume, Grid=vexlume.Grid)
    result = doctest.testmod(found, extraglobs=names, report=True)
    assert result.attempted > 0
    assert result.failed == 0
