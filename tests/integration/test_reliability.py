"""Reliability against the real local control plane: 32 blocking handler runs at once, all
verified; and the control plane killed and restarted while blocking and asynchronous runs poll:
each run resumes or fails with the client's transport error within its deadline, and no request
is lost (each is still there, with its decision, after the restart)."""

import asyncio
import threading
import time
import uuid

import pytest

from orvex.approval import ApprovalDenied, ApprovalRequest
from orvex_core import PublicKey, SigningKey

from orvex_cloud import approval
from orvex_cloud.client import OrvexCloudClient
from orvex_cloud.exceptions import TransportError

THREADS = 32


@pytest.fixture(scope="module")
def reviewer(control_plane):
    return control_plane.create_reviewer("alice")


def gated(tool):
    holder = SigningKey.generate()
    return ApprovalRequest.for_call(holder, warrant_id="w-1", tool=tool, arguments={"n": 1}, ttl_seconds=120)


def approve_all(control_plane, api_key, tool, expected, stop, timeout=60.0):
    """Approves every pending request of `tool` as soon as it appears, until `expected` were."""
    decided = set()
    deadline = time.monotonic() + timeout
    with OrvexCloudClient(api_key, base_url=control_plane.url) as client:
        while len(decided) < expected and time.monotonic() < deadline and not stop.is_set():
            try:
                pending = client.list_requests(tool=tool, status="pending", limit=500)["requests"]
            except TransportError:
                time.sleep(0.05)
                continue
            for item in pending:
                if item["id"] not in decided:
                    control_plane.approve(item["id"])
                    decided.add(item["id"])
            time.sleep(0.02)
    return decided


def test_32_blocking_runs_at_once_are_all_verified(control_plane, api_key, reviewer):
    tool = f"bulk-{uuid.uuid4().hex[:8]}"
    requests = [gated(tool) for _ in range(THREADS)]
    handler = approval.cloud_approval(api_key, base_url=control_plane.url, poll_interval=0.05, timeout=60)
    results, errors = [None] * THREADS, []
    barrier = threading.Barrier(THREADS + 1)

    def run(index):
        try:
            barrier.wait(timeout=30)
            results[index] = handler(requests[index])
        except BaseException as exc:  # reported below
            errors.append(exc)

    stop = threading.Event()
    threads = [threading.Thread(target=run, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    barrier.wait(timeout=30)
    decided = approve_all(control_plane, api_key, tool, THREADS, stop)
    for thread in threads:
        thread.join(60)
    assert not errors, errors[:3]
    assert len(decided) == THREADS
    approver_keys = {PublicKey.from_hex(a["public_key"]) for a in control_plane.approvers()}
    for request, signed in zip(requests, results):
        assert signed.verify(expected_request_hash=request.request_hash)
        assert signed.approver_key in approver_keys


@pytest.mark.parametrize("kind", ["blocking", "asyncio"])
def test_runs_polling_through_a_restart_resume_or_fail_typed_and_lose_nothing(control_plane, api_key, kind):
    tool = f"restart-{kind}-{uuid.uuid4().hex[:8]}"
    runs, timeout = 4, 30.0
    requests = [gated(tool) for _ in range(runs)]
    outcomes = [None] * runs

    # Half of the runs poll fast (their polls meet the dead server), half slowly (their next poll
    # may come after the restart).
    def handler(index):
        interval = 0.05 if index % 2 else 1.5
        factory = approval.cloud_approval if kind == "blocking" else approval.async_cloud_approval
        return factory(api_key, base_url=control_plane.url, poll_interval=interval, timeout=timeout)

    def run(index):
        started = time.monotonic()
        try:
            made = handler(index)(requests[index])
            result = asyncio.run(made) if kind == "asyncio" else made
            outcomes[index] = ("approved", result, time.monotonic() - started)
        except BaseException as exc:  # every outcome is judged below
            outcomes[index] = ("failed", exc, time.monotonic() - started)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(runs)]
    for thread in threads:
        thread.start()
    with OrvexCloudClient(api_key, base_url=control_plane.url) as client:
        deadline = time.monotonic() + 20
        while len(client.list_requests(tool=tool)["requests"]) < runs and time.monotonic() < deadline:
            time.sleep(0.05)
    control_plane.restart()  # the server process is stopped and started again on the same port
    stop = threading.Event()
    approve_all(control_plane, api_key, tool, runs, stop, timeout=20)
    for thread in threads:
        thread.join(timeout + 10)

    for index, (status, value, elapsed) in enumerate(outcomes):
        assert elapsed < timeout + 5
        if status == "approved":
            assert value.verify(expected_request_hash=requests[index].request_hash)
        else:
            # The client's own error for an unreachable server, never anything untyped.
            assert isinstance(value, (TransportError, ApprovalDenied)), repr(value)
    assert any(status == "failed" for status, _, _ in outcomes[1::2])  # fast pollers met the gap
    with OrvexCloudClient(api_key, base_url=control_plane.url) as client:
        stored = client.list_requests(tool=tool)["requests"]
    assert len(stored) == runs and all(item["status"] == "approved" for item in stored)


def leaves(exc):
    """An error with everything it wraps: group members, causes and contexts."""
    seen, todo = [], [exc]
    while todo:
        current = todo.pop()
        if current is None or any(current is s for s in seen):
            continue
        seen.append(current)
        todo += list(getattr(current, "exceptions", ())) + [current.__cause__, current.__context__]
    return seen


def test_a_tool_server_killed_mid_call_fails_the_call_in_time_and_closes_the_session(
    control_plane, api_key, tmp_path
):
    # The gated call waits for its approval; the tool server dies meanwhile, then the reviewer
    # approves: the call fails with the package's TransportError (no hang), the protocol session is
    # closed, and the approval stays recorded.
    pytest.importorskip("mcp")
    import os
    import subprocess
    import sys
    from pathlib import Path

    import httpx

    from orvex.decorators import bound_key, bound_warrant
    from orvex.warrant import Warrant

    from orvex_cloud import toolport

    root = Path(__file__).resolve().parents[2]
    issuer, holder = SigningKey.generate(), SigningKey.generate()
    alice = control_plane.create_reviewer(f"alice-{uuid.uuid4().hex[:6]}")
    tool = "transfer"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(root / "stand_ins"), str(root)]))
    server = subprocess.Popen(
        [sys.executable, str(root / "stand_ins" / "toolport_server.py"), "--trusted-root",
         issuer.public_key.to_bytes().hex()],
        env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL, text=True,
    )  # fmt: skip
    try:
        url = server.stdout.readline().split()[-1]
        approver = PublicKey.from_hex(alice["approver"]["public_key"])
        warrant = Warrant.issue(issuer, holder, [tool], gates={tool: None}, required_approvers=[approver])
        decided = []

        def kill_then_approve():
            with OrvexCloudClient(alice["api_key"], base_url=control_plane.url) as reviewer:
                deadline = time.monotonic() + 20
                while not decided and time.monotonic() < deadline:
                    for item in reviewer.list_requests(tool=tool, status="pending")["requests"]:
                        if item["id"] not in decided:
                            server.kill()
                            server.wait(10)
                            reviewer.approve_request(item["id"])
                            decided.append(item["id"])
                    time.sleep(0.02)

        client = toolport.CloudToolportApprovalClient(
            url, api_key=api_key, base_url=control_plane.url, poll_interval=0.05, approval_timeout=20,
            dry_run=False,
        )  # fmt: skip

        async def call():
            with bound_warrant(warrant), bound_key(holder):
                async with client:
                    threading.Thread(target=kill_then_approve, daemon=True).start()
                    return await client.call_tool(tool, {"amount": 9, "to": "dave"})

        started = time.monotonic()
        with pytest.raises(Exception) as failed:
            asyncio.run(asyncio.wait_for(call(), 30))
        assert time.monotonic() - started < 25
        # One error of the package, chained from the SDK's exception group around the transport's.
        assert type(failed.value) is TransportError and failed.value.code == "transport_error", failed.value
        assert str(failed.value).startswith("lost the connection to the protocol tool server (")
        assert failed.value.__cause__ is not None and failed.value.__suppress_context__
        assert any(isinstance(e, (httpx.TransportError, OSError)) for e in leaves(failed.value)), failed.value
        assert not any(isinstance(e, asyncio.TimeoutError) for e in leaves(failed.value))
        assert client._inner._session is None  # the protocol session was closed on the way out
        with OrvexCloudClient(api_key, base_url=control_plane.url) as agent:
            (stored,) = [r for r in agent.list_requests(tool=tool)["requests"] if r["id"] in decided]
        assert stored["status"] == "approved"
    finally:
        if server.poll() is None:
            server.kill()
        server.wait(10)
        server.stdout.close()
