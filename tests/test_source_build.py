"""Building from source: what a user without FFTW is told."""

import os
import pathlib
import shutil
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The venv's own cmake (pip's) when pytest runs from one that has it.
CMAKE = shutil.which("cmake", path=os.pathsep.join(
    [str(pathlib.Path(sys.executable).parent), os.environ.get("PATH", "")]))


@pytest.mark.skipif(CMAKE is None or not (ROOT / "CMakeLists.txt").exists(),
                    reason="needs cmake and the source tree")
def test_missing_fftw_stops_the_build_naming_the_package_for_each_system(tmp_path):
    environment = dict(os.environ, PKG_CONFIG_LIBDIR=str(tmp_path / "none"), PKG_CONFIG_PATH="")
    result = subprocess.run([CMAKE, "-S", str(ROOT), "-B", str(tmp_path / "build"),
                             "-DVEXLUME_PYTHON_MODULE=OFF"],
                            capture_output=True, text=True, env=environment, timeout=300)
    assert result.returncode != 0
    message = " ".join(result.stderr.split())
    for install in ["apt-get install libfftw3-dev pkg-config",
                    "dnf install fftw-devel pkgconf-pkg-config", "pacman -S fftw pkgconf",
                    "conda install -c conda-forge fftw pkg-config",
                    "brew install fftw pkg-config"]:
        assert install in message
