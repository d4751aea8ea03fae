"""Speed of vexlume against vectorised NumPy and an expert's numba, side by side.

Workloads (realisations × points × masks): noise_signal and jitter_signal on
2,000 × 2,048 × 8 and 20,000 × 64 × 4, vexlume.measure (both statistics, a time gate, the
zero point, a seed) on 2,000 × 2,048 × 8, jitter_signal on 64 × 65,536 × 4 and
noise_signal on 10⁶ × 16 × 4; and shot_noise on 2^20 points, seeded and unseeded, against
NumPy's generator.

Sides: the NumPy references of workloads.py, the numba peer of numba_peer.py, vexlume at
the processor's best SIMD level, and vexlume with VEXLUME_SIMD=avx2. Each side runs in a
child process of its own (this script with --side), so that its process CPU time counts
its threads only and no side's idle threads steal from another. The rounds interleave
(NumPy, numba, vexlume, vexlume avx2, NumPy, ...) after one warm-up of each; every figure
is the median of RUNS rounds, in wall time and in the child's CPU time.

Before a workload is timed the parent checks it: row 0 of a signal (no randomness)
agrees between vexlume, NumPy and numba to rounding; the masked rows' means and variances
of vexlume and numba agree within a few standard errors; shot-noise moduli equal the
vacuum amplitude; and the seeded measure gives the same bits at every SIMD level.

The report is printed and written to benchmarks/results/latest.txt; with --keep it is
also written to benchmarks/results/<date>-<time>-<machine>-signals.txt, a measurement to commit.

Usage: python benchmarks/bench_signals.py [--keep] [--runs N] [--only SUBSTRING]
"""

import argparse
import json
import math
import os
import platform
import statistics
import subprocess
import sys
import time
from pathlib import Path

# OpenBLAS keeps its threads spinning after a matrix product (the NumPy reference's
# centres use one); on a 2-core machine they would take a core from whatever runs next.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
# numba's own thread pool sleeps between parallel regions (OpenMP's would spin).
os.environ.setdefault("NUMBA_THREADING_LAYER", "workqueue")

import numpy as np  # noqa: E402

import workloads as wl  # noqa: E402
import kept  # noqa: E402

RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"
SIDES = ("numpy", "numba", "vexlume", "vexlume-avx2")
SIDE_ENVIRONMENT = {"vexlume-avx2": {"VEXLUME_SIMD": "avx2"}}

# (statistic, (realisations, points, masks), NumPy reference run?)
SIGNALS = [
    ("noise_signal", (2_000, 2_048, 8), True),
    ("jitter_signal", (2_000, 2_048, 8), True),
    ("measure", (2_000, 2_048, 8), True),
    ("noise_signal", (20_000, 64, 4), True),
    ("jitter_signal", (20_000, 64, 4), True),
    ("jitter_signal", (64, 65_536, 4), False),
    ("noise_signal", (1_000_000, 16, 4), False),
]
SHOT_NOISE_POINTS = 1 << 20
# Peer time / vexlume time at least this (numba), AVX2 / best level at most this.
NUMBA_TARGET = {("noise_signal", (1_000_000, 16, 4)): 1.0}
NUMBA_TARGET_DEFAULT = 1.25
AVX2_TARGET = 1.6
AVX2_TARGETED = {(name, case) for name, case, numpy in SIGNALS if numpy}


def fail(message):
    raise SystemExit(f"bench_signals: {message}")


def workload_keys():
    keys = [f"{name}:{'x'.join(map(str, case))}" for name, case, _ in SIGNALS]
    return keys + ["shot_noise:7", "shot_noise:None"]


def parse_key(key):
    name, size = key.split(":")
    if name == "shot_noise":
        return name, (None if size == "None" else int(size))
    return name, tuple(int(part) for part in size.split("x"))


def measure_gate(w):
    """About ±T/8 of the trace's window T, half-way between two samples (where every
    side's rounding of the time axis picks the same samples)."""
    half_width = (len(w) / 8 + 0.5) * wl.time_step(w)
    return (-half_width, half_width)


class Inputs:
    """The inputs of one workload at a time (the largest take a few hundred MB)."""

    def __init__(self):
        self.key = None
        self.value = None

    def get(self, key):
        if key != self.key:
            self.value = None
            name, case = parse_key(key)
            self.value = (wl.shot_noise_grid(SHOT_NOISE_POINTS) if name == "shot_noise"
                          else wl.ensemble(*case))
            self.key = key
        return self.value


def runner(side, key, inputs):
    """A function that runs workload `key` on `side` once, or None where that side has
    no such run."""
    name, case = parse_key(key)
    if name == "shot_noise":
        w = inputs.get(key)
        if side == "numpy":
            return lambda: wl.numpy_shot_noise(w)
        if side.startswith("vexlume"):
            import _lib_vexlume as vx
            return lambda: vx.shot_noise(w, "variable_phase_only", seed=case)
        return None
    numpy_runs = next(numpy for n, c, numpy in SIGNALS if n == name and c == case)
    spectra, w, masks = inputs.get(key)
    if side == "numpy":
        if not numpy_runs:
            return None
        rng = np.random.default_rng([99, *case])
        if name == "measure":
            return lambda: wl.numpy_measure(spectra, w, masks, measure_gate(w), rng)
        statistic = wl.energies if name == "noise_signal" else wl.centres
        return lambda: wl.numpy_signal(statistic, spectra, w, masks, rng)
    if side == "numba":
        import numba_peer as peer
        if name == "measure":
            return lambda: peer.measure(spectra, w, masks, axis="centred", gate=measure_gate(w),
                                        zero_point=True, seed=1)
        return lambda: getattr(peer, name)(spectra, w, masks)
    import _lib_vexlume as vx
    if name == "measure":
        import vexlume
        return lambda: vexlume.measure(spectra, w, masks, seed=1, gate=measure_gate(w),
                                       zero_point=True, progress=False)
    return lambda: getattr(vx, name)(spectra, w, masks)


def serve(side):
    """A child: one JSON request per line ({"key", "action"}), one JSON reply per line."""
    inputs = Inputs()
    print(json.dumps({"ready": side}), flush=True)
    for line in sys.stdin:
        request = json.loads(line)
        run = runner(side, request["key"], inputs)
        if run is None:
            reply = {"absent": True}
        elif request["action"] == "warm":
            result = run()
            reply = {}
            if side.startswith("vexlume") and parse_key(request["key"])[0] == "measure":
                reply["fingerprint"] = wl.fingerprint(np.stack([result.energy, result.centre]))
        else:
            wall, cpu = time.perf_counter(), time.process_time()
            run()
            reply = {"wall": time.perf_counter() - wall, "cpu": time.process_time() - cpu}
        print(json.dumps(reply), flush=True)


class Child:
    def __init__(self, side):
        environment = dict(os.environ, **SIDE_ENVIRONMENT.get(side, {}))
        self.side = side
        self.process = subprocess.Popen([sys.executable, str(Path(__file__).resolve()), "--side", side],
                                        env=environment, stdin=subprocess.PIPE,
                                        stdout=subprocess.PIPE, text=True)
        self.failure = None
        self.request(None, None)

    def request(self, key, action):
        if self.failure is not None:
            return None
        try:
            if key is not None:
                self.process.stdin.write(json.dumps({"key": key, "action": action}) + "\n")
                self.process.stdin.flush()
            line = self.process.stdout.readline()
        except BrokenPipeError:
            line = ""
        if not line:
            self.failure = f"the {self.side} child ended (exit status {self.process.wait()})"
            return None
        return json.loads(line)

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            self.process.wait()


def check(key, inputs):
    """Runs every side once in this process and checks their results; one line."""
    name, case = parse_key(key)
    if name == "shot_noise":
        w = inputs.get(key)
        field = runner("vexlume", key, inputs)()
        deviation = wl.moduli_deviation(field, w)
        if field.shape != w.shape or not deviation <= 1e-12:
            fail(f"{key}: moduli differ from the vacuum amplitude by {deviation:.1e}")
        if case is not None and not np.array_equal(field, runner("vexlume", key, inputs)()):
            fail(f"{key}: two seeded fields differ")
        return f"moduli equal the vacuum amplitude (≤ {deviation:.0e} relative)"
    spectra, w, masks = inputs.get(key)
    results = {side: runner(side, key, inputs) for side in ("vexlume", "numba", "numpy")}
    results = {side: run() for side, run in results.items() if run is not None}
    if name == "measure":
        ours = {"energy": results["vexlume"].energy, "centre": results["vexlume"].centre}
        peers = {"numba": dict(zip(("energy", "centre"), results["numba"])),
                 "numpy": dict(zip(("energy", "centre"), results["numpy"]))}
    else:
        ours = {name: results["vexlume"][0]}
        peers = {side: {name: results[side]} for side in ("numba", "numpy") if side in results}
    worst = 0.0
    for statistic, value in ours.items():
        if value.shape != (case[2] + 1, case[0]):
            fail(f"{key}: {statistic} of shape {value.shape}")
        for side, theirs in peers.items():
            row_name = "noise_signal" if statistic in ("energy", "noise_signal") else "jitter_signal"
            if statistic == "centre":
                # Behind a zero point a centre divides by a weight that may be nearly
                # cancelled, which magnifies rounding: compare relative to the value too.
                agrees = np.allclose(value[0], theirs[statistic][0], rtol=1e-8,
                                     atol=1e-9 * abs(wl.time_step(w)))
            else:
                agrees = wl.row0_agrees(row_name, value[0], theirs[statistic][0], w)
            if not agrees:
                fail(f"{key}: row 0 of the {statistic} differs between vexlume and {side}")
        deviation = wl.statistics_deviation(value, peers["numba"][statistic])
        if deviation > 5:
            fail(f"{key}: a masked row's {statistic} is {deviation:.1f} standard errors from numba's")
        worst = max(worst, deviation)
    compared = " and ".join(side for side in ("NumPy", "numba") if side.lower() in peers)
    return (f"row 0 agrees with {compared}; masked rows' means and variances agree with numba's"
            f" within {worst:.1f} σ")



def has_avx512():
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            return any(line.startswith("flags") and " avx512f" in line for line in cpuinfo)
    except OSError:
        return False


def avx512_phasor_table():
    """How vexlume's AVX-512 level reads its phasor table on this processor."""
    try:
        with open("/proc/cpuinfo") as cpuinfo:
            amd = any(line.startswith("vendor_id") and "AuthenticAMD" in line for line in cpuinfo)
    except OSError:
        amd = False
    return "by register permutes (AMD)" if amd else "by gathers"


def size_text(key):
    name, case = parse_key(key)
    if name == "shot_noise":
        return f"{SHOT_NOISE_POINTS:,} points"
    return " × ".join(f"{value:,}" for value in case)


def label(key):
    name, case = parse_key(key)
    return f"shot_noise seed={case}" if name == "shot_noise" else name


def ratio(numerator, denominator, clock):
    if numerator is None or denominator is None:
        return None
    return numerator[clock] / denominator[clock]


def text(value, width, digits=2):
    return f"{value:{width}.{digits}f}" if value is not None else f"{'—':>{width}}"


def mark(value, target, at_least):
    if value is None or target is None:
        return " "
    return "✓" if (value >= target if at_least else value <= target) else "✗"


def report_tables(rows):
    header = (f"{'workload':<21} {'size':>21} │ {'vexlume wall':>12} {'cpu [s]':>8} │"
              f" {'NumPy/vx wall':>13} {'cpu':>6} │ {'numba/vx wall':>13} {'cpu':>6} {'target':>7} │"
              f" {'avx2/best wall':>14} {'cpu':>6} {'target':>7}")
    lines = [header, "─" * len(header)]
    for key, medians in rows:
        name, case = parse_key(key)
        ours = medians.get("vexlume")
        numba_target = NUMBA_TARGET.get((name, case), NUMBA_TARGET_DEFAULT) if name != "shot_noise" else None
        avx2_target = AVX2_TARGET if (name, case) in AVX2_TARGETED else None
        numba_wall, numba_cpu = ratio(medians.get("numba"), ours, "wall"), ratio(medians.get("numba"), ours, "cpu")
        avx2_wall = ratio(medians.get("vexlume-avx2"), ours, "wall")
        avx2_cpu = ratio(medians.get("vexlume-avx2"), ours, "cpu")
        numba_marks = mark(numba_wall, numba_target, True) + mark(numba_cpu, numba_target, True)
        avx2_marks = mark(avx2_wall, avx2_target, False) + mark(avx2_cpu, avx2_target, False)
        lines.append(
            f"{label(key):<21} {size_text(key):>21} │ {text(ours and ours['wall'], 12, 4)}"
            f" {text(ours and ours['cpu'], 8, 4)} │"
            f" {text(ratio(medians.get('numpy'), ours, 'wall'), 13)}"
            f" {text(ratio(medians.get('numpy'), ours, 'cpu'), 6)} │"
            f" {text(numba_wall, 13)} {text(numba_cpu, 6)}"
            f" {('≥ ' + format(numba_target, '.2f') + numba_marks) if numba_target else '':>9} │"
            f" {text(avx2_wall, 14)} {text(avx2_cpu, 6)}"
            f" {('≤ ' + format(avx2_target, '.1f') + avx2_marks) if avx2_target else '':>8}")
    lines += ["", "Seconds per run (median, wall / CPU):"]
    for key, medians in rows:
        parts = []
        for side in SIDES:
            value = medians.get(side)
            parts.append(f"{side} {value['wall']:.4f} / {value['cpu']:.4f}" if value else f"{side} —")
        lines.append(f"  {label(key):<21} {size_text(key):>21}: " + "; ".join(parts))
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true",
                        help="also write the report to benchmarks/results/<date>-<time>-<machine>-signals.txt")
    parser.add_argument("--runs", type=int, default=5, help="interleaved rounds per workload")
    parser.add_argument("--only", default="", help="run only workloads whose key contains this")
    parser.add_argument("--side", choices=SIDES, help=argparse.SUPPRESS)
    arguments = parser.parse_args()
    if arguments.side:
        serve(arguments.side)
        return

    started = time.perf_counter()
    import _lib_vexlume  # noqa: F401  (fails early when vexlume is not installed)
    import numba
    header = [
        f"CPUs allowed: {len(os.sched_getaffinity(0))}; {kept.processor_name()}; "
        f"VEXLUME_NUM_THREADS={os.environ.get('VEXLUME_NUM_THREADS', '(all)')}",
        f"NumPy {np.__version__} (FFT: {wl.FFT_NAME}); numba {numba.__version__} "
        f"({os.environ['NUMBA_THREADING_LAYER']} threads); Python {platform.python_version()}; "
        f"OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}",
        f"Median of {arguments.runs} interleaved rounds after one warm-up each; every side in "
        "a child process of its own",
        f"Load average (1 min) at the start: {os.getloadavg()[0]:.2f}",
        "",
    ]
    print("\n".join(header), flush=True)
    children = {side: Child(side) for side in SIDES}
    inputs = Inputs()
    rows, checks, notes = [], [], []
    for key in workload_keys():
        if arguments.only not in key:
            continue
        print(f"  {label(key)} {size_text(key)}: checking, timing", file=sys.stderr, flush=True)
        checks.append(f"  {label(key):<21} {size_text(key):>21}: {check(key, inputs)}")
        fingerprints = {}
        present = []
        for side, child in children.items():
            reply = child.request(key, "warm")
            if reply is not None and not reply.get("absent"):
                present.append(side)
                if "fingerprint" in reply:
                    fingerprints[side] = reply["fingerprint"]
        if len(set(fingerprints.values())) > 1:
            fail(f"{key}: seeded results differ between SIMD levels")
        if fingerprints:
            checks.append(f"  {'':<21} {'':>21}  seeded results bit-identical at the best level"
                          " and with VEXLUME_SIMD=avx2")
        samples = {side: [] for side in present}
        for _ in range(arguments.runs):
            for side in present:
                samples[side].append(children[side].request(key, "time"))
        medians = {}
        for side, values in samples.items():
            if values and None not in values:
                medians[side] = {clock: statistics.median(v[clock] for v in values)
                                 for clock in ("wall", "cpu")}
        rows.append((key, medians))
    for child in children.values():
        if child.failure is not None:
            notes.append(child.failure)
        child.close()

    report = list(header) + report_tables(rows) + ["", "Checks before timing:"] + checks + [
        "",
        "NumPy/vx and numba/vx: that side's time / vexlume's time at the processor's best",
        "level (above 1: vexlume is faster). avx2/best: vexlume with VEXLUME_SIMD=avx2 /",
        "vexlume at the best level. FFTW picks its own codelets whatever VEXLUME_SIMD says, so",
        "on an AVX-512 machine that column is a proxy for an AVX2-only processor, and on a",
        "processor without AVX-512 the best level is AVX2 and the column is 1 by construction.",
        f"This processor: {kept.processor_name()}, AVX-512 "
        + (f"present (phasor table read {avx512_phasor_table()})." if has_avx512() else "absent."),
        "CPU: the child process's CPU time, all its threads. ✓/✗: target met or not.",
        "measure: vexlume.measure(seed=1, gate=±T/8, zero_point=True); NumPy and numba",
        "compute the same energies and gated centres (NumPy in chunks of rows).",
        "The numba peer draws its phases from the SplitMix64 hash, vexlume from its own",
        "generator: masked rows agree in distribution, not bit for bit.",
    ] + notes + [
        f"Load average (1 min) at the end: {os.getloadavg()[0]:.2f}; other work on the machine"
        " slows every side.",
        f"Total run time {time.perf_counter() - started:.0f} s.",
    ]
    print("\n".join(report[len(header):]))
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    content = "\n".join(report) + "\n"
    (RESULTS_DIRECTORY / "latest.txt").write_text(content, encoding="utf-8")
    if arguments.keep:
        kept.keep(content, "signals")


if __name__ == "__main__":
    main()
