"""Every Python code block of README.md and docs/*.md runs as a newcomer would run it: as a program
of its own, with the repository's stand-in core library on the path, against a running local
control plane (the variables its development server prints), while a reviewer approves what waits.

A block that imports an SDK this host lacks (the protocol SDK and the Temporal SDK need CPython
3.10+, the graph framework 3.11+) is skipped, not run."""

import ast
import importlib.util
import os
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import pytest

from orvex_cloud.client import OrvexCloudClient

ROOT = Path(__file__).resolve().parents[2]
DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
BLOCK = re.compile(r"^```python\n(.*?)^```", re.S | re.M)


def blocks():
    for document in DOCUMENTS:
        text = document.read_text("utf-8")
        for number, match in enumerate(BLOCK.finditer(text), 1):
            line = text.count("\n", 0, match.start()) + 2
            yield pytest.param(match.group(1), id=f"{document.name}:{line}#{number}")


# The integrations import on any host but need their framework's SDK to do anything.
NEEDS_SDK = {
    "orvex_cloud.nodeflow": "langgraph",
    "orvex.nodeflow": "langgraph",
    "orvex_cloud.toolport": "mcp",
    "orvex.toolport": "mcp",
    "orvex_cloud.temporal": "temporalio",
    "orvex.temporal": "temporalio",
}


def missing_modules(code):
    roots = set()
    for node in ast.walk(ast.parse(code)):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.module and node.level == 0:
            names = [node.module]
        else:
            continue
        roots.update(name.split(".")[0] for name in names)
        roots.update(NEEDS_SDK[name] for name in names if name in NEEDS_SDK)
    return sorted(r for r in roots if importlib.util.find_spec(r) is None)


def aborted_while_finalizing(done):
    # The Temporal SDK's native runtime and gRPC keep threads of their own; on a loaded machine
    # one of them can abort the interpreter after the program has finished, while it shuts down.
    return done.returncode < 0 and "Python runtime state: finalizing" in done.stderr


class Reviewer(threading.Thread):
    """Approves every pending request of its tenant until stopped (at most `limit` seconds)."""

    def __init__(self, base_url, reviewer_key, limit=600.0):
        super().__init__(daemon=True)
        self.base_url, self.reviewer_key, self.limit = base_url, reviewer_key, limit
        self.stopped = threading.Event()

    def run(self):
        deadline = time.monotonic() + self.limit
        with OrvexCloudClient(self.reviewer_key, base_url=self.base_url) as client:
            while not self.stopped.wait(0.1) and time.monotonic() < deadline:
                try:
                    for item in client.list_requests(status="pending", limit=50)["requests"]:
                        client.approve_request(item["id"])
                except Exception:  # noqa: BLE001 - a request decided meanwhile; try again
                    continue


@pytest.fixture(scope="module")
def settings(control_plane):
    alice = control_plane.create_reviewer("alice")
    reviewer = Reviewer(control_plane.url, alice["api_key"])
    reviewer.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
    env.update(
        ORVEX_API_KEY=control_plane.create_api_key()["api_key"],
        ORVEX_CONTROL_PLANE_URL=control_plane.url,
        ORVEX_DASHBOARD_URL=control_plane.url,
        ORVEX_CONNECT_TOKEN=control_plane.mint_connect_token()["token"],
        APPROVER_KEY=alice["approver"]["public_key"],
        PYTHONPATH=os.pathsep.join([str(ROOT / "stand_ins"), str(ROOT), os.environ.get("PYTHONPATH", "")]),
    )
    yield env
    reviewer.stopped.set()
    reviewer.join(5)


@pytest.mark.parametrize("code", list(blocks()))
def test_code_block_runs(code, settings, request):
    missing = missing_modules(code)
    if missing:
        pytest.skip(f"needs {', '.join(missing)}, which this host lacks")
    env = dict(settings)
    if "TEMPORAL_ADDRESS" in code:
        env["TEMPORAL_ADDRESS"] = request.getfixturevalue("temporal_server")
    for _attempt in (1, 2):
        done = subprocess.run(
            [sys.executable, "-c", code],
            cwd=str(ROOT),
            env=env,
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
            timeout=120,
        )
        # Such an abort at exit is run again once; a block that fails on its own fails at once.
        if not ("TEMPORAL_ADDRESS" in code and aborted_while_finalizing(done)):
            break
    assert done.returncode == 0, f"{done.stdout}\n{done.stderr}"
