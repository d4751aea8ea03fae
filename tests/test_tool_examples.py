"""The examples of grids, pulses, coherence, the generator and saved measurements
(docstrings and script) run as shown."""

import doctest
import importlib
import pathlib
import subprocess
import sys

import numpy as np
import pytest

import vexlume


@pytest.mark.parametrize("module", ["vexlume._grid", "vexlume._pulse", "vexlume._coherence",
                                    "vexlume._generator", "vexlume._storage"])
def test_docstring_examples_run_as_shown(module):
    found = importlib.import_module(module)
    names = dict(np=np, vexlume=vexlume, Grid=vexlume.Grid)
    result = doctest.testmod(found, extraglobs=names, report=True)
    assert result.attempted > 0
    assert result.failed == 0


def test_spectral_coherence_example_runs(tmp_path):
    script = pathlib.Path(__file__).resolve().parents[1] / "examples" / "spectral_coherence.py"
    figure = tmp_path / "coherence.png"
    done = subprocess.run([sys.executable, str(script), "--realisations", "400", str(figure)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "mean coherence (weighted by the mean spectrum)" in done.stdout
    assert "timing jitter of the centres" in done.stdout
    assert figure.exists() or "matplotlib is not installed" in done.stdout
