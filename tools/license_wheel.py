#!/usr/bin/env python3
"""States the licence of a repaired wheel as a whole.

`auditwheel repair` copies FFTW (GPL-2.0-or-later) into the wheel, beside our
MIT code. This rewrites the wheel in place so that it says so: FFTW's
copyright notice and licence text go into the wheel's licence folder, its
metadata lists them and gives the expression for the whole binary
(``MIT AND GPL-2.0-or-later``), and RECORD is brought up to date.

Usage: tools/license_wheel.py WHEEL [WHEEL ...]
"""

from __future__ import annotations

import base64
import hashlib
import io
import pathlib
import sys
import zipfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Where FFTW's notice and licence text lie in this checkout, and their names in
# the wheel's licence folder.
FFTW_LICENSE_FILES = {"fftw/COPYRIGHT": "licenses/fftw/COPYRIGHT",
                      "fftw/COPYING": "licenses/fftw/COPYING"}
SOURCE_LICENSE = "MIT"
BINARY_LICENSE = "MIT AND GPL-2.0-or-later"


def record_line(name: str, data: bytes) -> str:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return f"{name},sha256={digest},{len(data)}"


def relicensed_metadata(metadata: str) -> str:
    """The METADATA text with the binary's licence expression and FFTW's files listed."""
    lines = metadata.split("\n")
    # Fields live in the header, which ends at the first empty line; the
    # description after it is free text.
    header_end = lines.index("") if "" in lines else len(lines)
    expression = [i for i, line in enumerate(lines[:header_end])
                  if line.startswith("License-Expression:")]
    if len(expression) != 1:
        raise SystemExit("METADATA has no single License-Expression field: "
                         "build with a backend that writes core metadata 2.4")
    given = lines[expression[0]].split(":", 1)[1].strip()
    if given == BINARY_LICENSE:
        raise SystemExit("the wheel already states FFTW's licence")
    if given != SOURCE_LICENSE:
        raise SystemExit(f"unexpected License-Expression {given!r}, expected {SOURCE_LICENSE!r}")
    lines[expression[0]] = f"License-Expression: {BINARY_LICENSE}"
    # The new License-File fields go after the existing ones (or after the
    # expression), inside the header block that ends at the first empty line.
    files = [i for i, line in enumerate(lines[:header_end]) if line.startswith("License-File:")]
    position = (files[-1] if files else expression[0]) + 1
    lines[position:position] = [f"License-File: {name}" for name in FFTW_LICENSE_FILES]
    return "\n".join(lines)


def relicense(wheel: pathlib.Path) -> None:
    with zipfile.ZipFile(wheel) as archive:
        entries = [(info, archive.read(info)) for info in archive.infolist()]
    names = [info.filename for info, _ in entries]
    if not any("/libfftw3" in name for name in names):
        raise SystemExit(f"{wheel.name} carries no FFTW: nothing to relicense "
                         "(run it on the wheel auditwheel repaired)")
    dist_info = {name.split("/", 1)[0] for name in names
                 if name.split("/", 1)[0].endswith(".dist-info")}
    if len(dist_info) != 1:
        raise SystemExit(f"{wheel.name}: expected one .dist-info folder, found {sorted(dist_info)}")
    (folder,) = dist_info
    record_name = f"{folder}/RECORD"

    contents: dict[str, tuple[zipfile.ZipInfo | None, bytes]] = {
        info.filename: (info, data) for info, data in entries if info.filename != record_name}
    metadata_name = f"{folder}/METADATA"
    info, metadata = contents[metadata_name]
    contents[metadata_name] = (info, relicensed_metadata(metadata.decode()).encode())
    for name, source in FFTW_LICENSE_FILES.items():
        contents[f"{folder}/licenses/{name}"] = (None, (ROOT / source).read_bytes())

    # RECORD lists files only: a folder's entry in it breaks readers such as auditwheel show.
    record = "".join(record_line(name, data) + "\n" for name, (_, data) in contents.items()
                     if not name.endswith("/"))
    record += f"{record_name},,\n"
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, (info, data) in contents.items():
            if info is None:
                info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
                info.external_attr = 0o644 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            archive.writestr(info, data)
        archive.writestr(zipfile.ZipInfo(record_name, date_time=(2026, 1, 1, 0, 0, 0)), record,
                         compress_type=zipfile.ZIP_DEFLATED)
    wheel.write_bytes(buffer.getvalue())


def main(arguments: list[str]) -> None:
    if not arguments:
        raise SystemExit(__doc__)
    for argument in arguments:
        relicense(pathlib.Path(argument))
        print(f"{argument}: License-Expression {BINARY_LICENSE}, FFTW's licence text added")


if __name__ == "__main__":
    main(sys.argv[1:])
