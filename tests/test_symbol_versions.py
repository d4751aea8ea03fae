"""The versioned C and C++ runtime symbols the compiled parts need.

A wheel runs on systems whose runtime libraries provide every symbol version
it asks for, so a new requirement above the oldest systems we build for
(manylinux_2_28: glibc 2.28, the libstdc++ of GCC 8) should be a decision,
not an accident. Which of the listed ones a build asks for depends on the
build machine (a build on glibc 2.28 needs none of them).

An installed manylinux wheel makes a promise of its own: no file of it, the
vendored FFTW included, asks for a glibc newer than its tag names, and one
tagged manylinux_2_28 or older asks for nothing above that baseline at all.
"""

import pathlib
import re
import shutil
import subprocess
from importlib import metadata

import pytest

BASELINE = {"GLIBC": (2, 28), "GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11), "GCC": (8, 0, 0)}

# Symbols allowed above the baseline, with the newest version accepted for
# each, and why they are there.
ABOVE_BASELINE = {
    # Built on glibc 2.34 or later every libpthread function carries 2.34.
    "pthread_once": "GLIBC_2.34",               # std::call_once
    "pthread_cond_clockwait": "GLIBC_2.34",     # condition_variable::wait_for
    "pthread_mutex_clocklock": "GLIBC_2.34",    # timed_mutex::try_lock_for
    "pthread_mutex_trylock": "GLIBC_2.34",      # timed_mutex::try_lock
    # The C library's exp and log without the old error handling (glibc 2.29).
    "exp": "GLIBC_2.29",
    "log": "GLIBC_2.29",
    # std::allocator's array-length check (GCC 11), left in by unoptimised
    # and sanitizer builds.
    "_ZSt28__throw_bad_array_new_lengthv": "GLIBCXX_3.4.29",
    # Copying and destroying a std::exception_ptr, out of line since GCC 11.
    "_ZNSt15__exception_ptr13exception_ptr9_M_addrefEv": "CXXABI_1.3.13",
    "_ZNSt15__exception_ptr13exception_ptr10_M_releaseEv": "CXXABI_1.3.13",
    "_ZNSt18condition_variable4waitERSt11unique_lockISt5mutexE": "GLIBCXX_3.4.30",
}

UNDEFINED = re.compile(r"\*UND\*\s+\S+\s+\(?([A-Z]+)_([0-9.]+)\)?\s+(\S+)$")


def version(text):
    return tuple(int(part) for part in text.split("."))


def needed_versions(path):
    """{symbol: "PREFIX_x.y"} for every versioned symbol the object imports."""
    listing = subprocess.run(["objdump", "-T", str(path)], capture_output=True, text=True,
                             check=True).stdout
    needed = {}
    for line in listing.splitlines():
        match = UNDEFINED.search(line)
        if match:
            prefix, number, symbol = match.groups()
            needed[symbol] = f"{prefix}_{number}"
    return needed


def compiled_parts():
    import _lib_vexlume
    import vexlume._native

    package = pathlib.Path(vexlume._native.__file__).parent
    return {"_lib_vexlume": pathlib.Path(_lib_vexlume.__file__),
            "vexlume._native": pathlib.Path(vexlume._native.__file__),
            "libvexlume_core": package / "libvexlume_core.so"}


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)")
@pytest.mark.parametrize("part", ["_lib_vexlume", "vexlume._native", "libvexlume_core"])
def test_no_symbol_version_above_the_oldest_supported_systems_unless_listed(part):
    needed = needed_versions(compiled_parts()[part])
    assert needed, "objdump listed no versioned symbol: the parser no longer fits its output"
    above = {}
    for symbol, full in sorted(needed.items()):
        prefix, number = full.split("_", 1)
        if prefix not in BASELINE or version(number) > BASELINE[prefix]:
            above[symbol] = full
    unexpected = {}
    for symbol, full in above.items():
        allowed = ABOVE_BASELINE.get(symbol, "_0")
        prefix, number = full.split("_", 1)
        if allowed.split("_", 1)[0] != prefix or version(number) > version(allowed.split("_", 1)[1]):
            unexpected[symbol] = full
    assert not unexpected, (
        f"{part} needs symbol versions newer than manylinux_2_28 provides: {unexpected} "
        f"(all of its needs above that: {above})")


def manylinux_glibc():
    """(major, minor) of the glibc the installed wheel's manylinux tag names, or None
    when vexlume was not installed from a manylinux wheel (a source build)."""
    try:
        wheel = metadata.distribution("vexlume").read_text("WHEEL") or ""
    except metadata.PackageNotFoundError:
        return None
    tags = re.findall(r"^Tag: .*-manylinux_(\d+)_(\d+)_x86_64$", wheel, flags=re.MULTILINE)
    return min((int(major), int(minor)) for major, minor in tags) if tags else None


def wheel_files():
    """Every shared object the installed distribution holds (vendored libraries too)."""
    distribution = metadata.distribution("vexlume")
    return {str(file): pathlib.Path(distribution.locate_file(file))
            for file in distribution.files or () if ".so" in file.name}


@pytest.mark.skipif(shutil.which("objdump") is None, reason="needs objdump (binutils)")
@pytest.mark.skipif(manylinux_glibc() is None, reason="not installed from a manylinux wheel")
def test_every_file_of_a_manylinux_wheel_runs_on_the_glibc_its_tag_names():
    glibc = manylinux_glibc()
    baseline = dict(BASELINE, GLIBC=glibc)
    # Below glibc 2.34 the listed exceptions would not load: the baseline holds whole.
    allowed = ABOVE_BASELINE if glibc >= (2, 34) else {}
    files = wheel_files()
    assert {"_lib_vexlume.abi3.so", "vexlume/_native.abi3.so",
            "vexlume/libvexlume_core.so"} <= set(files)
    assert any(name.startswith("vexlume.libs/libfftw3") for name in files), files
    unexpected = {}
    for name, path in sorted(files.items()):
        for symbol, full in needed_versions(path).items():
            prefix, number = full.split("_", 1)
            if prefix in baseline and version(number) <= baseline[prefix]:
                continue
            allowed_prefix, allowed_number = allowed.get(symbol, "_0").split("_", 1)
            if prefix == allowed_prefix and version(number) <= version(allowed_number):
                continue
            unexpected.setdefault(name, {})[symbol] = full
    assert not unexpected, (
        f"files of the manylinux_{glibc[0]}_{glibc[1]} wheel need newer symbol versions: "
        f"{unexpected}")
