"""Each example in examples/ runs unattended against a local control plane of its own."""

import importlib.util
import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
NEEDS_MCP = pytest.mark.skipif(
    importlib.util.find_spec("mcp") is None, reason="needs the protocol SDK (CPython 3.10+)"
)
# The example hands its stdio server only the variables a user's server needs, so a server started
# under the sanitizer run would lose the sanitizer runtime it must load first.
STDIO = [NEEDS_MCP, pytest.mark.no_sanitizer]


@pytest.mark.parametrize(
    "example, expected",
    [
        (
            "blocking_handler.py",
            ["*** APPROVE HERE: http://127.0.0.1:", "invoice over 1200 EUR sent to ACME GmbH"],
        ),
        ("asyncio_handler.py", ["billing 2.4.1 deployed", "search 1.9.0 deployed"]),
        (
            "quick_connect.py",
            ["ok       tenant_access            Credential can read Acme.", "connected to http://127.0.0.1:"],
        ),
        pytest.param(
            "nodeflow_agent.py",
            ["*** APPROVE HERE: http://127.0.0.1:", "ToolMessage: transferred 250 EUR to the supplier"],
            marks=pytest.mark.skipif(
                importlib.util.find_spec("langgraph") is None, reason="needs the graph framework (3.11+)"
            ),
        ),
        pytest.param(
            "toolport_stdio_client.py",
            [
                "balance: acct-1: 1200 EUR",
                "*** APPROVE HERE: http://127.0.0.1:",
                "transfer: sent 250 EUR to acct-42",
            ],
            marks=STDIO,
        ),
        pytest.param(
            "toolport_stdio_client.py --deny",
            ["transfer refused by the reviewer: not this account"],
            marks=STDIO,
        ),
    ],
)
def test_example_runs(example, expected):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
    script, *arguments = example.split()
    done = subprocess.run(
        [sys.executable, str(ROOT / "examples" / script), *arguments],
        cwd=str(ROOT),
        env=env,
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    for text in expected:
        assert text in done.stdout, done.stdout
    # No credential is ever printed: neither an API key nor a Quick Connect token.
    assert "ok_" not in done.stdout and "orvex_qc_" not in done.stdout
