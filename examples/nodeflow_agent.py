"""A graph agent whose gated tool call waits for a human's approval in Orvex Cloud.

The agent is the framework's own (create_agent) with a scripted chat model, so it runs without a
model provider. The only change from the core library's adapter is where OrvexMiddleware comes
from: orvex_cloud.nodeflow's wires the cloud approval handler from ORVEX_API_KEY and
ORVEX_CONTROL_PLANE_URL (it polls every 3 s) and enforces here because dry_run=False.

python examples/nodeflow_agent.py     # CPython 3.11+; a local control plane unless ORVEX_API_KEY is set
"""

import types

from _local import local_cloud, watch
from langchain.agents import create_agent
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel
from langchain_core.messages import AIMessage, HumanMessage
from langchain_core.tools import tool

from orvex.warrant import Warrant
from orvex_core import SigningKey

from orvex_cloud.nodeflow import OrvexMiddleware


@tool
def transfer(amount: int) -> str:
    """Pay the supplier."""
    return f"transferred {amount} EUR to the supplier"


class ScriptedModel(GenericFakeChatModel):
    """Asks for one transfer, then answers."""

    def bind_tools(self, tools, **kwargs):
        return self


def main():
    agent_key, issuer = SigningKey.generate(), SigningKey.generate()
    # Every transfer needs a human's approval, whatever its arguments.
    warrant = Warrant.issue(issuer, agent_key, ["transfer"], gates={"transfer": None})
    middleware = OrvexMiddleware(warrant=warrant, signing_key=agent_key, dry_run=False)

    call = {"name": "transfer", "args": {"amount": 250}, "id": "call-1", "type": "tool_call"}
    model = ScriptedModel(messages=iter([AIMessage("", tool_calls=[call]), AIMessage("Paid.")]))
    agent = create_agent(model, [transfer], middleware=[middleware])

    watch(types.SimpleNamespace(request_hash=warrant.request_hash("transfer", call["args"])))
    result = agent.invoke({"messages": [HumanMessage("Pay the supplier 250 EUR.")]})
    for message in result["messages"][1:]:
        print(f"{type(message).__name__}: {message.content or message.tool_calls}")


if __name__ == "__main__":
    with local_cloud():
        main()
