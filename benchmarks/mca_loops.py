"""Static speed model: cycles per point and mask of the hot loops, by llvm-mca.

vexlume's loops: benchmarks/mca_kernels.cpp holds the kernels' hot loops (the shipped
inline functions of src/noise/simd_kernels.inc and src/statistics/field_loops.inl, each
called from the one loop of a function, whose body is taken from the assembly); it is compiled to assembly once per SIMD level
with that level's flags from CMakeLists.txt (GCC, -O3, no FMA contraction), and every
region goes through llvm-mca for every processor model in CPUS that runs the level.

The peer's loop: the masked-energy loop of benchmarks/numba_peer.py (its own mix64 and
unit_phasor), compiled by numba (LLVM, fastmath) for each processor model through
NUMBA_CPU_NAME, its vectorised loop taken from numba's assembly.

Cycles per iteration from llvm-mca (200 iterations, no cache misses), divided by the
points an iteration handles: cycles per point and mask. Predictions, not measurements.

Usage: python benchmarks/mca_loops.py [--keep] [--no-peer] [--define MACRO]   (needs llvm-19: apt-get install llvm-19)
"""
import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile
from pathlib import Path
import kept

ROOT = Path(__file__).resolve().parent.parent
RESULTS = Path(__file__).resolve().parent / "results"
CPUS = ["znver4", "sapphirerapids", "icelake-server", "znver3", "skylake"]
# Levels a processor model runs (skylake and znver3 have no AVX-512).
AVX512_CPUS = {"znver4", "sapphirerapids", "icelake-server"}
OBJDUMP = "llvm-objdump-19"
MCA = "llvm-mca-19"

def mca_cycles(source, cpu):
    with tempfile.NamedTemporaryFile("w", suffix=".s", delete=False) as handle:
        handle.write(source)
        name = handle.name
    try:
        run = subprocess.run([MCA, f"-mcpu={cpu}", "-iterations=200", name],
                             capture_output=True, text=True)
    finally:
        os.unlink(name)
    if run.returncode != 0:
        print(f"llvm-mca -mcpu={cpu} failed: {run.stderr[:300]}", file=sys.stderr)
        return float("nan")
    out = run.stdout
    total = int(re.search(r"Total Cycles:\s+(\d+)", out).group(1))
    return total / 200.0


LEVEL_FLAGS = {
    "baseline": [],
    "avx2": ["-mavx2", "-mfma"],
    "avx512": ["-mavx512f", "-mavx512vl", "-mavx512dq", "-mavx512bw", "-mavx2", "-mfma",
               "-mprefer-vector-width=512"],
}
COMMON_FLAGS = ["-O3", "-std=c++20", "-ffp-contract=off", "-fno-math-errno", "-Wno-psabi",
                "-fno-asynchronous-unwind-tables", f"-I{ROOT / 'src'}"]
VECTOR_DOUBLES = {"baseline": 2, "avx2": 4, "avx512": 8}
# Points and masks per iteration of each region, by level.
MAX_CHUNKS = {"baseline": 1, "avx2": 1, "avx512": 4}
PHILOX_VECTORS = {"baseline": 4, "avx2": 2, "avx512": 4}


def region_points(region, level):
    width = VECTOR_DOUBLES[level]
    if region in ("keystream", "fused"):
        return 32 * MAX_CHUNKS[level]
    if region == "phasor":
        return width
    if region == "short16":
        return PHILOX_VECTORS[level] * width * 4  # counters per batch x 4 words
    if region == "centre":
        return 8
    raise KeyError(region)


def compile_assembly(level, field_loops, folder, defines=()):
    name = f"{level}{'_field' if field_loops else ''}"
    out = Path(folder) / f"{name}.s"
    flags = COMMON_FLAGS + LEVEL_FLAGS[level] + [f"-DVEXLUME_LEVEL_NAMESPACE=mca_{level}"]
    flags += [f"-D{define}" for define in defines]
    if field_loops:
        flags.append("-DVEXLUME_MCA_FIELD_LOOPS")
    subprocess.run(["g++", *flags, "-S", "-o", str(out), str(ROOT / "benchmarks" / "mca_kernels.cpp")],
                   check=True)
    return out.read_text()


def clean(lines):
    """Instructions only: no labels, directives or comments."""
    body = []
    for line in lines:
        text = line.split("#")[0].strip()
        if not text or text.endswith(":") or text.startswith("."):
            continue
        body.append(text)
    return body


def marked_regions(assembly_text):
    regions, current, body = {}, None, []
    for line in assembly_text.splitlines():
        if "LLVM-MCA-BEGIN" in line:
            current, body = line.split("LLVM-MCA-BEGIN")[1].strip(), []
        elif "LLVM-MCA-END" in line and current:
            regions[current] = clean(body)
            current = None
        elif current:
            body.append(line)
    return regions


def largest_loop(assembly_text, function_fragment):
    """The largest loop (label ... backward branch to it) of the function whose name holds
    `function_fragment`, without its closing branch."""
    lines = assembly_text.splitlines()
    inside, function = False, []
    for line in lines:
        if re.match(r"^[_A-Za-z0-9.$]+:", line) and not line.startswith(".L"):
            inside = function_fragment in line
        if inside:
            function.append(line)
    best = []
    labels = {}
    for index, line in enumerate(function):
        match = re.match(r"^(\.L[A-Za-z0-9_]+):", line.strip())
        if match:
            labels[match.group(1)] = index
        match = re.match(r"^\s*j[a-z]+\s+(\.L[A-Za-z0-9_]+)", line)
        if match and match.group(1) in labels:
            body = clean(function[labels[match.group(1)]:index])
            if any(t.startswith(("call", "j")) for t in body):
                continue
            if len(body) > len(best):
                best = body
    return best


def peer_loop(cpu):
    """numba's vectorised masked-energy loop for `cpu` and its points per iteration."""
    script = Path(__file__).resolve().parent / "mca_peer.py"
    # The model's own features (numba takes the host's unless told otherwise).
    env = dict(os.environ, NUMBA_CPU_NAME=cpu, NUMBA_CPU_FEATURES="+64bit")
    text = subprocess.run([sys.executable, str(script)], check=True, capture_output=True,
                          text=True, env=env).stdout
    lines = text.splitlines()
    labels, best, step = {}, [], 0
    for index, line in enumerate(lines):
        match = re.match(r"^(\.LBB[0-9_]+):", line)
        if match:
            labels[match.group(1)] = index
        match = re.match(r"^\s*jne\s+(\.LBB[0-9_]+)", line)
        if match and match.group(1) in labels:
            raw = lines[labels[match.group(1)]:index]
            body = clean(raw)
            if len(body) > len(best) and not any(t.startswith("call") for t in body):
                best = body
                # The induction step: the add to the index register the loop compares.
                steps = [int(m.group(1)) for t in body for m in [re.match(r"addq\s+\$(\d+),\s+%r[a-z0-9]+$", t)] if m]
                step = min(steps) if steps else 0
    return best, step


def mca_region(body, cpu):
    return mca_cycles("\n".join(body) + "\n", cpu)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--keep", action="store_true", help="also write benchmarks/results/<date>-<time>-<machine>-llvm-mca-static-model.txt")
    parser.add_argument("--no-peer", action="store_true", help="skip numba's loop")
    parser.add_argument("--define", action="append", default=[],
                        help="a macro for the kernels' compilation (to model a variant)")
    arguments = parser.parse_args()
    rows = []
    with tempfile.TemporaryDirectory() as folder:
        variants = [("baseline", "baseline", ()), ("avx2", "avx2", ()),
                    ("avx512", "avx512 (gathers)", ()),
                    ("avx512", "avx512 (octant)", ("VEXLUME_PHASOR_OCTANT",))]
        for level, label, defines in variants:
            noise = compile_assembly(level, False, folder, [*defines, *arguments.define])
            field = compile_assembly(level, True, folder)
            regions = {name: largest_loop(noise, f"mca_{name}")
                       for name in ("keystream", "phasor", "fused", "short16")}
            regions["centre"] = largest_loop(field, "6centreE")
            for name in ("keystream", "phasor", "fused", "short16", "centre"):
                body = regions.get(name, [])
                if not body:
                    continue
                cycles = {}
                for cpu in CPUS:
                    if level == "avx512" and cpu not in AVX512_CPUS:
                        continue
                    cycles[cpu] = mca_region(body, cpu) / region_points(name, level)
                rows.append((f"vexlume {label}", name, len(body), region_points(name, level), cycles))
    if not arguments.no_peer:
        for cpu in CPUS:
            body, step = peer_loop(cpu)
            if body and step:
                rows.append((f"numba ({cpu})", "fused", len(body), step,
                             {cpu: mca_region(body, cpu) / step}))
    header = f"{'loop':<26} {'stage':<10} {'instr':>6} {'points':>7} │ " + " ".join(f"{c:>15}" for c in CPUS)
    lines = [
        "Static model (llvm-mca 19, predicted, not measured): cycles per point and mask",
        f"Made {datetime.datetime.now():%Y-%m-%d %H:%M} with {subprocess.run(['g++', '--version'], capture_output=True, text=True).stdout.splitlines()[0]}",
        "",
        header,
        "─" * len(header),
    ]
    for side, stage, count, points, cycles in rows:
        cells = " ".join(f"{cycles[c]:>15.3f}" if c in cycles else f"{'—':>15}" for c in CPUS)
        lines.append(f"{side:<26} {stage:<10} {count:>6} {points:>7} │ {cells}")
    lines += [
        "",
        "Stages: keystream = Philox4x32-10 words; phasor = table cell and polynomial (from words",
        "in memory, stored); fused = keystream, phasor, F = b·phasor + m·s and |F|² summed, the",
        "whole per-point work of a masked row; short16 = the same for rows of 16 points (words",
        "transposed to rows, sums in memory); centre = the centre of gravity's two sums.",
        "numba: the peer's masked-energy loop (SplitMix64, polynomial sincos, fastmath FMA),",
        "compiled by numba for that processor model; its column is its own target.",
        "avx512 (gathers) runs on Intel, avx512 (octant: the phasor table from the first octant",
        "by register permutes, no gathers) on AMD. llvm-mca 19 has no real model of AVX-512",
        "gathers on znver4 (one µop, 0.33 cycles), so the gathers row's znver4 figures are no",
        "prediction; the octant row holds no gather and stands for Zen 4.",
    ]
    report = "\n".join(lines) + "\n"
    print(report)
    RESULTS.mkdir(exist_ok=True)
    (RESULTS / "mca-latest.txt").write_text(report, encoding="utf-8")
    if arguments.keep:
        kept.keep(report, "llvm-mca-static-model")


if __name__ == "__main__":
    main()
