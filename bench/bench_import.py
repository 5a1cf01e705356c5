"""Import cost of the package on this interpreter, against importing httpx alone.

Each figure is the median over fresh interpreters of what ``python -X importtime`` reports for
the top-level imports of one statement (cumulative microseconds), so the interpreter's own start
is left out. Target: ``import orvex_cloud.approval`` within 10 ms of ``import httpx``.

Usage: python bench/bench_import.py [runs]
"""

import os
import statistics
import subprocess
import sys
import tempfile

TARGET_MS = 10.0
STATEMENTS = ("import httpx", "import orvex_cloud.approval")


def import_microseconds(statement: str) -> int:
    """Cumulative import time of the modules `statement` imports at top level, in one fresh run."""
    with tempfile.TemporaryDirectory() as folder:  # nothing from the working folder shadows
        done = subprocess.run(
            [sys.executable, "-X", "importtime", "-c", statement],
            cwd=folder,
            env={k: v for k, v in os.environ.items() if k != "PYTHONPATH"},
            capture_output=True,
            text=True,
            check=True,
        )
    total = 0
    for line in done.stderr.splitlines():
        if not line.startswith("import time:") or "cumulative" in line:
            continue
        _self, cumulative, name = line[len("import time:") :].split("|")
        if not name[1:].startswith(" "):  # a top-level import (nested ones are indented)
            total += int(cumulative)
    return total


def measure(runs: int = 9) -> dict:
    # Interleaved, so a busy moment of the machine weighs on both statements alike.
    samples: dict = {statement: [] for statement in STATEMENTS}
    for _ in range(runs):
        for statement in STATEMENTS:
            samples[statement].append(import_microseconds(statement))
    return {statement: statistics.median(values) / 1000.0 for statement, values in samples.items()}


def main(runs: int = 9) -> None:
    ms = measure(runs)
    httpx_ms, package_ms = ms["import httpx"], ms["import orvex_cloud.approval"]
    extra = package_ms - httpx_ms
    verdict = "met" if extra <= TARGET_MS else "MISSED"
    print(
        f"import cost on CPython {sys.version.split()[0]}: httpx {httpx_ms:.1f} ms, "
        f"orvex_cloud.approval {package_ms:.1f} ms, extra {extra:+.1f} ms "
        f"(target <= {TARGET_MS:.0f} ms: {verdict})"
    )


if __name__ == "__main__":
    main(int(sys.argv[1]) if len(sys.argv) > 1 else 9)
