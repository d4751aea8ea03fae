"""The installed package's version."""

from __future__ import annotations

from importlib import metadata

try:
    VERSION: str = metadata.version("vexlume")
except metadata.PackageNotFoundError:  # running from a source tree
    VERSION = "0+unknown"
