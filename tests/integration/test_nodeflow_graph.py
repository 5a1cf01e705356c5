"""The drop-in OrvexMiddleware and OrvexToolNode inside real agent graphs of the framework, their
approval gates resolved over real HTTP by a reviewer of the local control plane, the approvals
wired from the environment (ORVEX_API_KEY, ORVEX_CONTROL_PLANE_URL)."""

import asyncio
import threading
import time
import uuid

import pytest

pytest.importorskip("langgraph.prebuilt")
pytest.importorskip("langchain.agents")

from langchain.agents import create_agent  # noqa: E402
from langchain_core.language_models.fake_chat_models import GenericFakeChatModel  # noqa: E402
from langchain_core.messages import AIMessage, HumanMessage, ToolMessage  # noqa: E402
from langchain_core.tools import tool as make_tool  # noqa: E402
from langgraph.graph import END, START, MessagesState, StateGraph  # noqa: E402

from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SignedApproval, SigningKey  # noqa: E402

from orvex_cloud import nodeflow  # noqa: E402
from orvex_cloud.client import OrvexCloudClient  # noqa: E402

POLL = 0.05


class ScriptedModel(GenericFakeChatModel):
    """The framework's fake chat model, with tools bound as the agent expects."""

    def bind_tools(self, tools, **kwargs):
        return self


class Reviewer(threading.Thread):
    """Decides every pending request of one tool once, as the reviewer `credential`."""

    def __init__(self, control_plane, credential, tool, decide):
        super().__init__(daemon=True)
        self.client = OrvexCloudClient(credential["api_key"], base_url=control_plane.url)
        self.tool, self.decide, self.decided, self.error = tool, decide, [], None
        self.stop = threading.Event()

    def run(self):
        try:
            while not self.stop.is_set() and not self.decided:
                for item in self.client.list_requests(tool=self.tool, status="pending")["requests"]:
                    self.decide(self.client, item["id"])
                    self.decided.append(item["id"])
                time.sleep(0.02)
        except Exception as exc:  # surfaced by finish()
            self.error = exc
        finally:
            self.client.close()

    def finish(self):
        self.stop.set()
        self.join(30)
        if self.error:
            raise self.error
        return self.decided


def approve(client, request_id):
    client.approve_request(request_id)


def deny(client, request_id):
    client.deny_request(request_id, reason="over the limit")


@pytest.fixture(scope="module")
def alice(control_plane):
    return control_plane.create_reviewer("alice")


@pytest.fixture
def env(control_plane, api_key, clean_orvex_env, monkeypatch):
    monkeypatch.setenv("ORVEX_API_KEY", api_key)
    monkeypatch.setenv("ORVEX_CONTROL_PLANE_URL", control_plane.url)
    monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", "30")


@pytest.fixture
def setting(alice):
    """A gated tool of a fresh name, the warrant that gates it, and its runs."""
    issuer, holder = SigningKey.generate(), SigningKey.generate()
    name = f"transfer_{uuid.uuid4().hex[:8]}"
    runs = []

    @make_tool(name)
    def transfer(amount: int) -> str:
        """Move money."""
        runs.append(amount)
        return f"moved {amount}"

    warrant = Warrant.issue(
        issuer,
        holder,
        [name],
        gates={name: None},
        required_approvers=[PublicKey.from_hex(alice["approver"]["public_key"])],
    )
    return type(
        "Setting", (), {"name": name, "tool": transfer, "warrant": warrant, "holder": holder, "runs": runs}
    )


def tool_call(setting):
    return {"name": setting.name, "args": {"amount": 250}, "id": "call-1", "type": "tool_call"}


def run_graph(graph, state, mode):
    if mode == "sync":
        return graph.invoke(state)
    return asyncio.run(graph.ainvoke(state))


def run_agent(setting, middleware, mode):
    model = ScriptedModel(
        messages=iter([AIMessage(content="", tool_calls=[tool_call(setting)]), AIMessage("done")])
    )
    agent = create_agent(model, [setting.tool], middleware=[middleware])
    out = run_graph(agent, {"messages": [HumanMessage("pay the invoice")]}, mode)
    (answer,) = [m for m in out["messages"] if isinstance(m, ToolMessage)]
    assert out["messages"][-1].content == "done"
    return answer


def resolved_by(control_plane, alice, setting, decide, run):
    reviewer = Reviewer(control_plane, alice, setting.name, decide)
    reviewer.start()
    try:
        return run()
    finally:
        reviewer.finish()


def check_approved(setting, receipts, alice):
    (receipt,) = receipts
    assert receipt.outcome == "approved"
    (signed,) = receipt.approvals
    assert isinstance(signed, SignedApproval)
    assert signed.verify(expected_request_hash=setting.warrant.request_hash(setting.name, {"amount": 250}))
    assert signed.approver_key == PublicKey.from_hex(alice["approver"]["public_key"])


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_agent_middleware_approved_through_the_cloud(control_plane, alice, env, setting, mode):
    middleware = nodeflow.OrvexMiddleware(
        setting.warrant, setting.holder, approval_handler=nodeflow._auto_approval_handler(poll_interval=POLL)
    )
    answer = resolved_by(control_plane, alice, setting, approve, lambda: run_agent(setting, middleware, mode))
    assert answer.content == "moved 250" and answer.status == "success"
    assert setting.runs == [250]
    check_approved(setting, middleware.receipts, alice)


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_agent_middleware_denied_through_the_cloud(control_plane, alice, env, setting, monkeypatch, mode):
    monkeypatch.setenv("ORVEX_ENFORCEMENT", "enforce")
    middleware = nodeflow.OrvexMiddleware(
        setting.warrant, setting.holder, approval_handler=nodeflow._auto_approval_handler(poll_interval=POLL)
    )
    assert middleware._dry_run is False
    answer = resolved_by(control_plane, alice, setting, deny, lambda: run_agent(setting, middleware, mode))
    assert answer.status == "error"
    assert answer.content.startswith("Authorization denied") and "over the limit" in answer.content
    assert setting.runs == []


def test_agent_middleware_auto_wired_observe_first(control_plane, alice, env, setting):
    # Wired from the environment alone, with the defaults (3 s between polls): the reviewer denies,
    # the denial is recorded, and observe-first runs the tool all the same.
    middleware = nodeflow.OrvexMiddleware(warrant=setting.warrant, signing_key=setting.holder)
    assert middleware._dry_run is True
    assert middleware.approval_handler.__qualname__ == "nodeflow_cloud_approval.<locals>._handle"
    answer = resolved_by(control_plane, alice, setting, deny, lambda: run_agent(setting, middleware, "async"))
    assert answer.content == "moved 250"
    assert setting.runs == [250]
    assert [(r.outcome, r.reason) for r in middleware.receipts] == [("denied", "over the limit")]


@pytest.mark.parametrize("mode, decide", [("sync", approve), ("async", deny)])
def test_tool_node_in_a_graph(control_plane, alice, env, setting, mode, decide):
    node = nodeflow.OrvexToolNode(
        [setting.tool],
        warrant=setting.warrant,
        signing_key=setting.holder,
        approval_handler=nodeflow._auto_approval_handler(poll_interval=POLL),
        dry_run=False,
    )
    graph = StateGraph(MessagesState)
    graph.add_node("tools", node)
    graph.add_edge(START, "tools")
    graph.add_edge("tools", END)
    state = {"messages": [AIMessage(content="", tool_calls=[tool_call(setting)])]}
    out = resolved_by(control_plane, alice, setting, decide, lambda: run_graph(graph.compile(), state, mode))
    answer = out["messages"][-1]
    if decide is approve:
        assert answer.content == "moved 250" and setting.runs == [250]
        check_approved(setting, node.receipts, alice)
    else:
        assert answer.status == "error" and answer.content.startswith("Authorization denied")
        assert setting.runs == []
