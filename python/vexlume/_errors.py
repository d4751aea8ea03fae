"""The exceptions raised by vexlume.

Every error the package raises derives from :class:`VexlumeError`, so
``except vexlume.VexlumeError`` catches them all. Errors about the arguments of a call
also derive from the built-in :class:`ValueError` or :class:`TypeError`, and a failure
inside the computation from :class:`RuntimeError`, so code written against the
built-in types keeps working: a file that cannot be written is a :class:`VexlumeOSError`
(an :class:`OSError`), a missing optional dependency a :class:`VexlumeImportError` (an
:class:`ImportError`). ``KeyboardInterrupt`` (Ctrl-C) is never wrapped.

All of them carry just their message, so they pickle and cross process boundaries
(``multiprocessing``, ``concurrent.futures``) unchanged.

:class:`VexlumeWarning` (a :class:`UserWarning`) marks results that are computed but
probably not what was meant: a gate that looks like it was given in the wrong unit, or an
ensemble without vacuum noise whose ratios to the quantum limits mean nothing. Turn it into
an error with ``warnings.simplefilter("error", vexlume.VexlumeWarning)``.
"""

from __future__ import annotations

__all__ = ["VexlumeError", "VexlumeValueError", "VexlumeTypeError", "VexlumeRuntimeError",
           "VexlumeOSError", "VexlumeImportError", "VexlumeWarning"]


class VexlumeError(Exception):
    """Base class of every error raised by vexlume."""

    __module__ = "vexlume"


class VexlumeValueError(VexlumeError, ValueError):
    """An argument has the right type but a wrong value, shape or length."""

    __module__ = "vexlume"


class VexlumeTypeError(VexlumeError, TypeError):
    """An argument has a type or dtype that vexlume does not accept."""

    __module__ = "vexlume"


class VexlumeRuntimeError(VexlumeError, RuntimeError):
    """The computation itself failed (for example, memory ran out)."""

    __module__ = "vexlume"


class VexlumeOSError(VexlumeError, OSError):
    """A file could not be written (a full disk, a folder without write permission); the
    file that was there before is left as it was."""

    __module__ = "vexlume"


class VexlumeImportError(VexlumeRuntimeError, ImportError):
    """An optional dependency that the call needs is not installed; the message says how
    to install it."""

    __module__ = "vexlume"


class VexlumeWarning(UserWarning):
    """A result that is computed but probably not what was meant."""

    __module__ = "vexlume"
