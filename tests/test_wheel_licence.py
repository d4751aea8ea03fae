"""The licence a wheel states matches what it carries: FFTW (GPL-2.0-or-later)
copied into a repaired wheel makes the whole `MIT AND GPL-2.0-or-later`, with
FFTW's licence text inside; a wheel without FFTW of its own stays MIT."""

import importlib.metadata
import importlib.util
import pathlib

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def load_license_tool():
    spec = importlib.util.spec_from_file_location("license_wheel",
                                                  ROOT / "tools" / "license_wheel.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def test_installed_wheel_states_the_licence_of_what_it_carries():
    distribution = importlib.metadata.distribution("vexlume")
    files = {str(path) for path in distribution.files or ()}
    vendored_fftw = any(path.startswith("vexlume.libs/libfftw3") for path in files)
    metadata = distribution.metadata
    licence_files = set(metadata.get_all("License-File") or ())
    assert "LICENSE" in licence_files
    if vendored_fftw:
        assert metadata["License-Expression"] == "MIT AND GPL-2.0-or-later"
        assert {"fftw/COPYRIGHT", "fftw/COPYING"} <= licence_files
        folder = next(path for path in files if path.endswith(".dist-info/METADATA"))
        folder = folder.rsplit("/", 1)[0]
        copying = distribution.locate_file(f"{folder}/licenses/fftw/COPYING")
        assert "GNU GENERAL PUBLIC LICENSE" in pathlib.Path(copying).read_text()
    else:
        assert metadata["License-Expression"] == "MIT"


HEADER = "Metadata-Version: 2.4\nName: vexlume\n"


@pytest.mark.parametrize("metadata, error", [
    (HEADER + "License-Expression: MIT AND GPL-2.0-or-later\n\nbody", "already states"),
    (HEADER + "License: MIT\n\nbody", "no single License-Expression"),
    (HEADER + "License-Expression: Apache-2.0\n\nbody", "unexpected License-Expression"),
])
def test_relicensing_refuses_metadata_it_does_not_expect(metadata, error):
    tool = load_license_tool()
    with pytest.raises(SystemExit, match=error):
        tool.relicensed_metadata(metadata)


def test_relicensing_lists_fftw_files_in_the_header_only():
    tool = load_license_tool()
    text = tool.relicensed_metadata(
        HEADER + "License-Expression: MIT\nLicense-File: LICENSE\nRequires-Dist: numpy\n\n"
        "License-File: in the description\n")
    header, body = text.split("\n\n", 1)
    assert header.splitlines()[2:] == [
        "License-Expression: MIT AND GPL-2.0-or-later", "License-File: LICENSE",
        "License-File: fftw/COPYRIGHT", "License-File: fftw/COPYING", "Requires-Dist: numpy"]
    assert body == "License-File: in the description\n"


def test_installed_wheel_records_files_only():
    # A folder listed in RECORD (as a rewritten wheel once had) breaks `auditwheel show`.
    record = importlib.metadata.distribution("vexlume").read_text("RECORD") or ""
    assert record
    folders = [line for line in record.splitlines() if line.split(",", 1)[0].endswith("/")]
    assert not folders
