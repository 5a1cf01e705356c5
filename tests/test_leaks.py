"""Memory stays flat over many calls of each hot native function."""

import asyncio
import base64
import gc
import os
import sys

import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SignedApproval, SigningKey

from orvex_cloud import _bridge, approval, petition

pytestmark = pytest.mark.no_sanitizer

WARM_UP, ROUNDS = 2_000, 50_000
ALLOWED_GROWTH = 4 * 1024 * 1024  # bytes; a per-call leak of 80 bytes would already exceed it


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def assert_flat(call, rounds=ROUNDS, warm_up=WARM_UP):
    for _ in range(warm_up):
        call()
    gc.collect()
    before = resident_bytes()
    for _ in range(rounds):
        call()
    gc.collect()
    assert resident_bytes() - before < ALLOWED_GROWTH


@pytest.fixture(scope="module")
def request_and_response():
    holder, approver = SigningKey.generate(), SigningKey.generate()
    request = ApprovalRequest.for_call(holder, warrant_id="w", tool="t", arguments={"a": 1}, ttl_seconds=60)
    signed = SignedApproval.create(approver, request.request_hash).to_bytes()
    result = {
        "status": "approved",
        "responses": [
            {"signed_approval": signed.hex()},
            {"signed_approval": base64.b64encode(signed).decode()},
        ],
    }
    return request, result


class QuickClient:
    def __init__(self, api_key, base_url=None):
        self.result = None

    def create_request(self, **body):
        return {"id": "r"}

    def get_request(self, request_id):
        return QuickClient.result

    def close(self):
        pass


class QuickAsyncClient(QuickClient):
    async def create_request(self, **body):
        return {"id": "r"}

    async def get_request(self, request_id):
        await asyncio.sleep(0)
        return QuickClient.result

    async def close(self):
        pass


def test_payload_building_is_flat(request_and_response):
    request, _ = request_and_response
    assert_flat(lambda: petition.build_approval_request_payload(request).to_create_request_kwargs())


def test_signed_approval_extraction_is_flat(request_and_response):
    _, result = request_and_response
    assert_flat(lambda: approval._extract_signed_approvals(result))


def test_handlers_are_flat(monkeypatch, request_and_response):
    request, result = request_and_response
    QuickClient.result = result
    monkeypatch.setattr(approval, "OrvexCloudClient", QuickClient)
    monkeypatch.setattr(approval, "AsyncOrvexCloudClient", QuickAsyncClient)
    blocking = approval.cloud_approval("k")
    assert_flat(lambda: blocking(request))

    handler = approval.async_cloud_approval("k")

    async def many(n):
        for _ in range(n):
            await handler(request)

    loop = asyncio.new_event_loop()
    try:
        assert_flat(lambda: loop.run_until_complete(many(1)))
    finally:
        loop.close()


def test_failing_coroutines_are_flat():
    async def boom():
        raise KeyError("k")

    def run():
        coro = _bridge._await_catching(boom(), KeyError)
        try:
            coro.send(None)
        except StopIteration:
            pass

    assert_flat(run)


def test_toolport_readers_and_gate_decision_are_flat():
    import cbor2

    from orvex.decorators import bound_warrant

    from orvex_cloud import toolport

    raw = cbor2.dumps({f"tool_{i}": {"args": None if i % 2 else {"a": {"gt": i}}} for i in range(16)})
    bad = raw[:-3] + b"\xc1"

    class Held:
        def extension(self, name):
            return raw

    def run():
        toolport._cbor_whole_tool_gate_keys(raw)
        toolport._cbor_map_text_keys(raw)
        try:
            toolport._cbor_whole_tool_gate_keys(bad)
        except ValueError:
            pass

    assert_flat(run)
    with bound_warrant(Held()):
        assert_flat(lambda: toolport._is_tool_unconditionally_gated("tool_3"))


def test_toolport_wrapper_call_is_flat():
    pytest.importorskip("orvex.toolport")
    from orvex.toolport import SecureToolportClient

    from orvex_cloud import toolport

    class Core(SecureToolportClient):
        def __init__(self):
            pass

        async def call_tool(self, name, arguments=None, **kwargs):
            return name

    wrapper = toolport.CloudToolportApprovalClient(Core(), dry_run=False)

    def call():
        coro = wrapper.call_tool("read", {"path": "/x"}, extra=1)
        try:
            coro.send(None)
        except StopIteration:
            pass

    assert_flat(call)


def test_nodeflow_handler_and_observe_first_are_flat(monkeypatch, request_and_response):
    from orvex_cloud import nodeflow

    request, result = request_and_response
    QuickClient.result = result
    monkeypatch.setattr(nodeflow, "AsyncOrvexCloudClient", QuickAsyncClient)
    handler = nodeflow.nodeflow_cloud_approval("k")
    denied = type("Denied", (), {"status": "error", "content": "Authorization denied: no"})()
    call = type("Call", (), {"tool_call": {"name": "t"}})()

    async def tool(request):
        return "ran"

    async def many(n):
        for _ in range(n):
            await handler(request)
            await nodeflow._observe_or_result_async(denied, call, tool, True)

    loop = asyncio.new_event_loop()
    try:
        # 50 runs per loop entry, so that the loop's own cost does not drown the runs; 20,000 runs
        # (a leak of 200 bytes a run shows).
        assert_flat(lambda: loop.run_until_complete(many(50)), rounds=400, warm_up=WARM_UP // 50)
    finally:
        loop.close()
    assert_flat(lambda: nodeflow._observe_or_result(denied, call, lambda r: "ran", True))


def test_nodeflow_middleware_calls_are_flat(monkeypatch):
    import types

    from orvex_cloud import nodeflow

    class Denying:
        """A core middleware that refuses every call (and keeps no record of it)."""

        def __init__(self, *args, **kwargs):
            pass

        def wrap_tool_call(self, request, handler):
            return denied

        async def awrap_tool_call(self, request, handler):
            return denied

    denied = types.SimpleNamespace(status="error", content="Authorization denied: no")
    monkeypatch.setitem(sys.modules, "orvex.nodeflow", types.SimpleNamespace(OrvexMiddleware=Denying))
    middleware = nodeflow._make_cloud_middleware_class()(dry_run=True)
    request = types.SimpleNamespace(tool_call={"name": "t", "args": {}, "id": "c"})

    async def atool(request):
        return "ran"

    async def many(n):
        for _ in range(n):
            await middleware.awrap_tool_call(request, atool)

    loop = asyncio.new_event_loop()
    try:
        assert_flat(lambda: middleware.wrap_tool_call(request, lambda r: "ran"))
        assert_flat(lambda: loop.run_until_complete(many(50)), rounds=ROUNDS // 50, warm_up=WARM_UP // 50)
    finally:
        loop.close()


class QuickContextClient(QuickClient):
    def __init__(self, *args, **kwargs):
        super().__init__(*args)

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None


def test_workflow_engine_handler_is_flat(monkeypatch, request_and_response):
    # Outside an activity: the engine's info and heartbeat fail and are tolerated on every call.
    application_error = pytest.importorskip("temporalio.exceptions").ApplicationError
    request, result = request_and_response
    monkeypatch.setattr(approval, "OrvexCloudClient", QuickContextClient)
    handler = approval.temporal_cloud_approval("k", SigningKey.generate(), fast_poll_seconds=0)
    QuickClient.result = {"status": "approved", "responses": result["responses"][1:]}  # base64: no warning
    assert_flat(lambda: handler(request))

    QuickClient.result = {"status": "denied", "denied_reason": "no"}

    def denied():
        try:
            handler(request)
        except application_error:
            pass

    assert_flat(denied)
    details = [{"approval_request_id": "r"}]
    assert_flat(lambda: approval._extract_temporal_heartbeat_request_id(details))
    assert_flat(lambda: approval._build_temporal_approval_idempotency_key(request, workflow_id="w"))
