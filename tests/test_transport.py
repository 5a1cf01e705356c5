"""The asynchronous client's own HTTP/1.1 transport, against a scripted server on loopback.

Each test's server answers every request it reads with the next scripted answer (raw bytes, so
framing, early closes and malformed heads can be written exactly), and records what arrived on
which connection.
"""

import asyncio
import logging

import httpx
import pytest

from orvex_cloud import client as client_module
from orvex_cloud._transport import AsyncHTTP11Transport
from orvex_cloud.client import AsyncOrvexCloudClient
from orvex_cloud.exceptions import OrvexCloudError, ResponseTooLargeError, TransportError

API_KEY = "ok_" + "A" * 32


def ok(body=b'{"status": "ok"}', extra=b""):
    return b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n%s\r\n%s" % (
        len(body),
        extra,
        body,
    )


CLOSE = object()  # script entry: close the connection instead of answering
HANG = object()  # script entry: read the request, never answer


class ThenClose(bytes):
    """Script entry: answer with these bytes, then close the connection."""


class ScriptedServer:
    def __init__(self, *answers):
        self.answers = list(answers)
        self.requests = []  # (connection number, request head and body)
        self.connections = 0

    async def __aenter__(self):
        self.server = await asyncio.start_server(self._serve, "127.0.0.1", 0)
        self.url = f"http://127.0.0.1:{self.server.sockets[0].getsockname()[1]}"
        return self

    async def __aexit__(self, *exc):
        self.server.close()
        await self.server.wait_closed()

    async def _serve(self, reader, writer):
        self.connections += 1
        number = self.connections
        try:
            while True:
                head = await reader.readuntil(b"\r\n\r\n")
                length = 0
                for line in head.split(b"\r\n"):
                    if line.lower().startswith(b"content-length:"):
                        length = int(line.split(b":")[1])
                self.requests.append((number, head + await reader.readexactly(length)))
                answer = self.answers.pop(0) if self.answers else ok()
                if answer is CLOSE:
                    break
                if answer is HANG:
                    await asyncio.sleep(30)
                    break
                writer.write(answer)
                await writer.drain()
                if isinstance(answer, ThenClose):
                    break
        except (asyncio.IncompleteReadError, ConnectionError):
            pass
        finally:
            writer.close()


def idle_connections(client):
    return sum(pool.idle_connections for pool in client._wire._pools.values())


def run(coro):
    return asyncio.run(coro)


def test_requests_reuse_one_connection_and_carry_the_client_headers():
    async def scenario():
        async with ScriptedServer() as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url) as client:
                assert isinstance(client._wire, AsyncHTTP11Transport)
                for _ in range(3):
                    assert await client.health() == {"status": "ok"}
                await client.create_request(warrant_id="w", tool="t")
            return server

    server = run(scenario())
    assert [number for number, _ in server.requests] == [1, 1, 1, 1]
    head = server.requests[0][1].decode()
    assert head.startswith("GET /v1/health HTTP/1.1\r\n")
    assert f"Authorization: Bearer {API_KEY}\r\n" in head and "Host: 127.0.0.1:" in head
    post = server.requests[3][1]
    assert post.startswith(b"POST /v1/approvals/requests HTTP/1.1\r\n")
    assert b"Content-Type: application/json\r\n" in post and post.endswith(b'{"warrant_id":"w","tool":"t"}')


@pytest.mark.parametrize(
    "answer, reuses",
    [
        pytest.param(
            b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
            b'5;ext=1\r\n{"sta\r\n0b\r\ntus": "ok"}\r\n0\r\nTrailer: x\r\n\r\n',
            True,
            id="chunked",
        ),
        pytest.param(b"HTTP/1.1 100 Continue\r\n\r\n" + ok(), True, id="interim-answer-skipped"),
        pytest.param(ok(extra=b"Connection: close\r\n"), False, id="connection-close"),
        pytest.param(ok(extra=b"Connection: keep-alive, close\r\n"), False, id="connection-list-with-close"),
        pytest.param(b'HTTP/1.0 200 OK\r\n\r\n{"status": "ok"}', False, id="body-until-close"),
    ],
)
def test_body_framings(answer, reuses):
    async def scenario():
        async with ScriptedServer(answer if reuses else ThenClose(answer)) as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url) as client:
                first = await client.health()
                second = await client.health()
            return server, first, second

    server, first, second = run(scenario())
    assert first == second == {"status": "ok"}
    assert [number for number, _ in server.requests][-1] == (1 if reuses else 2)


def test_a_kept_connection_closed_by_the_server_is_replaced_for_a_get_only():
    async def scenario():
        # The server takes the second request on the kept connection and closes it unanswered.
        async with ScriptedServer(ok(), CLOSE, ok(), CLOSE) as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url) as client:
                await client.health()
                assert await client.health() == {"status": "ok"}  # sent again on a new connection
                with pytest.raises(TransportError, match="without sending a response"):
                    await client.create_request(warrant_id="w", tool="t")  # not sent twice
            return server

    server = run(scenario())
    assert [(n, r.split(b" ")[0]) for n, r in server.requests] == [
        (1, b"GET"),
        (1, b"GET"),
        (2, b"GET"),
        (2, b"POST"),
    ]


@pytest.mark.parametrize(
    "answer, message",
    [
        (b"HTTP/1.1 abc OK\r\n\r\n", "illegal status line"),
        (b"SMTP ready\r\n\r\n", "illegal status line"),
        (b"HTTP/1.1 200 OK\r\nno colon here\r\n\r\n", "illegal header line"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "bad Content-Length"),
        (b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "illegal chunk header"),
        (b"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{}", "without sending complete message body"),
        (b"HTTP/1.1 200 OK\r\nX: " + b"a" * 70000, "a head, chunk header or trailer block over 65536 bytes"),
    ],
)
def test_malformed_answers_are_transport_errors(answer, message):
    async def scenario():
        async with ScriptedServer(ThenClose(answer)) as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=5) as client:
                with pytest.raises(TransportError, match=message) as info:
                    await client.health()
                return info.value

    error = run(scenario())
    assert error.code == "transport_error"


def test_oversized_declared_body_is_refused_unread():
    async def scenario():
        limit = client_module.MAX_RESPONSE_BYTES
        head = b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n" % (limit + 1)
        async with ScriptedServer(head + b"{") as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=5) as client:
                with pytest.raises(ResponseTooLargeError):
                    await client.health()
                # The refused body left its connection unusable: the next request opens another.
                assert await client.health() == {"status": "ok"}
            return server

    server = run(scenario())
    assert [n for n, _ in server.requests] == [1, 2]


def test_read_timeout_and_cancellation_drop_the_connection():
    async def scenario():
        async with ScriptedServer(HANG, HANG) as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=0.2) as client:
                with pytest.raises(TransportError, match=r"did not answer GET /v1/health within 0\.2s"):
                    await client.health()
            async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=30) as client:
                task = asyncio.ensure_future(client.health())
                await asyncio.sleep(0.1)
                task.cancel()
                with pytest.raises(asyncio.CancelledError):
                    await task
                assert idle_connections(client) == 0
                assert await client.health() == {"status": "ok"}
            return server

    server = run(scenario())
    assert [n for n, _ in server.requests] == [1, 2, 3]


def test_connection_refused_is_a_transport_error():
    async def scenario():
        async with ScriptedServer() as server:
            url = server.url
        async with AsyncOrvexCloudClient(API_KEY, url, timeout=5) as client:
            with pytest.raises(TransportError, match="could not connect"):
                await client.health()

    run(scenario())


def test_query_parameters_and_proxies_go_through_httpx(monkeypatch):
    async def scenario():
        async with ScriptedServer(ok(b'{"requests": []}')) as server:
            async with AsyncOrvexCloudClient(API_KEY, server.url) as client:
                assert await client.list_requests(tool="a b", limit=5) == {"requests": []}
            return server

    server = run(scenario())
    assert server.requests[0][1].startswith(b"GET /v1/approvals/requests?tool=a+b&limit=5 HTTP/1.1")
    monkeypatch.setenv("HTTPS_PROXY", "http://proxy.invalid:3128")
    assert AsyncOrvexCloudClient(API_KEY, "https://cp.test")._wire is None


def test_password_in_the_base_url_is_neither_sent_nor_logged(caplog):
    async def scenario(url):
        async with AsyncOrvexCloudClient(API_KEY, url) as client:
            await client.health()
            await client.list_requests(tool="x")  # httpx's own path, which logs every request

    async def main():
        async with ScriptedServer(ok(), ok(b'{"requests": []}')) as server:
            await scenario(server.url.replace("http://", "http://alice:s3cret@"))
            return server

    with caplog.at_level(logging.INFO, logger="httpx"):
        server = run(main())
    for _, request in server.requests:
        assert f"Authorization: Bearer {API_KEY}".encode() in request and b"Basic" not in request
    assert "s3cret" not in caplog.text and "HTTP Request" in caplog.text


def test_a_closed_transport_refuses_requests():
    async def scenario():
        transport = AsyncHTTP11Transport(client_module._ssl_context(True))
        await transport.aclose()
        with pytest.raises(RuntimeError, match="closed"):
            await transport.handle_async_request(httpx.Request("GET", "http://127.0.0.1:1/"))

    run(scenario())


def test_closing_the_client_closes_kept_connections():
    async def scenario():
        async with ScriptedServer() as server:
            client = AsyncOrvexCloudClient(API_KEY, server.url)
            await client.health()
            ((_, pool),) = client._wire._pools.items()
            (conn,) = pool._idle
            await client.close()
            await asyncio.sleep(0.05)
            assert conn.closed
            with pytest.raises(OrvexCloudError, match="client is closed"):
                await client.health()

    run(scenario())


def test_requests_over_the_pool_cap_wait_in_line_and_give_up_cleanly(monkeypatch):
    # One connection allowed: requests behind a hanging one wait; one cancelled and one timed
    # out while waiting leave the pool's count right, so the next request gets the connection.
    from orvex_cloud import _transport

    monkeypatch.setattr(_transport, "POOL_CAP", 1)

    async def scenario():
        async with ScriptedServer(HANG) as server:
            timeout = httpx.Timeout(10.0, pool=0.2)
            async with AsyncOrvexCloudClient(API_KEY, server.url, timeout=timeout) as client:
                hanging = asyncio.ensure_future(client.health())
                await asyncio.sleep(0.1)
                waiting = asyncio.ensure_future(client.health())
                await asyncio.sleep(0.05)
                waiting.cancel()
                with pytest.raises(TransportError, match="connections to the origin stayed busy"):
                    await client.health()
                hanging.cancel()
                await asyncio.gather(hanging, waiting, return_exceptions=True)
                assert await client.health() == {"status": "ok"}
                ((_, pool),) = client._wire._pools.items()
                assert pool.open_connections == 1
            return server

    server = run(scenario())
    assert [n for n, _ in server.requests] == [1, 2]
