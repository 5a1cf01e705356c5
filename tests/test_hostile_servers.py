"""Both clients against servers that try to break them: each answer below is played by an asyncio
server on loopback (in a thread of its own, so the blocking client meets the same server), and
each row must end the same way on both clients, within its time and with a bounded memory peak.
"""

import asyncio
import functools
import logging
import threading
import time
import tracemalloc
import zlib

import pytest

from orvex.approval import ApprovalDenied, ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import _transport, approval, nodeflow, toolport
from orvex_cloud.client import (
    MAX_RESPONSE_BYTES,
    AsyncOrvexCloudClient,
    OrvexCloudClient,
    apoll_within,
    poll_within,
)
from orvex_cloud.exceptions import (
    OrvexCloudError,
    ResponseTooLargeError,
    ToolportApprovalError,
    ToolportApprovalTimeout,
    TransportError,
)

API_KEY = "ok_" + "H" * 32
TIMEOUT = 1.0  # the clients' timeout in the table: the whole answer must arrive within it
MiB = 1024 * 1024


class HostileServer:
    """Plays `script(reader, writer)` on every connection; counts connections open at once."""

    def __init__(self, script):
        self.script = script
        self.connections = 0
        self.open = 0
        self.peak_open = 0
        self._tasks = set()

    def __enter__(self):
        self.loop = asyncio.new_event_loop()
        ready = threading.Event()

        def main():
            asyncio.set_event_loop(self.loop)
            self.server = self.loop.run_until_complete(asyncio.start_server(self._serve, "127.0.0.1", 0))
            ready.set()
            self.loop.run_forever()

        self.thread = threading.Thread(target=main, daemon=True)
        self.thread.start()
        assert ready.wait(5)
        self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    def __exit__(self, *exc):
        def stop():
            self.server.close()
            for task in self._tasks:
                task.cancel()
            self.loop.call_later(0.05, self.loop.stop)

        self.loop.call_soon_threadsafe(stop)
        self.thread.join(5)
        self.loop.close()

    async def _serve(self, reader, writer):
        self._tasks.add(asyncio.current_task())
        self.connections += 1
        self.open += 1
        self.peak_open = max(self.peak_open, self.open)
        try:
            await self.script(reader, writer)
        except (ConnectionError, asyncio.IncompleteReadError, asyncio.CancelledError):
            pass
        finally:
            self.open -= 1
            self._tasks.discard(asyncio.current_task())
            writer.close()


async def read_request(reader):
    head = await reader.readuntil(b"\r\n\r\n")
    for line in head.split(b"\r\n"):
        if line.lower().startswith(b"content-length:"):
            await reader.readexactly(int(line.split(b":")[1]))
    return head


def answer(*parts, pause=0.0, forever=None):
    """A script: after each request, write `parts` (pausing `pause` between them), then repeat
    `forever` every `pause` seconds until the client gives up."""

    async def script(reader, writer):
        while True:
            await read_request(reader)
            for part in parts:
                writer.write(part)
                await writer.drain()
                if pause:
                    await asyncio.sleep(pause)
            while forever is not None:
                writer.write(forever)
                await writer.drain()
                await asyncio.sleep(pause)

    return script


def ok_head(extra=b"", length=None, body=b'{"status": "ok"}'):
    size = len(body) if length is None else length
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n" % (
        size,
        extra,
    )


@functools.cache
def zeros_gzip(size, wbits=31, rounds=1):
    # Compressed a mebibyte at a time: the test itself never holds the expanded body.
    packer = zlib.compressobj(9, zlib.DEFLATED, wbits)
    block = bytes(MiB)
    body = b"".join(packer.compress(block) for _ in range(size // MiB)) + packer.flush()
    for _ in range(rounds - 1):
        packer = zlib.compressobj(9, zlib.DEFLATED, 31)
        body = packer.compress(body) + packer.flush()
    return body


def bomb(encoding, rounds=1, size=1024 * MiB, wbits=31):
    def script(reader, writer):
        body = zeros_gzip(size, wbits, rounds)
        return answer(ok_head(b"Content-Encoding: %s\r\n" % encoding, len(body)) + body)(reader, writer)

    script.prepare = lambda: zeros_gzip(size, wbits, rounds)  # built before the measurement
    return script


TL = ResponseTooLargeError
CHUNKED = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
TRAILER = b"X-Trailer: " + b"t" * 60 + b"\r\n"
CONTINUE = b"HTTP/1.1 100 Continue\r\n\r\n"
LAST = b"2\r\n{}\r\n0\r\n"  # a chunk and the last chunk; trailers may follow

TE = TransportError


def head(*lines, body=b""):
    return b"HTTP/1.1 200 OK\r\n" + b"".join(line + b"\r\n" for line in lines) + b"\r\n" + body


ROWS = [
    # content codings: decoded step by step, refused once past the limit or not offered
    ("gzip, gzip over 1 GiB of zeros", bomb(b"gzip, gzip", rounds=2), TL, "limit"),
    ("gzip of 1 GiB of zeros (1 MB sent)", bomb(b"gzip"), TL, "limit"),
    ("deflate of 256 MiB of zeros", bomb(b"deflate", size=256 * MiB, wbits=15), TL, "limit"),
    (
        "zstd, never offered",
        answer(ok_head(b"Content-Encoding: zstd\r\n", 5) + b"\x28\xb5\x2f\xfd\x00"),
        OrvexCloudError,
        "Content-Encoding 'zstd', which it did not offer",
    ),
    (
        "gzip that is not gzip",
        answer(ok_head(b"Content-Encoding: gzip\r\n") + b'{"status": "ok"}'),
        OrvexCloudError,
        "does not decode as gzip",
    ),
    (
        "five stacked codings",
        answer(ok_head(b"Content-Encoding: gzip, gzip, gzip, gzip, gzip\r\n", 0)),
        OrvexCloudError,
        "5 stacked content codings",
    ),
    # time: the whole answer within the timeout, however it trickles
    ("100 Continue every 0.3 s", answer(pause=0.3, forever=CONTINUE), TE, "did not answer"),
    ("a body one byte every 0.2 s", answer(ok_head(length=99), pause=0.2, forever=b" "), TE, "did not"),
    ("a head one byte every 0.2 s", answer(b"HTTP/1.1 200 OK\r\n", pause=0.2, forever=b"X"), TE, "did not"),
    ("endless trailers, slowly", answer(CHUNKED + LAST, pause=0.1, forever=TRAILER), TE, "did not answer"),
    # bytes: heads, trailers and informational answers are bounded
    ("endless trailers, fast", answer(CHUNKED + LAST + TRAILER * 2000), TE, "trailer block over 65536"),
    ("a flood of 100 Continue", answer(CONTINUE * 50), TE, "more than 8 informational"),
    ("5,000-digit Content-Length", answer(head(b"Content-Length: " + b"9" * 5000)), TE, "bad Content-Length"),
    (
        "101 Switching Protocols unasked",
        answer(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\n"),
        TE,
        "malformed answer",
    ),
    # framing h11 refuses: each could desynchronise answers and requests
    ("chunk size 0x1d", answer(CHUNKED + b"0x1d\r\n" + b"a" * 29 + b"\r\n0\r\n\r\n"), TE, "chunk"),
    ("chunk size +5", answer(CHUNKED + b"+5\r\n{}   \r\n0\r\n\r\n"), TE, "chunk"),
    ("chunk size 1_d", answer(CHUNKED + b"1_d\r\n" + b"a" * 29 + b"\r\n0\r\n\r\n"), TE, "chunk"),
    ("40 hex digits of chunk size", answer(CHUNKED + b"0" * 39 + b"2\r\n{}\r\n0\r\n\r\n"), TE, "chunk"),
    (
        "Transfer-Encoding: xchunked",
        answer(head(b"Transfer-Encoding: xchunked", body=b"2\r\n{}\r\n0\r\n\r\n")),
        TE,
        "Transfer-Encoding",
    ),
    ("a space in a header name", answer(head(b"Content Length: 2", body=b"{}")), TE, "illegal header line"),
    (
        "bare LF hiding a second Content-Length",
        answer(head(b"X-A: a\nContent-Length: 40", b"Content-Length: 2", body=b"{}")),
        TE,
        "malformed answer",
    ),
]


def call_blocking(url, call=lambda client: client.health()):
    with OrvexCloudClient(API_KEY, url, timeout=TIMEOUT) as client:
        return call(client)


def call_async(url, call=lambda client: client.health()):
    async def main():
        async with AsyncOrvexCloudClient(API_KEY, url, timeout=TIMEOUT) as client:
            return await call(client)

    return asyncio.run(main())


CLIENTS = {"blocking": call_blocking, "async": call_async}


def measured(fn, *args):
    """(what fn returned or raised, seconds taken, peak bytes allocated by Python meanwhile)."""
    tracemalloc.start()
    start = time.monotonic()
    try:
        outcome = fn(*args)
    except Exception as exc:
        outcome = exc
    seconds = time.monotonic() - start
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return outcome, seconds, peak


@pytest.mark.parametrize("side", list(CLIENTS))
@pytest.mark.parametrize("name, script, error, message", ROWS, ids=[row[0] for row in ROWS])
def test_hostile_answers_end_the_same_bounded_way_on_both_clients(side, name, script, error, message):
    if hasattr(script, "prepare"):
        script.prepare()
    with HostileServer(script) as server:
        outcome, seconds, peak = measured(CLIENTS[side], server.url)
    assert isinstance(outcome, error), repr(outcome)
    assert message in str(outcome)
    # Nothing waits past the timeout (plus scheduling slack), whatever the server trickles.
    assert seconds < TIMEOUT + 1.0
    # Memory stays near the body limit, whatever the coding expands to.
    assert peak < MAX_RESPONSE_BYTES + 2 * MiB, f"{peak / MiB:.1f} MiB"


@pytest.mark.parametrize("side", list(CLIENTS))
@pytest.mark.parametrize(
    "answer_bytes",
    [
        b"HTTP/1.0 200 OK\r\nContent-Length: 16\r\n\r\n{\"status\": \"ok\"}",
        b"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 16\r\n\r\n{\"status\": \"ok\"}",
    ],
    ids=["HTTP/1.0", "Connection: close"],
)
def test_a_connection_the_server_will_close_is_not_reused(side, answer_bytes):
    async def script(reader, writer):
        # Answers, then keeps the connection a little before closing it, as such servers do.
        while True:
            await read_request(reader)
            writer.write(answer_bytes)
            await asyncio.sleep(0.3)
            return

    def twice(client):
        return [client.health(), client.health()]

    async def twice_async(client):
        return [await client.health(), await client.health()]

    with HostileServer(script) as server:
        result = CLIENTS[side](server.url, twice if side == "blocking" else twice_async)
        assert result == [{"status": "ok"}] * 2
        assert server.connections == 2


@pytest.mark.parametrize("side", list(CLIENTS))
def test_poll_within_bounds_a_poll_by_the_callers_deadline(side):
    # The client's own timeout is long; the approval's deadline is what ends the trickle, and a
    # poll cut by it reads as "still pending" so the handler's deadline check decides.
    script = answer(pause=0.2, forever=CONTINUE)
    with HostileServer(script) as server:
        start = time.monotonic()
        if side == "blocking":
            with OrvexCloudClient(API_KEY, server.url, timeout=30) as client:
                result = poll_within(0.8, client.get_request, "req_1")
        else:

            async def main():
                async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=30) as client:
                    return await apoll_within(0.8, client.get_request, "req_1")

            result = asyncio.run(main())
        seconds = time.monotonic() - start
    assert result == {"status": "pending"}
    assert 0.7 < seconds < 1.8
    assert _transport.deadline.get() is None


def test_poll_within_passes_other_failures_through():
    async def refuse(reader, writer):
        await read_request(reader)
        writer.write(b"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n")

    with HostileServer(refuse) as server, OrvexCloudClient(API_KEY, server.url, timeout=5) as client:
        with pytest.raises(OrvexCloudError, match="HTTP 500"):
            poll_within(5.0, client.get_request, "req_1")


@pytest.mark.parametrize("side", list(CLIENTS))
def test_the_pool_is_capped_shared_per_origin_and_expires_idle_connections(side, monkeypatch):
    monkeypatch.setattr(_transport, "POOL_CAP", 4)
    monkeypatch.setattr(_transport, "IDLE_EXPIRY", 0.3)

    async def slow(reader, writer):
        while True:
            await read_request(reader)
            await asyncio.sleep(0.02)
            writer.write(ok_head() + b'{"status": "ok"}')

    with HostileServer(slow) as server:
        if side == "blocking":
            from concurrent.futures import ThreadPoolExecutor

            clients = [OrvexCloudClient(API_KEY, server.url, timeout=10) for _ in range(3)]
            with ThreadPoolExecutor(12) as pool:
                results = list(pool.map(lambda i: clients[i % 3].health(), range(36)))
            time.sleep(0.4)
            clients[0].health()  # finds the idle ones expired: closes them, opens one
            time.sleep(0.1)
            assert server.open == 1
            for client in clients:
                client.close()
        else:

            async def main():
                clients = [AsyncOrvexCloudClient(API_KEY, server.url, timeout=10) for _ in range(3)]
                results = await asyncio.gather(*(clients[i % 3].health() for i in range(36)))
                await asyncio.sleep(0.5)  # idle expiry closes them with no further request
                assert server.open == 0
                for client in clients:
                    await client.close()
                return results

            results = asyncio.run(main())
        time.sleep(0.1)
        assert results == [{"status": "ok"}] * 36
        # Three clients, 36 requests at once: never more than the cap of connections.
        assert server.peak_open <= 4
        assert server.open == 0


@pytest.mark.parametrize("client_class", [OrvexCloudClient, AsyncOrvexCloudClient])
def test_a_non_ascii_api_key_is_refused_without_showing_it(client_class):
    key = "ok_" + "é" * 32
    with pytest.raises(ValueError) as info:
        client_class(key, "http://127.0.0.1:9")
    assert "non-ASCII" in str(info.value) and "é" not in repr(info.value)


def _wait_blocking(url, request):
    approval.cloud_approval(API_KEY, base_url=url, poll_interval=0.3, timeout=1.0)(request)


def _wait_async(url, request):
    asyncio.run(approval.async_cloud_approval(API_KEY, base_url=url, poll_interval=0.3, timeout=1.0)(request))


def _wait_nodeflow(url, request):
    handler = nodeflow.nodeflow_cloud_approval(API_KEY, base_url=url, poll_interval=0.3, timeout=1.0)
    asyncio.run(handler(request))


def _wait_toolport(url, request):
    asyncio.run(
        toolport.resolve_toolport_approval(
            api_key=API_KEY,
            warrant_id="w-1",
            tool="search",
            request_hash=request.request_hash,
            approver_keys=["ab" * 32],
            threshold=1,
            base_url=url,
            poll_interval=0.3,
            timeout=1.0,
        )
    )


@pytest.mark.parametrize(
    ("wait", "error", "message"),
    [
        (_wait_blocking, ApprovalDenied, r"^timed out after 1\.0s waiting for cloud approval$"),
        (_wait_async, ApprovalDenied, r"^timed out after 1\.0s waiting for cloud approval$"),
        (_wait_nodeflow, ApprovalDenied, r"^timed out after 1\.0s waiting for cloud approval\. Increase via"),
        (_wait_toolport, ToolportApprovalTimeout, r"^Timed out after 1\.0s waiting for cloud approval of"),
    ],
    ids=["blocking", "async", "nodeflow", "toolport"],
)
def test_an_approval_wait_ends_by_its_timeout_whatever_the_server_trickles(wait, error, message, capsys):
    # Created at once; every poll then gets 100 Continue every 0.2 s, forever. Each integration's
    # timeout (1 s) is what ends the wait, with its own error, not the client's (30 s by default).
    async def script(reader, writer):
        while True:
            head = await read_request(reader)
            if head.startswith(b"POST"):
                body = b'{"id": "req_1", "status": "pending"}'
                writer.write(b"HTTP/1.1 201 Created\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
                continue
            while True:
                writer.write(CONTINUE)
                await writer.drain()
                await asyncio.sleep(0.2)

    request = ApprovalRequest.for_call(
        SigningKey.from_bytes(bytes(range(32))), warrant_id="w-1", tool="search", arguments={"q": "x"}
    )
    with HostileServer(script) as server:
        start = time.monotonic()
        with pytest.raises(error, match=message):
            wait(server.url, request)
        seconds = time.monotonic() - start
    assert seconds < 2.0


def test_the_protocol_gates_probe_for_a_request_ends_by_its_deadline(caplog):
    # No approver keys in the warrant: the gate looks for a request made elsewhere for 5 s. The
    # server answers that look one byte every 0.2 s, forever; the client's own timeout is 30 s.
    async def script(reader, writer):
        await read_request(reader)
        writer.write(ok_head(length=1000))
        while True:
            writer.write(b" ")
            await writer.drain()
            await asyncio.sleep(0.2)

    with HostileServer(script) as server, caplog.at_level(logging.DEBUG, "orvex_cloud.toolport"):
        start = time.monotonic()
        with pytest.raises(ToolportApprovalError, match="no externally-created approval request was found"):
            asyncio.run(
                toolport.resolve_toolport_approval(
                    api_key=API_KEY,
                    warrant_id="w-1",
                    tool="search",
                    request_hash=b"\x01" * 32,
                    base_url=server.url,
                )
            )
        seconds = time.monotonic() - start
    assert 4.9 < seconds < 5.8
    assert server.connections == 1  # the one look took the whole window
    (probe,) = [r.getMessage() for r in caplog.records if r.msg.startswith("Probe")]
    assert "did not answer GET /v1/approvals/requests" in probe and "ReadTimeout" in probe


def _record(seen):
    async def script(reader, writer):
        head = await reader.readuntil(b"\r\n\r\n")
        body = b""
        if b"chunked" in head.lower():
            body = await reader.readuntil(b"0\r\n\r\n")
        seen.append(head + body)
        writer.write(ok_head() + b'{"status": "ok"}')
        await writer.drain()

    return script


def _transport_call(side, request):
    context = _transport.ssl.create_default_context()
    if side == "blocking":
        transport = _transport.HTTP11Transport(context)
        try:
            response = transport.handle_request(request)
            return response.read()
        finally:
            transport.close()

    async def main():
        transport = _transport.AsyncHTTP11Transport(context)
        try:
            response = await transport.handle_async_request(request)
            return await response.aread()
        finally:
            await transport.aclose()

    return asyncio.run(main())


@pytest.mark.parametrize("side", list(CLIENTS))
def test_a_streamed_request_body_goes_out_in_chunk_framing(side):
    async def parts():
        for part in (b'{"a":', b" 1}"):
            yield part

    seen = []
    with HostileServer(_record(seen)) as server:
        content = iter([b'{"a":', b" 1}"]) if side == "blocking" else parts()
        request = _transport.httpx.Request("POST", server.url + "/v1/x", content=content)
        assert _transport_call(side, request) == b'{"status": "ok"}'
    assert b"Transfer-Encoding: chunked" in seen[0]
    assert seen[0].endswith(b'\r\n\r\n5\r\n{"a":\r\n3\r\n 1}\r\n0\r\n\r\n')


@pytest.mark.parametrize("side", list(CLIENTS))
@pytest.mark.parametrize(
    "value", ["Bearer s3cret\r\nX-Injected: 1", "Bearer s3cret\n", "Bearer s3cret\x00", "Bearer s3crét"]
)
def test_request_headers_are_checked_before_anything_is_sent(side, value):
    seen = []
    with HostileServer(_record(seen)) as server:
        headers = {"Authorization": value.encode("utf-8")}
        request = _transport.httpx.Request("GET", server.url + "/v1/x", headers=headers)
        with pytest.raises(_transport.httpx.LocalProtocolError) as info:
            _transport_call(side, request)
        time.sleep(0.05)
        assert server.connections == 0 and seen == []
    assert "'Authorization'" in str(info.value) and "s3cr" not in str(info.value)
