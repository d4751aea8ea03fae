"""The summary as text: the carrier on its first line, the one SI formatter, pandas."""

import ast
import math
import pathlib

import numpy as np
import pytest

import vexlume
from vexlume._format import prefix_scale, si

from ensembles import shot_noise_limited, with_photons

PACKAGE = pathlib.Path(vexlume.__file__).parent


@pytest.mark.parametrize("value, unit, options, text", [
    (2e-11, "s", {}, "20 ps"),
    (999.96e-15, "s", {}, "1 ps"),                      # rounded before the prefix
    (1e-12 * (1 - 1e-15), "s", {}, "1 ps"),
    (1.55e-6, "m", dict(keep_zeros=True), "1.550 µm"),
    (2e-12, "J", dict(keep_zeros=True), "2.000 pJ"),
    (-2.0916e-31, "J", dict(keep_zeros=True), "-2.092e-31 J"),   # beyond the prefixes
    (1.5e9, "Hz", {}, "1.5 GHz"),
    (0.0, "J", {}, "0 J"),
    (math.nan, "J", dict(missing="—"), "—"),
    (math.inf, "s", {}, "inf s"),
    (123456.0, "s", dict(digits=3), "123 ks"),
])
def test_one_si_formatter(value, unit, options, text):
    assert si(value, unit, **options) == text


@pytest.mark.parametrize("value, options, expected", [
    (3e-13, {}, ("f", 1e-15)), (5.0, {}, ("", 1.0)), (5e3, {}, ("", 1.0)),
    (0.0, {}, ("", 1.0)), (math.nan, {}, ("", 1.0)), (1e-30, {}, ("y", 1e-24)),
    (1e-30, dict(smallest=1e-18), ("a", 1e-18)), (5e3, dict(largest=1e3), ("k", 1e3)),
])
def test_prefix_scale_puts_a_value_at_one_or_more(value, options, expected):
    assert prefix_scale(value, **options) == expected


def _coherent(w, photons=5000, realisations=200):
    """A coherent Gaussian pulse centred on the middle of the grid `w`."""
    shape = np.exp(-(((w - w.mean()) / (0.1 * np.ptp(w))) ** 2)).astype(complex)
    pulse = with_photons(shape, w, photons)
    return vexlume.measure(shot_noise_limited(pulse, w, realisations, seed=3), w, seed=1,
                           progress=False)


def test_the_first_line_shows_the_carrier_so_a_grid_in_hz_stands_out():
    grid = vexlume.Grid.from_wavelength(1550e-9, 256, time_window=8e-12)
    in_rad = _coherent(grid.w).summary()
    first = str(in_rad).splitlines()[0]
    assert first.startswith("gate ") and first.endswith("; carrier 1.550 µm")
    assert in_rad.carrier_wavelength == pytest.approx(1550e-9, rel=1e-3)
    assert first in in_rad._repr_html_()
    # the same numbers taken as Hz: a far-infrared carrier 2π times longer
    hz = grid.w / (2 * np.pi)
    try:
        in_hz = _coherent(hz).summary()
    except vexlume.VexlumeValueError:
        pytest.skip("this version refuses the grid in Hz outright")
    assert in_hz.carrier_wavelength == pytest.approx(2 * np.pi * 1550e-9, rel=1e-3)
    assert str(in_hz).splitlines()[0].endswith(f"; carrier {in_hz.carrier_wavelength * 1e6:.3f} µm")


def test_to_dataframe_without_pandas_says_how_to_install_it(monkeypatch):
    grid = vexlume.Grid.from_wavelength(1550e-9, 64, time_window=4e-12)
    summary = _coherent(grid.w, realisations=20).summary()
    monkeypatch.setitem(__import__("sys").modules, "pandas", None)
    with pytest.raises(ImportError, match="pip install pandas") as caught:
        summary.to_dataframe()
    assert isinstance(caught.value, vexlume.VexlumeImportError)
    assert isinstance(caught.value, vexlume.VexlumeRuntimeError)


def _module_imports(path):
    """The package modules `path` imports when it is imported (not inside functions or
    for type checking only)."""
    found = set()
    pending = list(ast.parse(path.read_text()).body)
    while pending:
        node = pending.pop()
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.Lambda)) or (
                isinstance(node, ast.If) and "TYPE_CHECKING" in ast.unparse(node.test)):
            continue
        if isinstance(node, ast.ImportFrom) and node.level == 1:
            found.update([node.module] if node.module else [a.name for a in node.names])
        pending.extend(ast.iter_child_nodes(node))
    return found


#: Every module of the package but its front page, which imports them all.
PACKAGE_MODULES = sorted(path.stem for path in PACKAGE.glob("*.py") if path.stem != "__init__")


@pytest.mark.parametrize("module", PACKAGE_MODULES)
def test_no_module_of_the_package_imports_itself_through_others(module):
    modules = {path.stem: path for path in PACKAGE.glob("*.py")}
    graph = {name: _module_imports(path) & set(modules) for name, path in modules.items()}
    reached, pending = set(), [(module, (module,))]
    while pending:
        name, trail = pending.pop()
        for following in graph[name]:
            assert following != module, " -> ".join(trail + (following,))
            if following not in reached:
                reached.add(following)
                pending.append((following, trail + (following,)))
