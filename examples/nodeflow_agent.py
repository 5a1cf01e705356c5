"""A graph agent whose gated tool call waits for a human's approval in the control plane.

The agent is the framework's own (create_agent) with a scripted chat model, so it runs without a
model provider; the only change from the core library's adapter is the import of OrvexMiddleware
from orvex_cloud.nodeflow, which wires the cloud approval handler from ORVEX_API_KEY and
ORVEX_CONTROL_PLANE_URL. This script starts the local control plane, sets those two variables,
and plays the reviewer who approves the request from the dashboard.

    python examples/nodeflow_agent.py        (CPython 3.11+, with the test requirements installed)
"""

import logging
import os
import pathlib
import sys
import tempfile
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "stand_ins"), str(ROOT)]

from langchain.agents import create_agent  # noqa: E402
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel  # noqa: E402
from langchain_core.messages import AIMessage, HumanMessage  # noqa: E402
from langchain_core.tools import tool  # noqa: E402

from orvex.decorators import bound_key, bound_warrant  # noqa: E402
from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

from local_control_plane.harness import LocalControlPlane  # noqa: E402
from orvex_cloud.client import OrvexCloudClient  # noqa: E402
from orvex_cloud.nodeflow import OrvexMiddleware, nodeflow_cloud_approval  # noqa: E402


@tool
def transfer(amount: int) -> str:
    """Move money to the supplier."""
    return f"transferred {amount}"


class ScriptedModel(GenericFakeChatModel):
    def bind_tools(self, tools, **kwargs):
        return self


def reviewer(base_url, reviewer_key):
    """The human at the dashboard: approves the first pending request."""
    with OrvexCloudClient(reviewer_key, base_url=base_url) as client:
        for _ in range(500):
            pending = client.list_requests(status="pending")["requests"]
            if pending:
                print(f"reviewer: approving {pending[0]['id']} ({pending[0].get('tool')})")
                client.approve_request(pending[0]["id"])
                return
            time.sleep(0.02)


def main():
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s", stream=sys.stdout)
    logging.getLogger("httpx").setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp, LocalControlPlane(pathlib.Path(tmp) / "cp.sqlite3") as cp:
        alice = cp.create_reviewer("alice")
        os.environ["ORVEX_API_KEY"] = cp.create_api_key()["api_key"]
        os.environ["ORVEX_CONTROL_PLANE_URL"] = cp.url

        issuer, agent_key = SigningKey.generate(), SigningKey.generate()
        warrant = Warrant.issue(
            issuer,
            agent_key,
            ["transfer"],
            gates={"transfer": None},  # every transfer needs a human
            approvers=[PublicKey.from_hex(alice["approver"]["public_key"])],
        )
        # The handler is wired from the environment when none is given; here it only polls faster
        # than the default 3 s so the example ends quickly.
        middleware = OrvexMiddleware(
            approval_handler=nodeflow_cloud_approval(
                os.environ["ORVEX_API_KEY"], base_url=cp.url, poll_interval=0.1
            ),
            dry_run=False,
        )
        call = {"name": "transfer", "args": {"amount": 250}, "id": "call-1", "type": "tool_call"}
        model = ScriptedModel(messages=iter([AIMessage("", tool_calls=[call]), AIMessage("Paid.")]))
        agent = create_agent(model, [transfer], middleware=[middleware])

        threading.Thread(target=reviewer, args=(cp.url, alice["api_key"]), daemon=True).start()
        with bound_warrant(warrant), bound_key(agent_key):
            result = agent.invoke({"messages": [HumanMessage("Pay the supplier 250.")]})
        for message in result["messages"]:
            print(f"{type(message).__name__}: {message.content}")
        print("receipts:", [(r.tool, r.outcome) for r in middleware.receipts])


if __name__ == "__main__":
    main()
