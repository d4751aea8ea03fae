"""Speed of _lib_vexlume (and vexlume.measure) against the same computation in NumPy.

Workloads: noise_signal and jitter_signal on 2,000 × 2,048 × 8 and 20,000 × 64 × 4
(realisations × points × masks) against the vectorised NumPy reference of
workloads.py; shot_noise on 2^20 points, seeded and unseeded, against NumPy's
generator; and vexlume.measure (both statistics, a time gate, the zero point) against
jitter_signal on the same ensemble, and again on a strided view and a complex64 copy of
that ensemble (read in place) against the contiguous complex128 call. The measure rows
are left out, with a note, while the vexlume package or its measure function is missing.

Before a workload is timed its results are checked: row 0 of a signal (no randomness)
agrees with NumPy and the masked rows agree in distribution; shot-noise moduli equal the
vacuum amplitude and a seeded field repeats exactly; measure returns (M + 1) × N arrays.

Each time is the median of RUNS runs, the runs interleaved (vexlume, reference,
baseline-only, vexlume, ...) after one warm-up of each. The baseline-only runs time the
vexlume side again in a child process started with VEXLUME_SIMD=baseline, which forces
the plain x86-64 path; the child also reports row 0 of each signal and a fingerprint of
the seeded field, so both paths are checked against each other.

The report is printed and written to benchmarks/results/latest.txt; with --keep it is
also written to benchmarks/results/<date>.txt, a measurement to commit.

Usage: python benchmarks/bench_signals.py [--keep]
"""

import argparse
import datetime
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Optional

# OpenBLAS keeps its threads spinning for a while after each matrix product (the
# NumPy reference's centres use one), and on a 2-core machine they take a core from
# whatever runs next, vexlume's workers or NumPy's own single-threaded code. One BLAS
# thread keeps the two sides from slowing each other; set the variable to override.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import numpy as np  # noqa: E402

import _lib_vexlume as vx  # noqa: E402
import workloads as wl  # noqa: E402

RUNS = 5
SIGNAL_CASES = [(2_000, 2_048, 8), (20_000, 64, 4)]  # realisations, points, masks
SHOT_NOISE_POINTS = 1 << 20
MEASURE_CASE = (2_000, 2_048, 8)
RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"
CHILD_FLAG = "--baseline-child"


@dataclass
class Workload:
    key: str
    label: str
    size: str
    units: int                       # (realisation, point, mask) triples, or points
    ours: Callable[[], Any]
    reference: Callable[[], Any]
    reference_is_vexlume: bool = False
    # check() runs before timing, returns a one-line summary, exits on a failure
    check: Optional[Callable[[], str]] = None
    # signature(result) is compared between the default and the baseline-only path
    signature: Optional[Callable[[Any], Any]] = None
    same_signature: Optional[Callable[[Any, Any], bool]] = None
    expected_signature: Any = None


def fail(message):
    raise SystemExit(f"bench_signals: {message}")


def load_vexlume_package():
    """vexlume.measure, or None and the reason it is unavailable."""
    try:
        import vexlume
    except Exception as error:  # noqa: BLE001 - any failure means no measure row
        return None, f"import vexlume failed ({type(error).__name__}: {error})"
    measure = getattr(vexlume, "measure", None)
    if measure is None:
        return None, "vexlume has no measure function"
    return measure, None


def signal_workloads(problems):
    found = []
    for case in SIGNAL_CASES:
        realisations, points, mask_count = case
        for name, function, statistic in (("noise_signal", vx.noise_signal, wl.energies),
                                          ("jitter_signal", vx.jitter_signal, wl.centres)):
            found.append(signal_workload(name, function, statistic, case, problems))
    return found


def signal_workload(name, function, statistic, case, problems):
    spectra, w, masks = problems(case)
    rng = np.random.default_rng([99, *case])
    realisations, points, mask_count = case
    workload = Workload(
        key=f"{name}:{realisations}x{points}x{mask_count}",
        label=name,
        size=f"{realisations:,} × {points:,} × {mask_count}",
        units=realisations * points * mask_count,
        ours=lambda: function(spectra, w, masks),
        reference=lambda: wl.numpy_signal(statistic, spectra, w, masks, rng),
        signature=lambda result: result[0][0].tolist(),
        same_signature=lambda a, b: wl.row0_agrees(name, np.asarray(a), np.asarray(b), w),
    )

    def check():
        ours = workload.ours()[0]
        reference = workload.reference()
        if ours.shape != (mask_count + 1, realisations):
            fail(f"{name} {workload.size}: statistics of shape {ours.shape}")
        if not wl.row0_agrees(name, ours[0], reference[0], w):
            fail(f"{name} {workload.size}: row 0 differs between vexlume and NumPy")
        workload.expected_signature = ours[0].tolist()
        deviation = wl.masked_rows_deviation(ours, reference)
        if deviation > 6:
            fail(f"{name} {workload.size}: a masked row's mean is {deviation:.1f} standard errors"
                 " from NumPy's")
        return f"row 0 agrees with NumPy; masked rows' means differ by ≤ {deviation:.1f} σ"

    workload.check = check
    return workload


def shot_noise_workloads():
    w = wl.shot_noise_grid(SHOT_NOISE_POINTS)
    size = f"{SHOT_NOISE_POINTS:,} points"
    found = []
    for seed, label in ((7, "shot_noise seed=7"), (None, "shot_noise seed=None")):
        workload = Workload(
            key=f"shot_noise:{seed}",
            label=label,
            size=size,
            units=SHOT_NOISE_POINTS,
            ours=lambda seed=seed: vx.shot_noise(w, "variable_phase_only", seed=seed),
            reference=lambda: wl.numpy_shot_noise(w),
        )
        if seed is not None:
            workload.signature = wl.fingerprint
            workload.same_signature = lambda a, b: a == b
        workload.check = shot_noise_check(workload, w, seed)
        found.append(workload)
    return found


def shot_noise_check(workload, w, seed):
    def check():
        field = workload.ours()
        deviation = wl.moduli_deviation(field, w)
        if field.shape != w.shape or not deviation <= 1e-12:
            fail(f"{workload.label}: moduli differ from the vacuum amplitude by {deviation:.1e}")
        if seed is None:
            return f"moduli equal the vacuum amplitude (≤ {deviation:.0e} relative)"
        if not np.array_equal(workload.ours(), field):
            fail(f"{workload.label}: two seeded fields differ")
        workload.expected_signature = wl.fingerprint(field)
        return f"moduli equal the vacuum amplitude (≤ {deviation:.0e} relative); repeats exactly"
    return check


# Layouts of the measure ensemble read in place, each against the contiguous
# complex128 call: (label, key suffix, how the layout is made from the ensemble).
MEASURE_LAYOUTS = [
    ("measure strided ‡", "strided", lambda spectra: np.repeat(spectra, 2, axis=1)[:, ::2]),
    ("measure complex64 ‡", "complex64", lambda spectra: spectra.astype(np.complex64)),
]


def measure_workload(measure, problems, layout=None):
    spectra, w, masks = problems(MEASURE_CASE)
    realisations, points, mask_count = MEASURE_CASE
    window = 2 * math.pi / wl.grid_step(w)

    def run(given):
        return measure(given, w, masks, seed=1, gate=(-window / 8, window / 8),
                       zero_point=True, progress=False)

    if layout is None:
        label, key, given = "measure †", "", spectra
        reference = lambda: vx.jitter_signal(spectra, w, masks)  # noqa: E731
    else:
        label, suffix, make = layout
        key, given = f":{suffix}", make(spectra)
        reference = lambda: run(spectra)  # noqa: E731
    workload = Workload(
        key=f"measure:{realisations}x{points}x{mask_count}{key}",
        label=label,
        size=f"{realisations:,} × {points:,} × {mask_count}",
        units=realisations * points * mask_count,
        ours=lambda: run(given),
        reference=reference,
        reference_is_vexlume=True,
    )

    def check():
        result = workload.ours()
        for name in ("energy", "centre"):
            values = np.asarray(getattr(result, name))
            if values.shape != (mask_count + 1, realisations):
                fail(f"measure: .{name} has shape {values.shape}")
            if not np.all(np.isfinite(values)):
                fail(f"measure: .{name} has values that are not finite")
        if layout is None:
            return "energy and centre are finite (M + 1) × N arrays"
        contiguous = run(np.ascontiguousarray(given, dtype=np.complex128))
        if not (np.array_equal(result.energy, contiguous.energy)
                and np.array_equal(result.centre, contiguous.centre)):
            fail(f"{label}: differs from the same values as contiguous complex128")
        return "the same bits as the same values in contiguous complex128"

    workload.check = check
    return workload


def all_workloads():
    """Every workload that can run here, and a note for each that cannot."""
    cache = {}

    def problems(case):
        if case not in cache:
            cache[case] = wl.ensemble(*case)
        return cache[case]

    found = signal_workloads(problems) + shot_noise_workloads()
    measure, missing = load_vexlume_package()
    notes = []
    if measure is None:
        notes.append(f"measure row skipped: {missing}.")
    else:
        found.append(measure_workload(measure, problems))
        found.extend(measure_workload(measure, problems, layout) for layout in MEASURE_LAYOUTS)
    return found, notes


def elapsed(function):
    started = time.perf_counter()
    function()
    return time.perf_counter() - started


def baseline_child():
    """Serves the parent: runs or times the vexlume side of a workload on request.

    One JSON request per line on standard input ({"key", "action"}), one JSON reply per
    line on standard output; the process runs with VEXLUME_SIMD=baseline.
    """
    found, _ = all_workloads()
    by_key = {workload.key: workload for workload in found}
    print(json.dumps({"ready": sorted(by_key)}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        workload = by_key.get(request["key"])
        if workload is None:
            reply = {"error": f"no workload {request['key']}"}
        elif request["action"] == "warm":
            result = workload.ours()
            if workload.reference_is_vexlume:
                workload.reference()
            reply = {"signature": workload.signature(result) if workload.signature else None}
        elif request["action"] == "time":
            reply = {"seconds": elapsed(workload.ours)}
        else:  # "time reference", for a workload whose reference is vexlume too
            reply = {"seconds": elapsed(workload.reference)}
        print(json.dumps(reply), flush=True)


class BaselineChild:
    """This script again in a child process with VEXLUME_SIMD=baseline, timing on request,
    so that its runs interleave with the parent's. Once the child fails, every request
    answers None and `failure` says why."""

    def __init__(self):
        environment = dict(os.environ, VEXLUME_SIMD="baseline")
        self.failure = None
        self.process = subprocess.Popen(
            [sys.executable, str(Path(__file__).resolve()), CHILD_FLAG], env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.keys = self._reply().get("ready", [])

    def _reply(self):
        line = self.process.stdout.readline()
        if not line:
            self.failure = f"the child process ended (exit status {self.process.wait()})"
            return {}
        return json.loads(line)

    def request(self, key, action):
        if self.failure is not None or key not in self.keys:
            return None
        try:
            self.process.stdin.write(json.dumps({"key": key, "action": action}) + "\n")
            self.process.stdin.flush()
        except BrokenPipeError:
            self.failure = f"the child process ended (exit status {self.process.wait()})"
            return None
        reply = self._reply()
        if "error" in reply:
            self.failure = reply["error"]
            return None
        return reply

    def seconds(self, key, action):
        reply = self.request(key, action)
        return reply["seconds"] if reply else None

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def time_workload(workload, child):
    """Medians over RUNS rounds of vexlume, the reference, and the baseline-only child,
    after one warm-up of each; and the child's signature of its result."""
    workload.ours()
    workload.reference()
    warm = child.request(workload.key, "warm")
    samples = {"ours": [], "reference": [], "baseline": [], "baseline_reference": []}
    for _ in range(RUNS):
        samples["ours"].append(elapsed(workload.ours))
        samples["reference"].append(elapsed(workload.reference))
        samples["baseline"].append(child.seconds(workload.key, "time"))
        if workload.reference_is_vexlume:
            samples["baseline_reference"].append(child.seconds(workload.key, "time reference"))
    medians = {name: statistics.median(values) if values and None not in values else None
               for name, values in samples.items()}
    return medians, (warm or {}).get("signature")


def processor_name():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            for line in cpuinfo:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.machine()


def worker_threads():
    configured = os.environ.get("VEXLUME_NUM_THREADS")
    return int(configured) if configured else len(os.sched_getaffinity(0))


def ratio_text(value):
    return f"{value:.2f}" if value is not None else "—"


def seconds_text(value):
    return f"{value:.4f}" if value is not None else "—"


def table(rows, threads):
    header = (f"{'workload':<21} {'realisations × points × masks':>29} {'vexlume [s]':>11} "
              f"{'NumPy [s]':>9} {'NumPy/vexlume':>13} {'ns/pt·mask/core':>15} "
              f"{'baseline [s]':>12} {'NumPy/baseline':>14}")
    lines = [header, "-" * len(header)]
    for row in rows:
        workload = row["workload"]
        ours, reference, baseline = row["ours"], row["reference"], row["baseline"]
        if workload.reference_is_vexlume:
            ratio = ours / reference
            baseline_reference = row["baseline_reference"]
            baseline_ratio = (baseline / baseline_reference
                              if baseline is not None and baseline_reference is not None else None)
        else:
            ratio = reference / ours
            baseline_ratio = (reference / baseline) if baseline is not None else None
        per_core = ours * threads / workload.units * 1e9
        lines.append(f"{workload.label:<21} {workload.size:>29} {ours:11.4f} {reference:9.4f} "
                     f"{ratio:13.2f} {per_core:15.2f} {seconds_text(baseline):>12} "
                     f"{ratio_text(baseline_ratio):>14}")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true",
                        help="also write the report to benchmarks/results/<date>.txt")
    parser.add_argument(CHILD_FLAG, action="store_true", help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.baseline_child:
        baseline_child()
        return

    started = time.perf_counter()
    threads = worker_threads()
    simd = os.environ.get("VEXLUME_SIMD")
    header = [
        f"vexlume worker threads: {threads}; CPUs allowed: {len(os.sched_getaffinity(0))}; "
        f"{processor_name()}",
        f"NumPy {np.__version__}, reference FFT: {wl.FFT_NAME}; Python {platform.python_version()}; "
        f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}",
        f"SIMD path: {'VEXLUME_SIMD=' + simd if simd else 'default dispatch'}; "
        f"median of {RUNS} interleaved runs after one warm-up each",
        f"Load average (1 min) at the start: {os.getloadavg()[0]:.2f}",
        "",
    ]
    print("\n".join(header), flush=True)
    report = list(header)

    found, notes = all_workloads()
    child = BaselineChild()
    rows, checks, mismatches = [], [], []
    for workload in found:
        print(f"  {workload.label} {workload.size}: checking, timing", file=sys.stderr, flush=True)
        checks.append(f"  {workload.label:<21} {workload.size:>24}: {workload.check()}")
        medians, signature = time_workload(workload, child)
        rows.append(dict(workload=workload, **medians))
        if (signature is not None and workload.same_signature is not None
                and not workload.same_signature(workload.expected_signature, signature)):
            mismatches.append(f"{workload.label} {workload.size}")
    child.close()
    if child.failure is not None:
        notes.append(f"baseline-only figures missing: {child.failure}.")

    report += table(rows, threads)
    report += ["", "Checks before timing:"] + checks
    if child.failure is None:
        if mismatches:
            report.append("The baseline-only path DIFFERS from the default path in: "
                          + "; ".join(mismatches) + ".")
        else:
            report.append("The baseline-only path gives the same row 0 of every signal and the "
                          "same seeded shot noise as the default path.")
    report += [
        "",
        "NumPy/vexlume: how many times faster vexlume is. ns/pt·mask/core: vexlume time ×",
        f"worker threads ({threads}) / (realisations × points × masks); points alone for shot_noise,",
        "which runs on the calling thread, so its figure counts the idle workers too.",
        "baseline: vexlume in a child process started with VEXLUME_SIMD=baseline, the plain",
        "x86-64 path where the module honours that variable; its runs interleave with the others.",
        "† measure(seed=1, gate=±T/8, zero_point=True) against jitter_signal on the same",
        "ensemble: the NumPy column holds jitter_signal's time and the ratios are",
        "measure / jitter_signal (target ≤ 1.2).",
        "‡ the same measure on the ensemble as a strided view or as complex64, read in place",
        "(no copy): the NumPy column holds the contiguous complex128 call's time and the",
        "ratios are this layout / contiguous (1.00: no loss from reading in place).",
    ]
    report += notes
    report.append(f"Load average (1 min) at the end: {os.getloadavg()[0]:.2f}; other work on the"
                  " machine slows both sides.")
    report.append(f"Total run time {time.perf_counter() - started:.0f} s.")
    print("\n".join(report[len(header):]))

    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    text = "\n".join(report) + "\n"
    (RESULTS_DIRECTORY / "latest.txt").write_text(text, encoding="utf-8")
    if arguments.keep:
        (RESULTS_DIRECTORY / f"{datetime.date.today().isoformat()}.txt").write_text(text, encoding="utf-8")
    if mismatches:
        sys.exit(1)


if __name__ == "__main__":
    main()
