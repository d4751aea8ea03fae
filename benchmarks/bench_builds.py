"""Two builds of vexlume side by side on make bench's signal workloads (bench_signals.py).

Each build is an interpreter with its own vexlume installed (the native wheel's venv and
a fresh venv with the manylinux wheel, say). Each runs bench_signals.py's vexlume side in
a child process of its own; the rounds interleave (A, B, A, B, ...) after one warm-up,
and every figure is the median of RUNS rounds in wall time and in the child's CPU time.
The warm-up's seeded measure is fingerprinted: both builds must give the same bits.

Usage: python benchmarks/bench_builds.py PYTHON_A PYTHON_B [--runs N] [--simd LEVEL]
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

import bench_signals as bench  # noqa: E402


class Build:
    def __init__(self, python, simd):
        environment = dict(os.environ)
        if simd:
            environment["VEXLUME_SIMD"] = simd
        self.python = python
        self.process = subprocess.Popen(
            [python, str(HERE / "bench_signals.py"), "--side", "vexlume"], env=environment,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.request(None, None)

    def request(self, key, action):
        if key is not None:
            self.process.stdin.write(json.dumps({"key": key, "action": action}) + "\n")
            self.process.stdin.flush()
        line = self.process.stdout.readline()
        if not line:
            raise SystemExit(f"{self.python}: the child ended ({self.process.wait()})")
        return json.loads(line)

    def close(self):
        self.process.stdin.close()
        self.process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("pythons", nargs=2, metavar="PYTHON")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--simd", default="", help="VEXLUME_SIMD for both builds")
    arguments = parser.parse_args()
    builds = [Build(python, arguments.simd) for python in arguments.pythons]
    print(f"A: {arguments.pythons[0]}\nB: {arguments.pythons[1]}\n"
          f"VEXLUME_SIMD={arguments.simd or '(best)'}; medians of {arguments.runs} rounds, "
          f"wall / CPU seconds")
    try:
        for key in bench.workload_keys():
            warm = [build.request(key, "warm") for build in builds]
            same = warm[0].get("fingerprint") == warm[1].get("fingerprint")
            times = [[], []]
            for _ in range(arguments.runs):
                for index, build in enumerate(builds):
                    times[index].append(build.request(key, "time"))
            medians = [{clock: statistics.median(run[clock] for run in runs)
                        for clock in ("wall", "cpu")} for runs in times]
            ratio = medians[1]["cpu"] / medians[0]["cpu"]
            bits = "" if "fingerprint" not in warm[0] else (
                "  same bits" if same else "  BITS DIFFER")
            print(f"  {bench.label(key):<21} {bench.size_text(key):>21}: "
                  f"A {medians[0]['wall']:.4f} / {medians[0]['cpu']:.4f}; "
                  f"B {medians[1]['wall']:.4f} / {medians[1]['cpu']:.4f}; "
                  f"B/A CPU {ratio:.2f}{bits}", flush=True)
            if not same:
                raise SystemExit("the builds' seeded measure differs")
    finally:
        for build in builds:
            build.close()


if __name__ == "__main__":
    main()
