"""Measurements that last and join: save, load and concatenate."""

from __future__ import annotations

import json
import os
import zipfile
from collections.abc import Iterable
from typing import Any

import numpy as np

from ._errors import VexlumeTypeError, VexlumeValueError
from ._measurement import Measurement

__all__ = ["save", "load", "concatenate"]

#: What the header of a saved measurement calls its format, and the layout's version.
FORMAT = "vexlume.Measurement"
FORMAT_VERSION = 1

_ARRAYS = ("energy", "centre", "w", "masks", "mean_field")


def save(measurement: Measurement, path: str | os.PathLike[str]) -> None:
    """Write `measurement` to `path`: see :meth:`Measurement.save`."""
    header = dict(
        format=FORMAT, format_version=FORMAT_VERSION, vexlume_version=measurement.version,
        names=list(measurement.names),
        gate=None if measurement.gate is None else [float(v) for v in measurement.gate],
        gate_mode=measurement.gate_mode, zero_point=bool(measurement.zero_point),
        vacuum=measurement.vacuum, seed=measurement.seed, first_row=int(measurement.first_row),
        realisations=measurement.realisations,
        mean_field_rows=int(measurement.mean_field_rows))
    sums = (measurement.mean_field_sums if measurement.mean_field_sums is not None
            else np.zeros(0, np.complex128))
    np.savez(path, header=np.array(json.dumps(header)), mean_field_sums=sums,
             **{name: getattr(measurement, name) for name in _ARRAYS})


def load(path: str | os.PathLike[str]) -> Measurement:
    """Read a measurement written by :meth:`Measurement.save`.

    Raises :class:`VexlumeValueError` naming the file when it is not a saved measurement
    (or one of a newer layout than this version of vexlume reads).

    Examples
    --------
    >>> import numpy as np, tempfile, os, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 64)
    >>> m = vexlume.measure(np.ones((3, 64)) * 1e-8, w, seed=1, progress=False)
    >>> path = os.path.join(tempfile.mkdtemp(), "run.npz")
    >>> m.save(path)
    >>> np.array_equal(vexlume.load(path).energy, m.energy)
    True
    """
    try:
        archive = np.load(path, allow_pickle=False)
    except (OSError, ValueError, zipfile.BadZipFile) as error:
        raise VexlumeValueError(f"{os.fspath(path)!r} is not a saved vexlume measurement: "
                                f"{error}") from None
    if not hasattr(archive, "files"):  # a single .npy array
        raise VexlumeValueError(f"{os.fspath(path)!r} is not a saved vexlume measurement "
                                f"(one array, not an archive)")
    with archive:
        if "header" not in archive.files:
            raise VexlumeValueError(f"{os.fspath(path)!r} is not a saved vexlume measurement "
                                    f"(no header)")
        try:
            header = json.loads(str(archive["header"]))
        except ValueError as error:
            raise VexlumeValueError(
                f"{os.fspath(path)!r}: the header of the measurement is damaged: {error}"
            ) from None
        if not isinstance(header, dict) or header.get("format") != FORMAT:
            raise VexlumeValueError(f"{os.fspath(path)!r} is not a saved vexlume measurement")
        if header.get("format_version") != FORMAT_VERSION:
            raise VexlumeValueError(
                f"{os.fspath(path)!r} holds a measurement in layout "
                f"{header.get('format_version')!r}, which this vexlume "
                f"(layout {FORMAT_VERSION}) does not read; it was written by vexlume "
                f"{header.get('vexlume_version')}")
        missing = [name for name in _ARRAYS + ("mean_field_sums",) if name not in archive.files]
        if missing:
            raise VexlumeValueError(
                f"{os.fspath(path)!r}: the measurement lacks {', '.join(missing)}")
        arrays = {name: archive[name] for name in _ARRAYS}
        sums = archive["mean_field_sums"]
    rows = int(header["mean_field_rows"])
    gate = header["gate"]
    return Measurement(
        energy=arrays["energy"], centre=arrays["centre"], w=arrays["w"],
        masks=arrays["masks"], mean_field=arrays["mean_field"],
        gate=None if gate is None else (float(gate[0]), float(gate[1])),
        zero_point=bool(header["zero_point"]), names=tuple(header["names"]),
        seed=header["seed"], first_row=int(header["first_row"]), vacuum=header["vacuum"],
        gate_mode=header["gate_mode"], mean_field_rows=rows,
        mean_field_sums=sums if rows > 0 else None, version=header["vexlume_version"])


def _describe(value: Any) -> str:
    return "none" if value is None else repr(value)


def concatenate(measurements: Iterable[Measurement]) -> Measurement:
    """Join the parts of one ensemble measured in pieces with `first_row`.

    The parts may come in any order; they must agree on the grid, the masks, the filter
    names, the gate, the zero point, the vacuum kind, the seed and the vexlume version,
    and their rows ``first_row … first_row + N − 1`` must tile one contiguous range
    without overlap or gap. Mean fields: parts given the same mean field keep it; parts
    that each estimated theirs are joined into the mean of all their realisations (from
    their column sums). The realisations are in the order of their global rows, so the
    parts of a seeded run join into exactly the measurement of the whole run (when the
    whole run had the same mean field: pass `mean_field`, or an explicit gate, to every
    part, since an automatic gate follows the mean field).

    Raises
    ------
    VexlumeTypeError
        Something other than measurements.
    VexlumeValueError
        No parts, parts that disagree (the message names the first difference), or rows
        that overlap or leave a gap.

    Examples
    --------
    >>> import numpy as np, vexlume
    >>> w = np.linspace(1.1e15, 1.3e15, 64)
    >>> s = np.ones((10, 64)) * 1e-8
    >>> kw = dict(seed=3, mean_field=s[0], progress=False)
    >>> parts = [vexlume.measure(s[4:], w, first_row=4, **kw),
    ...          vexlume.measure(s[:4], w, **kw)]
    >>> np.array_equal(vexlume.concatenate(parts).energy,
    ...                vexlume.measure(s, w, **kw).energy)
    True
    """
    if isinstance(measurements, Measurement):
        raise VexlumeTypeError("concatenate takes a sequence of measurements, got one "
                               "Measurement")
    parts = list(measurements)
    if not parts:
        raise VexlumeValueError("concatenate needs at least one measurement")
    for index, part in enumerate(parts):
        if not isinstance(part, Measurement):
            raise VexlumeTypeError(f"concatenate joins vexlume.Measurement objects, got "
                                   f"{type(part).__name__} at position {index}")
    first = parts[0]
    for index, part in enumerate(parts[1:], start=1):
        _check_agree(first, part, index)
    estimated = [part.mean_field_rows > 0 for part in parts]
    if any(estimated) and not all(estimated):
        raise VexlumeValueError(
            "the parts disagree on the mean field: some were given one, others estimated "
            "theirs; give every part the same mean_field")
    if not any(estimated):
        for index, part in enumerate(parts[1:], start=1):
            if not np.array_equal(part.mean_field, first.mean_field):
                raise VexlumeValueError(
                    f"the parts disagree on the mean field given to them: part {index} "
                    f"differs from part 0")

    ordered = sorted(range(len(parts)),
                     key=lambda i: (parts[i].first_row, parts[i].realisations))
    for before, after in zip(ordered, ordered[1:]):
        a, b = parts[before], parts[after]
        end = a.first_row + a.realisations
        if b.first_row < end:
            raise VexlumeValueError(
                f"the parts overlap: part {before} holds rows {a.first_row} to {end - 1} "
                f"and part {after} starts at row {b.first_row}")
        if b.first_row > end:
            raise VexlumeValueError(
                f"the parts leave a gap: rows {end} to {b.first_row - 1} are in no part "
                f"(part {before} ends at row {end - 1}, part {after} starts at row "
                f"{b.first_row})")
    chain = [parts[i] for i in ordered]
    energy = np.concatenate([part.energy for part in chain], axis=1)
    centre = np.concatenate([part.centre for part in chain], axis=1)
    rows = sum(part.mean_field_rows for part in parts)
    if rows > 0:
        sums = np.zeros_like(first.mean_field)
        for part in chain:
            assert part.mean_field_sums is not None
            sums = sums + part.mean_field_sums
        mean_field, mean_field_sums = sums / rows, sums
    else:
        mean_field, mean_field_sums = first.mean_field, None
    gate_modes = {part.gate_mode for part in parts}
    return Measurement(
        energy=energy, centre=centre, w=first.w, masks=first.masks, mean_field=mean_field,
        gate=first.gate, zero_point=first.zero_point, names=first.names, seed=first.seed,
        first_row=chain[0].first_row, vacuum=first.vacuum,
        gate_mode=first.gate_mode if len(gate_modes) == 1 else "given",
        mean_field_rows=rows, mean_field_sums=mean_field_sums, version=first.version)


def _check_agree(first: Measurement, part: Measurement, index: int) -> None:
    def refuse(what: str, mine: Any, theirs: Any) -> None:
        raise VexlumeValueError(
            f"the parts disagree on the {what}: part 0 has {mine}, part {index} has {theirs}")

    if first.w.shape != part.w.shape or not np.array_equal(first.w, part.w):
        refuse("grid", f"{first.w.shape[0]} points from {first.w[0]!r}",
               f"{part.w.shape[0]} points from {part.w[0]!r}"
               if part.w.shape == first.w.shape else f"{part.w.shape[0]} points")
    if first.masks.shape != part.masks.shape:
        refuse("masks", f"{first.masks.shape[0]} masks", f"{part.masks.shape[0]}")
    if not np.array_equal(first.masks, part.masks):
        row = int(np.argwhere(np.any(first.masks != part.masks, axis=1))[0, 0])
        refuse("masks", "other values", f"different values in mask {row}")
    if first.names != part.names:
        refuse("filter names", first.names, part.names)
    if first.gate != part.gate:
        refuse("gate", _describe(first.gate), _describe(part.gate)
               + (" (an automatic gate follows the mean field: give every part the same "
                  "mean_field or an explicit gate)" if "auto" in (first.gate_mode,
                                                                  part.gate_mode) else ""))
    if first.zero_point != part.zero_point:
        refuse("zero point", f"zero_point={first.zero_point}", f"zero_point={part.zero_point}")
    if first.vacuum != part.vacuum:
        refuse("vacuum kind", repr(first.vacuum), repr(part.vacuum))
    if first.seed != part.seed:
        refuse("seed", _describe(first.seed), _describe(part.seed))
    if first.version != part.version:
        refuse("vexlume version", first.version, part.version)
