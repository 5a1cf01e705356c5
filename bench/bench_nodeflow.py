"""Graph framework integration, native against the same module in plain Python
(bench/baseline/nodeflow_py.py), measured in the same run: what the drop-in middleware adds to
one allowed tool call (sync and async, over a core middleware that only runs the tool, and over
the core adapter's stand-in deciding on a warrant), the observe-first helpers, and one approval
handler run against an in-process client."""

import asyncio
import sys
import types

from _timing import compare
from baseline import nodeflow_py

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

import orvex_cloud.approval  # noqa: F401 (its signature extraction is replaced while timing)
from orvex_cloud import nodeflow


class PassThroughMiddleware:
    """A core middleware whose every call is allowed: what remains is the cloud layer's cost."""

    def __init__(self, *args, **kwargs):
        pass

    def wrap_tool_call(self, request, handler):
        return handler(request)

    async def awrap_tool_call(self, request, handler):
        return await handler(request)


def cloud_classes(core):
    """The native and the plain-Python cloud middleware classes built over `core`."""
    saved = sys.modules.get("orvex.nodeflow")
    sys.modules["orvex.nodeflow"] = types.SimpleNamespace(OrvexMiddleware=core)
    try:
        return nodeflow._make_cloud_middleware_class(), nodeflow_py._make_cloud_middleware_class()
    finally:
        if saved is None:
            del sys.modules["orvex.nodeflow"]
        else:
            sys.modules["orvex.nodeflow"] = saved


class InProcessAsyncClient:
    def __init__(self, api_key, base_url=None):
        pass

    async def create_request(self, **body):
        return {"id": "apr_1"}

    async def get_request(self, request_id):
        await asyncio.sleep(0)
        return {"status": "approved"}

    async def close(self):
        pass


def compare_calls(label, native, python, request, loop):
    def tool(req):
        return "ok"

    async def atool(req):
        return "ok"

    assert native.wrap_tool_call(request, tool) == python.wrap_tool_call(request, tool) == "ok"
    compare(
        f"{label}, sync",
        lambda: native.wrap_tool_call(request, tool),
        lambda: python.wrap_tool_call(request, tool),
        number=20000,
    )

    async def run_many(middleware, n=200):
        for _ in range(n):
            await middleware.awrap_tool_call(request, atool)

    compare(
        f"{label}, async (x200 per sample)",
        lambda: loop.run_until_complete(run_many(native)),
        lambda: loop.run_until_complete(run_many(python)),
        number=20,
    )


def main():
    request = types.SimpleNamespace(tool_call={"name": "read", "args": {"path": "a"}, "id": "call-1"})
    loop = asyncio.new_event_loop()
    try:
        native_cls, python_cls = cloud_classes(PassThroughMiddleware)
        compare_calls(
            "allowed call, pass-through core",
            native_cls(dry_run=True),
            python_cls(dry_run=True),
            request,
            loop,
        )

        try:
            import orvex.nodeflow
            from orvex.warrant import Warrant
        except ImportError:
            print("(core adapter not importable: the framework needs CPython 3.11+; warrant rows skipped)")
        else:
            issuer, holder = SigningKey.generate(), SigningKey.generate()
            warrant = Warrant.issue(issuer, holder, ["read"])
            native_cls, python_cls = cloud_classes(orvex.nodeflow.OrvexMiddleware)
            compare_calls(
                "allowed call, stand-in core on a warrant",
                native_cls(warrant, holder, dry_run=True),
                python_cls(warrant, holder, dry_run=True),
                request,
                loop,
            )

        result = types.SimpleNamespace(status="success", content="42 files")
        denial = types.SimpleNamespace(status="error", content="the tool failed: Authorization denied")
        for label, value in (("tool result", result), ("denial", denial)):
            assert nodeflow._is_denial_tool_message(value) == nodeflow_py._is_denial_tool_message(value)
            compare(
                f"_is_denial_tool_message ({label})",
                lambda v=value: nodeflow._is_denial_tool_message(v),
                lambda v=value: nodeflow_py._is_denial_tool_message(v),
                number=50000,
            )
        compare(
            "_observe_or_result (allowed)",
            lambda: nodeflow._observe_or_result(result, request, None, True),
            lambda: nodeflow_py._observe_or_result(result, request, None, True),
            number=50000,
        )

        for module in (nodeflow, nodeflow_py):
            module.AsyncOrvexCloudClient = InProcessAsyncClient
        gate = ApprovalRequest.for_call(
            SigningKey.generate(),
            warrant_id="w-1",
            tool="transfer",
            arguments={"amount": 5},
            request_id="call-1",
        )
        # The signed approvals themselves are approval's business (bench_approval): returned as is.
        extract = sys.modules["orvex_cloud.approval"]
        saved_extract = extract._extract_signed_approvals
        extract._extract_signed_approvals = lambda data: data
        try:
            native_handler = nodeflow.nodeflow_cloud_approval("k")
            python_handler = nodeflow_py.nodeflow_cloud_approval("k")
            compare(
                "approval handler run (in-process client)",
                lambda: loop.run_until_complete(native_handler(gate)),
                lambda: loop.run_until_complete(python_handler(gate)),
                number=500,
            )
        finally:
            extract._extract_signed_approvals = saved_extract
    finally:
        loop.close()


if __name__ == "__main__":
    main()
