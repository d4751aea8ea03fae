"""Where a benchmark keeps a run: benchmarks/results/<date>-<time>-<machine>-<what>.txt,
the machine named by its processor's family ("xeon", "epyc", ...)."""

import datetime
import platform
from pathlib import Path

RESULTS_DIRECTORY = Path(__file__).resolve().parent / "results"


def processor_name():
    """The processor's model name, from /proc/cpuinfo where there is one."""
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def machine_name():
    name = processor_name().lower()
    return next((word for word in ("xeon", "epyc", "ryzen", "core") if word in name),
                platform.machine())


def keep(report, what):
    """Writes `report` to a kept file named for now, this machine and `what`; its path."""
    stamp = datetime.datetime.now().strftime("%Y-%m-%d-%H%M")
    path = RESULTS_DIRECTORY / f"{stamp}-{machine_name()}-{what}.txt"
    RESULTS_DIRECTORY.mkdir(exist_ok=True)
    path.write_text(report if report.endswith("\n") else report + "\n", encoding="utf-8")
    return path
