"""Old home of the argument checks, kept while callers move to :mod:`vexlume._request`."""

from ._request import *  # noqa: F401,F403
