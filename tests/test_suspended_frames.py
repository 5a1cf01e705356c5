"""The cyclic collector sees everything a suspended native handler run holds.

Each asynchronous handler is driven by hand (`send(None)`) to every await it can be suspended at.
There the authorization request is made to hold the run (request -> run -> frame -> request) and
all outside references are dropped: the cycle must be collected, as one through an `async def`
frame is, and the run's client must be closed on the way. Every value the fakes hand to the run
(request body, created request, poll answers, sleep results) refers back to the request, so any
reference the frame keeps out of the collector's sight leaves the request alive.
"""

import gc
import types
import warnings
import weakref

import pytest

from orvex_cloud import approval, nodeflow, toolport

KEY = "ok_" + "F" * 32


class Request:
    """The core library's approval request as the handlers read it."""

    tool = "transfer"
    request_id = b"\x01\x02"


@types.coroutine
def suspended(value):
    """An awaitable that suspends once, then gives `value`."""
    yield "suspended"
    return value


class Payload:
    def __init__(self, request):
        self.request = request

    def to_create_request_kwargs(self):
        return {"tool": "transfer", "echo": self.request}


class Client:
    """Cloud API client whose every answer refers back to the request being decided."""

    closed = []

    def __init__(self, api_key, base_url=None):
        self.request = None

    def create_request(self, **body):
        self.request = body["echo"] if "echo" in body else body["metadata"]["echo"]
        return suspended({"id": "apr_1", "echo": self.request})

    def get_request(self, request_id):
        return suspended({"status": "pending", "echo": self.request})

    async def close(self):
        Client.closed.append(self)


class Loop:
    def time(self):
        return 0.0


def fake_asyncio(real):
    """The module's `asyncio` with a loop clock and a sleep that suspends (no loop runs)."""
    return types.SimpleNamespace(
        get_running_loop=Loop,
        sleep=lambda seconds: suspended(None),
        iscoroutine=real.iscoroutine,
    )


@pytest.fixture
def fakes(monkeypatch):
    Client.closed = []
    for module in (approval, nodeflow):
        monkeypatch.setattr(module, "build_approval_request_payload", lambda request, **kw: Payload(request))
    for module in (approval, nodeflow, toolport):
        monkeypatch.setattr(module, "AsyncOrvexCloudClient", Client)
        monkeypatch.setattr(module, "asyncio", fake_asyncio(module.asyncio))
    return Client


def toolport_resolution(request):
    # The protocol client's approval step; the request reaches the run through its metadata.
    return toolport.resolve_toolport_approval(
        api_key=KEY,
        warrant_id="w",
        tool="transfer",
        request_hash=b"\x01" * 32,
        approver_keys=["ab" * 32],
        threshold=1,
        poll_interval=1.0,
        timeout=60.0,
        metadata={"echo": request},
    )


HANDLERS = {
    "async_cloud_approval": lambda: approval.async_cloud_approval(KEY, poll_interval=1.0, timeout=60.0),
    "nodeflow_cloud_approval": lambda: nodeflow.nodeflow_cloud_approval(KEY, poll_interval=1.0, timeout=60.0),
    "resolve_toolport_approval": lambda: toolport_resolution,
}

# create, poll, sleep, poll, sleep: every await of a pending run, the second round included
# (locals of the first round must not outlive it invisibly).
SUSPENSIONS = range(1, 6)


@pytest.mark.parametrize("handler", sorted(HANDLERS))
@pytest.mark.parametrize("steps", SUSPENSIONS)
def test_a_cycle_through_a_suspended_run_is_collected(fakes, handler, steps):
    request = Request()
    run = HANDLERS[handler]()(request)
    for _ in range(steps):
        assert run.send(None) == "suspended"
    request.run = run
    alive = weakref.ref(request)
    del request, run
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # no "never awaited", no unraisable error on the way
        gc.collect()
        gc.collect()
    assert alive() is None
    assert len(fakes.closed) == 1  # the finaliser closed the run, which closed its client


@pytest.mark.parametrize("handler", sorted(HANDLERS))
def test_a_cycle_through_a_run_suspended_in_its_cleanup_is_collected(fakes, monkeypatch, handler):
    # The run failed; its client's close() is what the frame now waits on.
    closing = []

    def failing_create(self, **body):
        self.request = body["echo"] if "echo" in body else body["metadata"]["echo"]
        raise ConnectionError("refused")

    def slow_close(self):
        closing.append("close")
        return suspended(self.request)

    monkeypatch.setattr(Client, "create_request", failing_create)
    monkeypatch.setattr(Client, "close", slow_close)
    request = Request()
    run = HANDLERS[handler]()(request)
    assert run.send(None) == "suspended"
    assert len(closing) == 1
    request.run = run
    alive = weakref.ref(request)
    del request, run
    gc.collect()
    assert alive() is None
