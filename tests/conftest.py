import os
import subprocess
import sys

import pytest

# Physical constants as the native modules use them: ħ/2 in J·s (the vacuum's
# half photon per mode) and ħ.
HALF_HBAR = 5.272859085e-35
HBAR = 2 * HALF_HBAR


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                          env=full_env, timeout=timeout)


@pytest.fixture
def python_subprocess():
    return run_python


def run_on_terminal(code, args=(), env=None, columns=None, timeout=60):
    """Runs `code` in a fresh interpreter with standard error on a pseudo-terminal
    (`columns` wide when given); returns its standard output and what the terminal
    received, both as text."""
    import fcntl
    import pty
    import select
    import struct
    import termios

    leader, follower = pty.openpty()
    if columns is not None:
        fcntl.ioctl(follower, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    process = subprocess.Popen([sys.executable, "-c", code, *args], stdin=subprocess.DEVNULL,
                               stdout=subprocess.PIPE, stderr=follower,
                               env=dict(os.environ, **(env or {})))
    os.close(follower)
    captured = b""
    while select.select([leader], [], [], timeout)[0]:
        try:
            chunk = os.read(leader, 4096)
        except OSError:  # the terminal closes when the child exits
            break
        if not chunk:
            break
        captured += chunk
    stdout, _ = process.communicate(timeout=timeout)
    os.close(leader)
    return stdout.decode(), captured.decode("utf-8")


# --- the vexlume package ---------------------------------------------------------------
# The package tests run against the installed package and its compiled `_native`; when
# that is missing they fail. Only when asked, with --native-model or
# VEXLUME_NATIVE_MODEL=1, does tests/measure_model.py (the independent NumPy model the
# tests compare with) stand in for it.

import importlib.util  # noqa: E402
import pathlib  # noqa: E402

TESTS = pathlib.Path(__file__).resolve().parent
SOURCE_PACKAGE_PARENT = TESTS.parent / "python"

# Run first in a child interpreter, so that it sees the same vexlume as the tests.
VEXLUME_PRELUDE = f"""
import importlib.util, pathlib, sys
if importlib.util.find_spec("vexlume") is None:
    sys.path.insert(0, {str(SOURCE_PACKAGE_PARENT)!r})
if __import__("os").environ.get("VEXLUME_NATIVE_MODEL") == "1":
    sys.path.insert(0, {str(TESTS)!r})
    import measure_model
    sys.modules["vexlume._native"] = measure_model
"""

VEXLUME_NATIVE = "not loaded"


def pytest_addoption(parser):
    parser.addoption("--native-model", action="store_true",
                     help="test the vexlume package against the NumPy model of its native module")


def pytest_configure(config):
    global VEXLUME_NATIVE
    if config.getoption("--native-model"):
        os.environ["VEXLUME_NATIVE_MODEL"] = "1"
    exec(compile(VEXLUME_PRELUDE, "<vexlume prelude>", "exec"), {})
    import vexlume._native as native

    VEXLUME_NATIVE = ("NumPy model (tests/measure_model.py)"
                      if native.__name__ == "measure_model" else native.__file__)


def pytest_report_header(config):
    return f"vexlume native module: {VEXLUME_NATIVE}"


def native_is_model():
    import vexlume._native as native

    return native.__name__ == "measure_model"


@pytest.fixture
def vexlume_child():
    """Runs `code` in a fresh interpreter that imports the same vexlume as the tests."""
    def run(code, timeout=60):
        return run_python(VEXLUME_PRELUDE + "\n" + code, timeout=timeout)
    return run
