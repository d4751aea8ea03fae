"""The cluster: every worker's vexlume build checked, and the cores a task may use."""

from __future__ import annotations

import hashlib
import importlib
import os
import platform
import warnings
from typing import Any

from .._errors import VexlumeRuntimeError, VexlumeWarning

__all__ = ["check_workers", "current_client", "task_threads"]


def current_client() -> Any | None:
    """The distributed Client in use, or None (Dask's local scheduler)."""
    try:
        from distributed import default_client
    except ImportError:  # pragma: no cover - dask without distributed
        return None
    try:
        return default_client()
    except ValueError:
        return None


def _build() -> dict[str, Any]:
    """What makes seeded bits the same: the package version, the compiled module's
    contents and the machine type."""
    from .. import __version__

    path = getattr(importlib.import_module("vexlume._native"), "__file__", None)
    digest = ""
    if path:
        with open(path, "rb") as module:
            digest = hashlib.sha256(module.read()).hexdigest()[:16]
    return {"version": __version__, "native": digest, "machine": platform.machine()}


def _worker_setup(threads_on_host: dict[str, int], dask_worker: Any = None
                  ) -> dict[str, Any]:
    """Runs on every worker: its build, and the threads one of its tasks may use (its
    host's processors divided among all Dask threads there). Sizes the worker's vexlume
    pool to its share of cores (that times its Dask threads) unless its environment sets
    ``VEXLUME_NUM_THREADS`` already."""
    from distributed.comm import get_address_host

    cpus = len(os.sched_getaffinity(0))
    host_threads = threads_on_host.get(get_address_host(dask_worker.address), 1)
    per_task = max(1, cpus // max(host_threads, 1))
    if "VEXLUME_NUM_THREADS" not in os.environ:
        os.environ["VEXLUME_NUM_THREADS"] = str(per_task * dask_worker.state.nthreads)
    return {**_build(), "per_task": per_task, "pool": os.environ["VEXLUME_NUM_THREADS"]}


def _takes_n_workers(client: Any) -> bool:
    """Newer clients report at most a few workers unless asked for all."""
    import inspect

    return "n_workers" in inspect.signature(client.scheduler_info).parameters


_checked: dict[tuple[int, frozenset[str]], dict[str, int]] = {}


def check_workers(client: Any | None = None) -> dict[str, int]:
    """Check that every worker runs this vexlume build, and size their pools.

    Called by :func:`measure` and :func:`coherent_ensemble` before they build any task
    (once per set of workers). A task may use its host's processors divided among all
    Dask threads on that host, and is capped to that many vexlume threads; a worker's
    vexlume pool is sized to that times its Dask threads, through
    ``VEXLUME_NUM_THREADS`` in the worker's process, unless the worker's environment sets
    it already (it takes effect where the pool has not started yet).

    Returns the threads per task of every worker address ({} without a distributed
    client). Raises :class:`VexlumeRuntimeError` when a worker runs another vexlume
    version; warns (:class:`VexlumeWarning`) when only the compiled module or the machine
    type differs, since seeded bits are promised only within one build on one machine
    type.
    """
    client = client if client is not None else current_client()
    if client is None:
        return {}
    workers = client.scheduler_info(n_workers=-1)["workers"] if _takes_n_workers(client) \
        else client.scheduler_info()["workers"]
    key = (id(client), frozenset(workers))
    if key in _checked:
        return _checked[key]
    threads_on_host: dict[str, int] = {}
    for info in workers.values():
        threads_on_host[info["host"]] = threads_on_host.get(info["host"], 0) + info["nthreads"]
    mine = _build()
    try:
        reports = client.run(_worker_setup, threads_on_host)
    except ImportError as error:
        raise VexlumeRuntimeError(
            f"the workers cannot import vexlume {mine['version']} ({error}): install it "
            f"on every worker") from error
    other_versions = {address: report["version"] for address, report in reports.items()
                      if report["version"] != mine["version"]}
    if other_versions:
        listed = ", ".join(f"{address} has {version}"
                           for address, version in sorted(other_versions.items()))
        raise VexlumeRuntimeError(
            f"the workers must run the client's vexlume {mine['version']}: {listed}; "
            f"install the same version everywhere")
    differing = sorted(address for address, report in reports.items()
                       if (report["native"], report["machine"])
                       != (mine["native"], mine["machine"]))
    if differing:
        warnings.warn(VexlumeWarning(
            f"workers {', '.join(differing)} run vexlume {mine['version']} from another "
            f"build or on another machine type than the client: seeded results are the "
            f"same bit for bit only within one build on one machine type"), stacklevel=3)
    shares = {address: int(report["per_task"]) for address, report in reports.items()}
    _checked[key] = shares
    return shares


def task_threads(shares: dict[str, int], requested: int | None) -> int | None:
    """The thread cap of one task: the worker's share, or the caller's cap if smaller."""
    if not shares:
        return requested
    try:
        from distributed import get_worker

        share = shares.get(get_worker().address)
    except (ImportError, ValueError):
        share = None
    if share is None:
        return requested
    return share if requested is None else min(share, requested)
