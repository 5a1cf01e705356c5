"""examples/nodeflow_agent.py runs as documented: the agent's gated call is approved through the
local control plane it starts, and the tool's answer reaches the agent."""

import pathlib
import subprocess
import sys

import pytest

pytest.importorskip("langgraph.prebuilt")

EXAMPLE = pathlib.Path(__file__).resolve().parents[2] / "examples" / "nodeflow_agent.py"


def test_example_agent_gets_its_approval(clean_orvex_env):
    run = subprocess.run([sys.executable, str(EXAMPLE)], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert any(line.startswith("orvex_cloud.nodeflow: approval gate for 'transfer'") for line in lines)
    assert "ToolMessage: transferred 250" in lines
    assert lines[-1] == "receipts: [('transfer', 'approved')]"
