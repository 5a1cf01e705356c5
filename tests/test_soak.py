"""Soak: every hot native function called over and over, and whole approval runs (blocking and
asyncio, scripted clients) repeated; after a warm-up, neither the number of live objects nor the
resident memory may grow. The long versions (100,000 calls of each function, 10,000 runs of each
handler) are marked `soak` and run with ORVEX_SOAK=1; the short versions run in every test run.

    ORVEX_SOAK=1 .venv/bin/python -m pytest tests/test_soak.py -m soak
"""

import asyncio
import base64
import gc
import os

import cbor2
import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SignedApproval, SigningKey

from orvex_cloud import approval, connect, models, nodeflow, petition, redaction, toolport

pytestmark = pytest.mark.no_sanitizer  # memory figures mean nothing under the sanitizers

OBJECT_SLACK = 200  # live objects a warmed-up process may still gain (caches settling)
RSS_SLACK = 4 * 1024 * 1024  # "within a few MB"

SHORT = {"calls": 5_000, "runs": 300}
LONG = {"calls": 100_000, "runs": 10_000}


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def live_objects():
    gc.collect()
    return len(gc.get_objects())


def assert_steady(step, times):
    """`step` run `times` times after a warm-up of a tenth as many: objects and memory flat."""
    for _ in range(max(times // 10, 50)):
        step()
    objects, rss = live_objects(), resident_bytes()
    for _ in range(times):
        step()
    grown_objects, grown_rss = live_objects() - objects, resident_bytes() - rss
    assert grown_objects < OBJECT_SLACK, f"{grown_objects} more live objects after {times} calls"
    assert grown_rss < RSS_SLACK, f"{grown_rss} bytes more resident after {times} calls"


# ---- inputs ------------------------------------------------------------------------------------

HOLDER, APPROVER = SigningKey.from_bytes(bytes(range(32))), SigningKey.from_bytes(bytes(range(1, 33)))
REQUEST = ApprovalRequest.for_call(HOLDER, warrant_id="w", tool="t", arguments={"a": 1}, ttl_seconds=60)
SIGNED = SignedApproval.create(APPROVER, REQUEST.request_hash).to_bytes()
APPROVED = {
    "status": "approved",
    "responses": [{"signed_approval": SIGNED.hex()}, {"signed_approval": base64.b64encode(SIGNED).decode()}],
}
TOKEN = "orvex_qc_" + base64.urlsafe_b64encode(
    b'{"v": 1, "e": "https://cloud.example.test", "k": "ok_0123456789abcdef", "t": "rt_0123456789ab"}'
).decode().rstrip("=")
GATES = cbor2.dumps({f"tool_{i}": {"args": None if i % 2 else {"a": {"gt": i}}} for i in range(16)})
NESTED = {
    "api_key": "x",
    "items": [{"note": "Bearer ok_abcdefgh12345", "deep": ({"token": 1}, "rt_ABCDEFGH-_9")}] * 4,
}
TEXT = "log line with ok_abcdefgh12345 and Bearer rt_zyxwvuts0000.sig and orvex_qc_eyJ2Ijox " * 8


def expect_value_error(call):
    def step():
        try:
            call()
        except ValueError:
            pass

    return step


HOT = {
    "redact_text": lambda: redaction.redact_text(TEXT),
    "redact": lambda: redaction.redact(NESTED),
    "payload": lambda: petition.build_approval_request_payload(REQUEST).to_create_request_kwargs(),
    "signed_approvals": lambda: approval._extract_signed_approvals(APPROVED),
    "connect_token": lambda: connect.parse_connect_token(TOKEN),
    "cbor_readers": lambda: (toolport._cbor_whole_tool_gate_keys(GATES), toolport._cbor_map_text_keys(GATES)),
    "cbor_refusal": expect_value_error(lambda: toolport._cbor_whole_tool_gate_keys(GATES[:-3] + b"\xc1")),
    "from_dict": lambda: models.ApprovalRequestRecord.from_dict(
        {"id": "r", "status": "pending", "warrant_id": "w", "tool": "t", "responses": [{"approver_key": "a"}]}
    ),
}


@pytest.mark.parametrize("name", sorted(HOT))
def test_hot_function_is_steady(name):
    assert_steady(HOT[name], SHORT["calls"])


@pytest.mark.soak
@pytest.mark.parametrize("name", sorted(HOT))
def test_hot_function_is_steady_over_100k_calls(name):
    assert_steady(HOT[name], LONG["calls"])


# ---- whole approval runs against scripted clients ---------------------------------------------


class Client:
    def __init__(self, api_key, base_url=None):
        self.polls = 0

    def create_request(self, **body):
        return {"id": "apr_1"}

    def get_request(self, request_id):
        self.polls += 1
        return APPROVED if self.polls > 1 else {"status": "pending"}

    def close(self):
        pass


class AsyncClient(Client):
    async def create_request(self, **body):
        return {"id": "apr_1"}

    async def get_request(self, request_id):
        await asyncio.sleep(0)
        return Client.get_request(self, request_id)

    async def close(self):
        pass


def runners(monkeypatch):
    for module in (approval, nodeflow):
        monkeypatch.setattr(module, "OrvexCloudClient", Client, raising=False)
        monkeypatch.setattr(module, "AsyncOrvexCloudClient", AsyncClient)
    blocking = approval.cloud_approval("ok_soak", poll_interval=0.0, timeout=5)
    asynchronous = approval.async_cloud_approval("ok_soak", poll_interval=0.0, timeout=5)
    graph = nodeflow.nodeflow_cloud_approval("ok_soak", poll_interval=0.0, timeout=5)
    loop = asyncio.new_event_loop()

    def on_loop(handler):
        async def batch():
            for _ in range(10):
                assert len(await handler(REQUEST)) == 2

        return lambda: loop.run_until_complete(batch())

    return loop, {
        "blocking": lambda: len(blocking(REQUEST)) == 2 or pytest.fail("no approvals"),
        "asyncio": on_loop(asynchronous),
        "graph": on_loop(graph),
    }


@pytest.mark.parametrize("kind", ["blocking", "asyncio", "graph"])
def test_approval_runs_are_steady(monkeypatch, kind):
    loop, run = runners(monkeypatch)
    try:
        assert_steady(run[kind], SHORT["runs"] // (1 if kind == "blocking" else 10))
    finally:
        loop.close()


@pytest.mark.soak
@pytest.mark.parametrize("kind", ["blocking", "asyncio", "graph"])
def test_approval_runs_are_steady_over_10k_runs(monkeypatch, kind):
    loop, run = runners(monkeypatch)
    try:
        assert_steady(run[kind], LONG["runs"] // (1 if kind == "blocking" else 10))
    finally:
        loop.close()
