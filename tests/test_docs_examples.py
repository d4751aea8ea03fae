"""The quick start in the README and on the documentation's front page runs as shown."""

import contextlib
import io
import pathlib
import re

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
PYTHON_BLOCK = re.compile(r"^```python\n(.*?)^```", re.MULTILINE | re.DOTALL)


@pytest.mark.parametrize("page", ["README.md", "docs/index.md"])
def test_the_quick_start_runs_and_prints_the_summary(page):
    path = ROOT / page
    if not path.exists():
        pytest.skip(f"{page} is not beside the tests")
    blocks = PYTHON_BLOCK.findall(path.read_text(encoding="utf-8"))
    assert blocks, f"{page} has no Python example"
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        for block in blocks:
            exec(compile(block, page, "exec"), {"__name__": "__quick_start__"})
    table = printed.getvalue()
    assert "RIN/SNL" in table and "jitter/expected" in table
    assert [line.split()[0] for line in table.splitlines()
            if line.startswith(("unfiltered", "attenuator", "band-pass"))] == \
        ["unfiltered", "attenuator", "band-pass"]
