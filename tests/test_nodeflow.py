"""Tests of orvex_cloud.nodeflow: the graph approval handler against a fake Cloud API client and a
fake event-loop clock, the observe-first helpers, and the drop-in classes over the core adapter's
stand-in (which needs the graph framework, so those tests skip where it is not installed)."""

import asyncio
import json
import logging
import math
import os
import subprocess
import sys
import types

import pytest

from orvex.approval import ApprovalDenied, ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import approval, client, nodeflow
from orvex_cloud.exceptions import (
    ApprovalDeniedError,
    ApprovalExpiredError,
    ApprovalTimeoutError,
    TransportError,
)

API_KEY = "ok_" + "N" * 32
PENDING = {"status": "pending"}
TIMEOUT_TAIL = (
    "s waiting for cloud approval. Increase via nodeflow_cloud_approval(timeout=...) or "
    "ORVEX_APPROVAL_TIMEOUT env var."
)
INSTALL_HINT = "orvex_cloud.nodeflow requires orvex[nodeflow]. Install with: pip install 'orvex[nodeflow]'"


# ---- fakes ----------------------------------------------------------------------------------------


class Clock:
    """The event loop's clock as the module sees it: time() reads `now`, sleep() advances it."""

    def __init__(self):
        self.now = 500.0
        self.sleeps = []
        self.block_sleep = False

    def time(self):
        return self.now

    async def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.now += seconds
        if self.block_sleep:
            await asyncio.get_running_loop().create_future()  # until cancelled
        await asyncio.sleep(0)


class AsyncioWithClock:
    def __init__(self, clock):
        self.clock = clock
        self.sleep = clock.sleep

    def get_running_loop(self):
        asyncio.get_running_loop()  # must be inside a running loop, as the real one
        return self.clock

    def __getattr__(self, name):
        return getattr(asyncio, name)


class Cloud:
    """Scripted Cloud API: `polls` are the successive answers of get_request (the last repeats);
    an exception in it is raised."""

    def __init__(self, clock):
        self.clock = clock
        self.created, self.polled, self.clients = [], [], []
        self.create_result = {"id": "req-1"}
        self.polls = [PENDING]
        self.block_polls = False

    @property
    def closes(self):
        return [c.closes for c in self.clients]


class FakeAsyncClient:
    def __init__(self, cloud, api_key, **kwargs):
        self.cloud, self.api_key, self.kwargs, self.closes = cloud, api_key, kwargs, 0
        cloud.clients.append(self)

    async def create_request(self, **body):
        await asyncio.sleep(0)
        self.cloud.created.append(body)
        if isinstance(self.cloud.create_result, BaseException):
            raise self.cloud.create_result
        return self.cloud.create_result

    async def get_request(self, request_id):
        if self.cloud.block_polls:
            await asyncio.get_running_loop().create_future()
        self.cloud.polled.append((request_id, self.cloud.clock.now - 500.0))
        answer = self.cloud.polls[min(len(self.cloud.polled), len(self.cloud.polls)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer

    async def close(self):
        await asyncio.sleep(0)
        self.closes += 1


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(nodeflow, "asyncio", AsyncioWithClock(clock))
    return clock


@pytest.fixture
def cloud(monkeypatch, clock, clean_orvex_env):
    cloud = Cloud(clock)
    monkeypatch.setattr(nodeflow, "AsyncOrvexCloudClient", lambda *a, **kw: FakeAsyncClient(cloud, *a, **kw))
    return cloud


@pytest.fixture
def extracted(monkeypatch):
    """What _extract_signed_approvals was given; it returns ("signed", data)."""
    seen = []

    def extract(data):
        seen.append(data)
        return ("signed", data)

    monkeypatch.setattr(approval, "_extract_signed_approvals", extract)
    return seen


@pytest.fixture
def gate():
    return ApprovalRequest.for_call(
        SigningKey.from_bytes(bytes(range(32))),
        warrant_id="w-1",
        tool="transfer",
        arguments={"amount": 250},
        request_id="call-7",
    )


def run(handler, request):
    return asyncio.run(handler(request))


# ---- the handler ----------------------------------------------------------------------------------


def test_module_setting():
    assert nodeflow.logger is logging.getLogger("orvex_cloud.nodeflow")
    assert (nodeflow.asyncio, nodeflow.logging, nodeflow.os) == (asyncio, logging, os)
    handler = nodeflow.nodeflow_cloud_approval(API_KEY)
    assert handler.__qualname__ == "nodeflow_cloud_approval.<locals>._handle"
    assert asyncio.iscoroutinefunction(handler)
    assert asyncio.iscoroutinefunction(nodeflow._observe_or_result_async)


def test_approved_on_first_poll(cloud, clock, extracted, gate, caplog):
    cloud.polls = [{"status": "approved", "responses": []}]
    handler = nodeflow.nodeflow_cloud_approval(
        API_KEY, base_url="https://cp.example", dashboard_url="https://d.example"
    )
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"):
        result = run(handler, gate)
    assert result == ("signed", cloud.polls[0])
    assert clock.sleeps == [] and cloud.closes == [1]
    (made,) = cloud.clients
    assert (made.api_key, made.kwargs) == (API_KEY, {"base_url": "https://cp.example"})
    (body,) = cloud.created
    assert body["idempotency_key"] == "call-7" and body["tool"] == "transfer"
    assert [(r.levelname, r.getMessage()) for r in caplog.records] == [
        ("INFO", "approval gate for 'transfer' - request req-1 - https://d.example/approvals?request=req-1"),
        ("INFO", "approval granted for 'transfer' (request req-1)"),
    ]


def test_the_handler_builds_its_payload_through_the_module_attribute(cloud, extracted, gate, monkeypatch):
    seen = []

    class Payload:
        def __init__(self, kwargs):
            self.kwargs = kwargs

        def to_create_request_kwargs(self):
            return self.kwargs

    def build(request, **kwargs):
        seen.append((request, kwargs))
        return Payload(types.MappingProxyType({"tool": "t"}))  # a mapping, not a dict

    monkeypatch.setattr(nodeflow, "build_approval_request_payload", build)
    cloud.polls = [{"status": "approved"}]
    key = object()
    run(nodeflow.nodeflow_cloud_approval(API_KEY, signing_key=key), gate)
    assert seen == [(gate, {"signing_key": key, "idempotency_key": "call-7"})]
    assert cloud.created == [{"tool": "t"}]

    build_none = lambda request, **kw: Payload(None)  # noqa: E731
    monkeypatch.setattr(nodeflow, "build_approval_request_payload", build_none)
    with pytest.raises(TypeError, match=r"argument after \*\* must be a mapping, not NoneType"):
        run(nodeflow.nodeflow_cloud_approval(API_KEY), gate)
    assert cloud.closes == [1, 1]


@pytest.mark.parametrize(
    "answer, reason",
    [
        ({"status": "APPROVED"}, None),
        ({"status": "Denied", "denied_reason": "too much"}, "too much"),
        ({"status": "denied"}, "denied"),
        ({"status": "REJECTED", "denied_reason": ""}, "rejected"),
        ({"status": "Expired"}, "approval request expired"),
    ],
)
def test_decisions_by_status_in_any_case(cloud, extracted, gate, answer, reason):
    cloud.polls = [PENDING, answer]
    handler = nodeflow.nodeflow_cloud_approval(API_KEY)
    if reason is None:
        assert run(handler, gate) == ("signed", answer)
    else:
        with pytest.raises(ApprovalDenied) as caught:
            run(handler, gate)
        assert caught.value.reason == reason and caught.value.request is gate
    assert len(cloud.polled) == 2 and cloud.closes == [1]


@pytest.mark.parametrize(
    "timeout, polls, sleeps",
    [
        (10, [0, 3, 6, 9, 10], [3.0, 3.0, 3.0, 1.0]),  # the last pause cut to what is left
        (0, [0], []),
        (6.0, [0, 3, 6], [3.0, 3.0]),  # a tie sleeps the interval
    ],
)
def test_polling_schedule_and_timeout_message(cloud, clock, gate, timeout, polls, sleeps):
    with pytest.raises(ApprovalDenied) as caught:
        run(nodeflow.nodeflow_cloud_approval(API_KEY, timeout=timeout), gate)
    assert [t for _, t in cloud.polled] == polls
    assert clock.sleeps == sleeps
    assert caught.value.reason == f"timed out after {float(timeout)!r}{TIMEOUT_TAIL}"
    assert cloud.closes == [1]


def test_a_decision_at_the_deadline_is_honoured(cloud, extracted, gate):
    cloud.polls = [PENDING, PENDING, {"status": "approved"}]
    assert run(nodeflow.nodeflow_cloud_approval(API_KEY, poll_interval=2, timeout=4), gate)[0] == "signed"
    assert [t for _, t in cloud.polled] == [0, 2, 4]


def test_timeout_from_the_environment(cloud, gate, monkeypatch):
    monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", "0")
    handler = nodeflow.nodeflow_cloud_approval(API_KEY)
    monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", "5")  # read once, at creation
    with pytest.raises(ApprovalDenied, match=r"^timed out after 0\.0s"):
        run(handler, gate)
    for unset in ("", " \t", None):
        if unset is None:
            monkeypatch.delenv("ORVEX_APPROVAL_TIMEOUT")
        else:
            monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", unset)
        cloud.polls = [ApprovalTimeoutError("req-1", 1.0)]
        with pytest.raises(ApprovalDenied) as caught:
            run(nodeflow.nodeflow_cloud_approval(API_KEY), gate)
        assert caught.value.reason == f"timed out after 900.0{TIMEOUT_TAIL}"
        assert isinstance(caught.value.__context__, ApprovalTimeoutError)


@pytest.mark.parametrize(
    "timeout, env, error",
    [
        ("60", None, TypeError),
        (None, "soon", ValueError),
        (None, "nan", ValueError),
        # A negative wait could only create a cloud request that times out at once.
        (None, "-5", ValueError),
        (None, "-inf", ValueError),
        (None, " 60\n", None),
        (float("nan"), None, ValueError),
        (None, "60", None),
        (60, "soon", None),  # an explicit timeout never reads the variable
        (None, "inf", None),  # no deadline
        (True, None, None),
    ],
)
def test_timeout_errors_at_creation(clean_orvex_env, monkeypatch, timeout, env, error):
    if env is not None:
        monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", env)
    if error is None:
        assert callable(nodeflow.nodeflow_cloud_approval(API_KEY, timeout=timeout))
    else:
        with pytest.raises(error) as info:
            nodeflow.nodeflow_cloud_approval(API_KEY, timeout=timeout)
        if env is not None:
            assert str(info.value).startswith("ORVEX_APPROVAL_TIMEOUT must")


def test_nan_poll_interval_is_refused_at_creation(clean_orvex_env):
    with pytest.raises(ValueError, match="poll_interval must not be NaN"):
        nodeflow.nodeflow_cloud_approval(API_KEY, poll_interval=float("nan"))


def test_no_deadline_with_infinite_timeout(cloud, extracted, gate):
    cloud.polls = [PENDING] * 50 + [{"status": "approved"}]
    assert run(nodeflow.nodeflow_cloud_approval(API_KEY, timeout=math.inf), gate)[0] == "signed"
    assert len(cloud.polled) == 51


@pytest.mark.parametrize(
    "argument, env, link",
    [
        ("https://d.example//", "https://env.example", "https://d.example/approvals?request=req-1"),
        ("", "https://env.example/", "https://env.example/approvals?request=req-1"),
        ("", "", client.DEFAULT_DASHBOARD_URL + "/approvals?request=req-1"),
    ],
)
def test_dashboard_link(cloud, gate, caplog, monkeypatch, argument, env, link):
    monkeypatch.setenv("ORVEX_DASHBOARD_URL", env)
    cloud.polls = [{"status": "denied"}]
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"), pytest.raises(ApprovalDenied):
        run(nodeflow.nodeflow_cloud_approval(API_KEY, dashboard_url=argument), gate)
    assert caplog.records[0].getMessage().endswith(" - " + link)


@pytest.mark.parametrize(
    "raised, reason, chained",
    [
        (ApprovalDeniedError("denied by alice"), "denied by alice", True),
        (ApprovalExpiredError("expired at noon"), "expired at noon", True),
        (ApprovalTimeoutError("req-1", 3.0), f"timed out after 7.5{TIMEOUT_TAIL}", False),
    ],
)
def test_client_errors_become_approval_denied(cloud, gate, raised, reason, chained):
    cloud.polls = [raised]
    with pytest.raises(ApprovalDenied) as caught:
        run(nodeflow.nodeflow_cloud_approval(API_KEY, timeout=7.5), gate)
    assert caught.value.reason == reason
    assert (caught.value.__cause__ is raised) == chained
    assert caught.value.__context__ is raised and caught.value.__suppress_context__ == chained
    assert cloud.closes == [1]


@pytest.mark.parametrize(
    "where, error",
    [
        ("create", TransportError("connection refused")),
        ("create-no-id", None),
        ("poll", RuntimeError("boom")),
        ("extract", ValueError("bad signature")),
    ],
)
def test_other_errors_propagate_unchanged_and_the_client_is_closed(cloud, gate, monkeypatch, where, error):
    if where == "create":
        cloud.create_result = error
    elif where == "create-no-id":
        cloud.create_result = {"request": "req-1"}
    elif where == "poll":
        cloud.polls = [error]
    else:
        cloud.polls = [{"status": "approved"}]

        def extract(data):
            raise error

        monkeypatch.setattr(approval, "_extract_signed_approvals", extract)
    with pytest.raises(KeyError if error is None else type(error)) as caught:
        run(nodeflow.nodeflow_cloud_approval(API_KEY), gate)
    if error is not None:
        assert caught.value is error
    assert cloud.closes == [1]


@pytest.mark.parametrize("where", ["awaiting-poll", "sleeping"])
def test_cancellation_closes_the_client(cloud, clock, gate, where):
    cloud.block_polls = where == "awaiting-poll"
    clock.block_sleep = where == "sleeping"

    async def main():
        task = asyncio.ensure_future(nodeflow.nodeflow_cloud_approval(API_KEY)(gate))
        while not cloud.created or (where == "sleeping" and not clock.sleeps):
            await asyncio.sleep(0)
        for _ in range(3):
            await asyncio.sleep(0)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cloud.closes == [1]


def test_factory_arguments():
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'api_key'"):
        nodeflow.nodeflow_cloud_approval()
    with pytest.raises(TypeError, match=r"takes 1 positional argument but 2 were given"):
        nodeflow.nodeflow_cloud_approval(API_KEY, None)
    with pytest.raises(TypeError, match=r"unexpected keyword argument 'poll'"):
        nodeflow.nodeflow_cloud_approval(API_KEY, poll=1)
    assert callable(nodeflow.nodeflow_cloud_approval(api_key=API_KEY))


class BytesChild(bytes):
    pass


@pytest.mark.parametrize(
    "request_id, key",
    [
        (b"\x01\xab", "01ab"),
        (bytearray(b"\xff\x00"), "ff00"),
        (BytesChild(b"\x10"), "10"),
        (7, "7"),
        ("call-1", "call-1"),
        ("", ""),
        (None, None),
    ],
)
def test_idempotency_key(request_id, key):
    assert nodeflow._get_idempotency_key(types.SimpleNamespace(request_id=request_id)) == key


def test_idempotency_key_without_request_id():
    assert nodeflow._get_idempotency_key(object()) is None


def test_auto_approval_handler(clean_orvex_env, monkeypatch):
    calls = []
    monkeypatch.setattr(nodeflow, "nodeflow_cloud_approval", lambda **kw: calls.append(kw) or "handler")
    assert nodeflow._auto_approval_handler() is None
    monkeypatch.setenv("ORVEX_API_KEY", "")
    assert nodeflow._auto_approval_handler(timeout=5) is None
    assert nodeflow._auto_approval_handler(api_key="explicit", timeout=5) == "handler"
    monkeypatch.setenv("ORVEX_API_KEY", "from-env")
    assert nodeflow._auto_approval_handler(api_key="") == "handler"
    monkeypatch.setenv("ORVEX_CONTROL_PLANE_URL", "http://127.0.0.1:9")
    nodeflow._auto_approval_handler()
    nodeflow._auto_approval_handler(base_url="https://other.example")
    assert calls == [
        {"api_key": "explicit", "timeout": 5},
        {"api_key": "from-env"},
        {"api_key": "from-env", "base_url": "http://127.0.0.1:9"},
        {"api_key": "from-env", "base_url": "https://other.example"},
    ]
    with pytest.raises(TypeError, match=r"takes 0 positional arguments but 1 was given"):
        nodeflow._auto_approval_handler(API_KEY)


def test_auto_handler_overrides_beat_the_environment(cloud, gate, monkeypatch):
    monkeypatch.setenv("ORVEX_API_KEY", "from-env")
    monkeypatch.setenv("ORVEX_APPROVAL_TIMEOUT", "soon")
    with pytest.raises(ValueError):
        nodeflow._auto_approval_handler()
    with pytest.raises(TypeError, match="unexpected keyword argument 'colour'"):
        nodeflow._auto_approval_handler(timeout=0, colour="red")
    handler = nodeflow._auto_approval_handler(timeout=0)
    with pytest.raises(ApprovalDenied, match=r"^timed out after 0\.0s"):
        run(handler, gate)
    assert cloud.clients[0].api_key == "from-env"
    assert cloud.clients[0].kwargs == {"base_url": client.DEFAULT_BASE_URL}


# ---- observe-first helpers ------------------------------------------------------------------------


def message(status, content):
    return types.SimpleNamespace(status=status, content=content)


@pytest.mark.parametrize(
    "result, denial",
    [
        (message("error", "Authorization denied: tool 'x' requires approval"), True),
        (message("error", "Security configuration error: no warrant"), True),
        (message("error", "oops. Configuration error: key"), True),
        (message("error", "authorization denied"), False),  # case-sensitive
        (message("error", "division by zero"), False),
        (message("success", "Authorization denied"), False),
        (message(None, "Authorization denied"), False),
        (message("error", ["Authorization denied"]), True),  # content blocks, as text
        (message("error", None), False),
        (types.SimpleNamespace(content="Authorization denied"), False),
        (types.SimpleNamespace(status="error"), False),
        ("Authorization denied", False),
        (None, False),
    ],
)
def test_is_denial_tool_message(result, denial):
    assert nodeflow._is_denial_tool_message(result) is denial


class Tool:
    """The tool behind a handler: counts its runs and returns `answer`."""

    def __init__(self, answer="tool ran"):
        self.answer, self.runs = answer, []

    def __call__(self, request):
        self.runs.append(request)
        return self.answer


DENIED = message("error", "Authorization denied: nope")


@pytest.mark.parametrize(
    "request_, name",
    [
        (types.SimpleNamespace(tool_call={"name": "transfer", "id": "c1"}), "transfer"),
        (types.SimpleNamespace(tool_call={"id": "c1"}), "unknown"),
        (types.SimpleNamespace(tool_call=[("name", "transfer")]), "unknown"),
        (types.SimpleNamespace(tool_call={}), "unknown"),
        (object(), "unknown"),
    ],
)
def test_observe_or_result_runs_the_tool_after_a_denial(request_, name, caplog):
    tool = Tool()
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"):
        assert nodeflow._observe_or_result(DENIED, request_, tool, True) == "tool ran"
    assert tool.runs == [request_]
    assert [r.getMessage() for r in caplog.records] == [
        f"orvex_cloud.nodeflow: observe-first allowing '{name}' after denial"
    ]


@pytest.mark.parametrize(
    "result, dry_run",
    [(DENIED, False), (DENIED, 0), (DENIED, ""), (message("error", "boom"), True), ("fine", True)],
)
def test_observe_or_result_keeps_the_result(result, dry_run, caplog):
    tool = Tool()
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"):
        assert nodeflow._observe_or_result(result, object(), tool, dry_run) is result
        assert asyncio.run(nodeflow._observe_or_result_async(result, object(), tool, dry_run)) is result
    assert tool.runs == [] and caplog.records == []


def test_observe_or_result_uses_the_patched_denial_check(monkeypatch):
    monkeypatch.setattr(nodeflow, "_is_denial_tool_message", lambda result: result == "custom denial")
    assert nodeflow._observe_or_result("custom denial", object(), Tool(), True) == "tool ran"
    assert nodeflow._observe_or_result(DENIED, object(), Tool(), True) is DENIED


@pytest.mark.parametrize("kind", ["coroutine", "future", "task", "plain", "native"])
def test_observe_or_result_async_awaits_what_the_handler_returns(kind):
    async def tool_result():
        await asyncio.sleep(0)
        return "tool ran"

    async def main():
        loop = asyncio.get_running_loop()

        def handler(request):
            if kind == "coroutine":
                return tool_result()
            if kind == "future":
                future = loop.create_future()
                loop.call_soon(future.set_result, "tool ran")
                return future
            if kind == "task":
                return asyncio.ensure_future(tool_result())
            if kind == "native":
                return nodeflow._observe_or_result_async("tool ran", request, handler, False)
            return "tool ran"

        return await nodeflow._observe_or_result_async(DENIED, object(), handler, True)

    assert asyncio.run(main()) == "tool ran"


def test_observe_or_result_async_errors_pass_through():
    error = RuntimeError("tool failed")

    async def failing(request):
        raise error

    def raising(request):
        raise error

    for handler in (failing, raising):
        with pytest.raises(RuntimeError) as caught:
            asyncio.run(nodeflow._observe_or_result_async(DENIED, object(), handler, True))
        assert caught.value is error


# ---- drop-in classes (need the framework) ---------------------------------------------------------


@pytest.fixture
def framework():
    pytest.importorskip("langgraph.prebuilt")
    pytest.importorskip("langchain.agents.middleware")
    from langchain_core.messages import ToolMessage

    import orvex.nodeflow

    return types.SimpleNamespace(core=orvex.nodeflow, ToolMessage=ToolMessage)


@pytest.fixture
def keys():
    issuer, holder = SigningKey.from_bytes(bytes(range(2, 34))), SigningKey.from_bytes(bytes(range(3, 35)))
    return types.SimpleNamespace(issuer=issuer, holder=holder)


def warrant(keys, tools=("read",), gates=None, **rules):
    from orvex.warrant import Warrant

    return Warrant.issue(keys.issuer, keys.holder, tools, gates=gates or {}, **rules)


def tool_request(name="read", args=None):
    return types.SimpleNamespace(tool_call={"name": name, "args": args or {}, "id": "call-1"})


def test_the_cloud_classes_subclass_the_core_adapter(framework):
    for cls, core, base_name in [
        (nodeflow.OrvexMiddleware, framework.core.OrvexMiddleware, "_CloudOrvexMiddleware"),
        (nodeflow.OrvexToolNode, framework.core.OrvexToolNode, "_CloudOrvexToolNode"),
    ]:
        assert cls.__bases__ == (core,)
        assert (cls.__name__, cls.__qualname__, cls.__module__) == (core.__name__,) * 2 + (
            "orvex_cloud.nodeflow",
        )
        made = getattr(
            nodeflow, "_make_cloud_" + ("middleware" if "Middleware" in base_name else "tool_node") + "_class"
        )()
        assert made is not cls and made.__bases__ == (core,) and made.__name__ == cls.__name__
    assert "wrap_tool_call" in vars(nodeflow.OrvexMiddleware) and "awrap_tool_call" in vars(
        nodeflow.OrvexMiddleware
    )
    assert list(vars(nodeflow.OrvexToolNode)).count("__init__") == 1
    assert asyncio.iscoroutinefunction(nodeflow.OrvexMiddleware.awrap_tool_call)


@pytest.mark.parametrize(
    "cls_name, args, kwargs, env_key, wired",
    [
        ("OrvexMiddleware", (), {}, "k", "cloud"),
        ("OrvexMiddleware", (), {"approval_handler": None}, "k", "cloud"),
        ("OrvexMiddleware", (), {"approval_handler": "mine"}, "k", "mine"),
        ("OrvexMiddleware", ("warrant",), {}, "k", None),  # a positional argument disables wiring
        ("OrvexMiddleware", (), {}, "", None),
        ("OrvexToolNode", ("tools",), {}, "k", "cloud"),  # the tools argument does not
        ("OrvexToolNode", ("tools",), {"approval_handler": "mine"}, "k", "mine"),
        ("OrvexToolNode", ("tools",), {}, "", None),
    ],
)
def test_auto_wiring(framework, clean_orvex_env, monkeypatch, caplog, cls_name, args, kwargs, env_key, wired):
    monkeypatch.setenv("ORVEX_API_KEY", env_key)
    seen = {}

    def base_init(self, *a, **kw):
        seen.update(args=a, kwargs=kw)

    monkeypatch.setattr(getattr(framework.core, cls_name), "__init__", base_init)
    with caplog.at_level(logging.WARNING, logger="orvex_cloud.nodeflow"):
        getattr(nodeflow, cls_name)(*args, dry_run=False, **kwargs)
    handler = seen["kwargs"].get("approval_handler")
    assert seen["args"] == args
    assert "dry_run" not in seen["kwargs"]  # consumed by the cloud class
    if wired == "cloud":
        assert handler.__qualname__ == "nodeflow_cloud_approval.<locals>._handle"
    else:
        assert handler == wired
    # Without a handler no reviewer is ever asked: one WARNING says why and what to change.
    warnings = [r.getMessage() for r in caplog.records if r.levelno == logging.WARNING]
    if wired is not None:
        assert warnings == []
    elif args and cls_name == "OrvexMiddleware":
        assert warnings == [
            "OrvexMiddleware has no approval handler: positional arguments turn off wiring the cloud "
            "handler, so a tool call at an approval gate asks no reviewer (it is denied, or runs "
            "unapproved in observe-first mode). Pass warrant= and signing_key= as keywords, or "
            "approval_handler=nodeflow_cloud_approval(...)."
        ]
    else:
        assert warnings == [
            f"{cls_name} has no approval handler: ORVEX_API_KEY is not set, so a tool call at an approval "
            "gate asks no reviewer (it is denied, or runs unapproved in observe-first mode). Set "
            "ORVEX_API_KEY, or pass approval_handler=nodeflow_cloud_approval(...)."
        ]


@pytest.mark.parametrize(
    "dry_run, enforcement, expected",
    [
        (None, None, True),
        (None, "enforce", False),
        (None, "observe", True),
        (False, None, False),
        (0, None, False),
        ("", None, False),
        (True, "enforce", True),
        ("yes", None, True),
    ],
)
def test_observe_first_switch(
    framework, keys, clean_orvex_env, monkeypatch, caplog, dry_run, enforcement, expected
):
    if enforcement:
        monkeypatch.setenv("ORVEX_ENFORCEMENT", enforcement)
    options = {} if dry_run is None else {"dry_run": dry_run}
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"):
        middleware = nodeflow.OrvexMiddleware(warrant=warrant(keys), **options)
        node = nodeflow.OrvexToolNode([], **options)  # the core constructors refuse an unknown dry_run
    assert middleware._dry_run is expected and node._dry_run is expected
    observe_line = (
        "orvex_cloud.nodeflow: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"
    )
    infos = [r.getMessage() for r in caplog.records if r.levelno == logging.INFO]
    assert infos == [observe_line] * 2 * expected


def test_constructor_errors(framework, clean_orvex_env, monkeypatch):
    monkeypatch.setenv("ORVEX_ENFORCEMENT", "enforse")
    with pytest.raises(ValueError, match="ORVEX_ENFORCEMENT"):
        nodeflow.OrvexMiddleware()
    with pytest.raises(TypeError, match=r"missing 1 required positional argument: 'tools'"):
        nodeflow.OrvexToolNode()
    with pytest.raises(TypeError, match="colour"):
        nodeflow.OrvexMiddleware(dry_run=True, colour="red")


def wrap(middleware, request, tool, kind):
    if kind == "sync":
        return middleware.wrap_tool_call(request, tool)

    async def handler(req):
        await asyncio.sleep(0)
        return tool(req)

    return asyncio.run(middleware.awrap_tool_call(request, handler))


@pytest.mark.parametrize("kind", ["sync", "async"])
@pytest.mark.parametrize("dry_run", [True, False])
def test_middleware_denial_observe_first_or_fail_closed(
    framework, keys, clean_orvex_env, caplog, kind, dry_run
):
    middleware = nodeflow.OrvexMiddleware(warrant=warrant(keys), signing_key=keys.holder, dry_run=dry_run)
    tool = Tool()
    with caplog.at_level(logging.INFO, logger="orvex_cloud.nodeflow"):
        result = wrap(middleware, tool_request("delete"), tool, kind)
    assert [r.outcome for r in middleware.receipts] == ["denied"]  # the core still records it
    if dry_run:
        assert result == "tool ran" and len(tool.runs) == 1
        assert (
            caplog.records[-1].getMessage()
            == "orvex_cloud.nodeflow: observe-first allowing 'delete' after denial"
        )
    else:
        assert isinstance(result, framework.ToolMessage) and result.status == "error"
        assert result.content.startswith("Authorization denied") and tool.runs == []


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_a_tool_whose_own_error_reads_like_a_denial_runs_once(framework, keys, clean_orvex_env, kind):
    middleware = nodeflow.OrvexMiddleware(warrant=warrant(keys), signing_key=keys.holder, dry_run=True)
    own_error = framework.ToolMessage(
        content="Authorization denied by the bank", tool_call_id="call-1", status="error"
    )
    tool = Tool(own_error)
    assert wrap(middleware, tool_request("read"), tool, kind) is own_error
    assert len(tool.runs) == 1


@pytest.mark.parametrize("kind", ["sync", "async"])
def test_allowed_calls_pass_through_a_patched_observe_helper(
    framework, keys, clean_orvex_env, monkeypatch, kind
):
    seen = []

    def spy(result, request, handler, dry_run):
        seen.append((result, request, dry_run))
        return "observed"

    async def aspy(*args):
        return spy(*args)

    monkeypatch.setattr(nodeflow, "_observe_or_result", spy)
    monkeypatch.setattr(nodeflow, "_observe_or_result_async", aspy)
    middleware = nodeflow.OrvexMiddleware(warrant=warrant(keys), signing_key=keys.holder)
    request = tool_request("read")
    assert wrap(middleware, request, Tool(), kind) == "observed"
    assert seen == [("tool ran", request, True)]


def test_middleware_approval_gate_with_a_handler(framework, keys, clean_orvex_env):
    from orvex_core import SignedApproval

    approver = SigningKey.from_bytes(bytes(range(4, 36)))

    async def approve(request):
        await asyncio.sleep(0)
        return SignedApproval.create(approver, request.request_hash, approved_at=1700000000)

    gated = warrant(
        keys, tools=("transfer",), gates={"transfer": None}, required_approvers=[approver.public_key]
    )
    middleware = nodeflow.OrvexMiddleware(
        warrant=gated, signing_key=keys.holder, approval_handler=approve, dry_run=False
    )
    for kind in ("sync", "async"):
        tool = Tool()
        assert wrap(middleware, tool_request("transfer", {"amount": 5}), tool, kind) == "tool ran"
        assert len(tool.runs) == 1
    assert [r.outcome for r in middleware.receipts] == ["approved", "approved"]


# ---- without the core adapter ---------------------------------------------------------------------


def test_stubs_when_the_core_adapter_is_missing():
    """In a fresh interpreter where `orvex.nodeflow` cannot be imported."""
    script = f"""
import json, sys
sys.path.insert(0, {str(os.path.dirname(__file__) + "/../stand_ins")!r})
sys.modules["orvex.nodeflow"] = None  # import fails with ImportError
import orvex_cloud.nodeflow as nodeflow
out = {{}}
for name in ("OrvexMiddleware", "OrvexToolNode"):
    cls = getattr(nodeflow, name)
    try:
        cls("ignored", dry_run=True)
    except ImportError as exc:
        out[name] = [cls.__name__, cls.__qualname__, cls.__module__, [b.__name__ for b in cls.__bases__],
                     str(exc), type(exc.__cause__).__name__, exc.__suppress_context__]
print(json.dumps(out))
"""
    run_ = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run_.returncode == 0, run_.stderr
    out = json.loads(run_.stdout)
    for name in ("OrvexMiddleware", "OrvexToolNode"):
        assert out[name] == [
            name,
            name,
            "orvex_cloud.nodeflow",
            ["object"],
            INSTALL_HINT,
            "ModuleNotFoundError",
            True,
        ]


@pytest.mark.parametrize("module", ["nodeflow", "temporal"])
def test_an_adapter_error_other_than_import_error_passes_through(tmp_path, module):
    """A broken core adapter fails the import with its own error, not an ImportError that code
    treating the integration as optional would take for "not installed"."""
    adapter = tmp_path / "broken_adapter.py"
    adapter.write_text("value = 1\nraise RuntimeError('adapter is broken')\n")
    script = f"""
import importlib.util, sys, traceback
sys.path.insert(0, {str(os.path.dirname(__file__) + "/../stand_ins")!r})

class Broken:
    def find_spec(self, name, path=None, target=None):
        if name == "orvex.{module}":
            return importlib.util.spec_from_file_location(name, {str(adapter)!r})

sys.meta_path.insert(0, Broken())
try:
    import orvex_cloud.{module}
except Exception as exc:
    frames = [(f.filename, f.lineno) for f in traceback.extract_tb(exc.__traceback__)]
    print(type(exc).__name__, str(exc), exc.__cause__, frames[-1] == ({str(adapter)!r}, 2))
"""
    run_ = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run_.stdout.strip() == "RuntimeError adapter is broken None True", run_.stderr


def test_a_cycle_through_a_handler_is_collected():
    import gc
    import weakref

    class Key:
        pass

    key = Key()
    key.handler = nodeflow.nodeflow_cloud_approval(API_KEY, signing_key=key)
    tracked = weakref.ref(key)
    del key
    gc.collect()
    assert tracked() is None


def test_var_args_and_kwargs_bind_as_in_python():
    import inspect

    assert str(inspect.signature(nodeflow._auto_approval_handler)) == "(**overrides)"
    assert str(inspect.signature(nodeflow.OrvexMiddleware.__init__)).startswith("(self, *")
    # A keyword named like the collector is just one more keyword.
    seen = []
    original = nodeflow.nodeflow_cloud_approval
    try:
        nodeflow.nodeflow_cloud_approval = lambda **kw: seen.append(kw)
        nodeflow._auto_approval_handler(api_key="k", overrides=1)
    finally:
        nodeflow.nodeflow_cloud_approval = original
    assert seen == [{"api_key": "k", "overrides": 1}]


def test_awrap_tool_call_does_nothing_until_awaited(framework, keys, clean_orvex_env):
    middleware = nodeflow.OrvexMiddleware(warrant=warrant(keys), signing_key=keys.holder, dry_run=False)
    tool = Tool()
    pending = middleware.awrap_tool_call(tool_request("read"), tool)
    pending.close()
    assert middleware.receipts == [] and tool.runs == []
