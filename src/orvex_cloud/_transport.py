"""The asynchronous client's HTTP/1.1 transport, on the event loop's own sockets.

httpx's default asynchronous transport runs every request through several layers of
pure-Python machinery (connection pool, anyio streams, the h11 state machine); an agent that
waits for many approvals at once spends most of its CPU there, polling. This transport speaks
the small part of HTTP/1.1 the Cloud API needs directly over an :class:`asyncio.Protocol`:
one request at a time per connection, idle connections kept for reuse, ``Content-Length``,
chunked and close-delimited bodies, 1xx answers skipped, TLS through the shared context.

Its failures are httpx's own exception types (``ConnectError``, ``ConnectTimeout``,
``ReadTimeout``, ``WriteTimeout``, ``ReadError``, ``WriteError``, ``RemoteProtocolError``), so
the client reports them exactly as it does for httpx's transport. Clients that must go through
a proxy from the environment keep httpx's transport (see :func:`wants_proxy`).
"""

from __future__ import annotations

import asyncio
import os
import ssl
import threading
from typing import Any, AsyncIterator, Dict, List, Optional, Tuple

import httpx

_MAX_HEAD = 64 * 1024
_READ_HIGH_WATER = 256 * 1024
_DEFAULT_PORTS = {"http": 80, "https": 443}
_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy")

_Key = Tuple[str, str, int]


def wants_proxy() -> bool:
    """True when the environment names a proxy, which httpx's own transport honours."""
    return any(os.environ.get(name) or os.environ.get(name.upper()) for name in _PROXY_VARIABLES)


def origin_key(url: httpx.URL) -> _Key:
    """(scheme, host, port) of a URL: the connections kept for one origin."""
    scheme = url.scheme
    if scheme not in _DEFAULT_PORTS:
        raise httpx.UnsupportedProtocol(f"unsupported URL scheme {scheme!r}")
    return scheme, url.host, url.port or _DEFAULT_PORTS[scheme]


def _timeout(request: httpx.Request, kind: str) -> Optional[float]:
    value = request.extensions.get("timeout", {}).get(kind)
    return None if value is None else float(value)


_SCRATCH_SIZE = 64 * 1024
_scratch = threading.local()


def _scratch_buffer() -> memoryview:
    # The socket reads into this one buffer per thread and each connection keeps only the bytes
    # that arrived. A plain protocol would get a fresh bytes object of the transport's maximum
    # read size (256 KiB) per read, shrunk afterwards: with many connections that fragments the
    # heap, and the process keeps tens of megabytes it no longer uses.
    view: Optional[memoryview] = getattr(_scratch, "view", None)
    if view is None:
        view = _scratch.view = memoryview(bytearray(_SCRATCH_SIZE))
    return view


class _Connection(asyncio.BufferedProtocol):
    """One HTTP/1.1 connection: a receive buffer and a waiter woken by the socket callbacks."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self.transport: Optional[asyncio.Transport] = None
        self.buffer = bytearray()
        self.closed = False
        self.eof = False
        self.error: Optional[BaseException] = None
        self._waiter: Optional[asyncio.Future[None]] = None
        self._reading_paused = False
        self._writing_paused = False
        self._drain: Optional[asyncio.Future[None]] = None

    # -- protocol callbacks -----------------------------------------------------------------
    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        assert isinstance(transport, asyncio.Transport)
        self.transport = transport

    def get_buffer(self, sizehint: int) -> memoryview:
        return _scratch_buffer()

    def buffer_updated(self, nbytes: int) -> None:
        self.buffer += _scratch_buffer()[:nbytes]
        if len(self.buffer) > _READ_HIGH_WATER and self.transport is not None and not self._reading_paused:
            self._reading_paused = True
            self.transport.pause_reading()
        self._wake()

    def eof_received(self) -> bool:
        self.eof = True
        self._wake()
        return False

    def connection_lost(self, exc: Optional[BaseException]) -> None:
        self.closed = True
        self.eof = True
        self.error = exc
        self._wake()
        if self._drain is not None and not self._drain.done():
            self._drain.set_result(None)

    def pause_writing(self) -> None:
        self._writing_paused = True

    def resume_writing(self) -> None:
        self._writing_paused = False
        if self._drain is not None and not self._drain.done():
            self._drain.set_result(None)

    def _wake(self) -> None:
        waiter = self._waiter
        if waiter is not None and not waiter.done():
            waiter.set_result(None)

    # -- used by the transport --------------------------------------------------------------
    @property
    def reusable(self) -> bool:
        return not self.closed and not self.eof and not self.buffer

    def consume(self, size: int) -> bytes:
        data = bytes(self.buffer[:size])
        del self.buffer[:size]
        if self._reading_paused and len(self.buffer) < _READ_HIGH_WATER // 2 and self.transport is not None:
            self._reading_paused = False
            self.transport.resume_reading()
        return data

    async def _until(self, future: asyncio.Future[Any], timeout: Optional[float]) -> bool:
        """Awaits `future`, set by a socket callback; False when `timeout` passed first."""
        timer = None if timeout is None else self._loop.call_later(timeout, _expire, future)
        try:
            await future
        finally:
            if timer is not None:
                timer.cancel()
        return future.result() is not _TIMED_OUT

    async def wait_data(self, timeout: Optional[float], request: httpx.Request) -> None:
        """Waits until more bytes (or the end of the stream) arrive."""
        if self.eof:
            return
        self._waiter = self._loop.create_future()
        try:
            arrived = await self._until(self._waiter, timeout)
        finally:
            self._waiter = None
        if not arrived:
            raise httpx.ReadTimeout("timed out waiting for the server's answer", request=request)

    async def write(self, data: bytes, timeout: Optional[float], request: httpx.Request) -> None:
        if self.closed or self.transport is None:
            raise httpx.WriteError("the connection was closed", request=request)
        self.transport.write(data)
        if not self._writing_paused:
            return
        self._drain = self._loop.create_future()
        try:
            drained = await self._until(self._drain, timeout)
        finally:
            self._drain = None
        if not drained:
            raise httpx.WriteTimeout("timed out sending the request", request=request)
        if self.closed:
            raise httpx.WriteError("the connection was closed while sending", request=request)

    def close(self) -> None:
        self.closed = True
        if self.transport is not None:
            self.transport.close()

    def abort(self) -> None:
        self.closed = True
        if self.transport is not None:
            self.transport.abort()


_TIMED_OUT: Any = object()


def _expire(future: asyncio.Future[Any]) -> None:
    if not future.done():
        future.set_result(_TIMED_OUT)


def _parse_head(head: bytes, request: httpx.Request) -> Tuple[int, bytes, List[Tuple[bytes, bytes]]]:
    lines = head.split(b"\r\n")
    parts = lines[0].split(b" ", 2)
    if len(parts) < 2 or not parts[0].startswith(b"HTTP/1.") or len(parts[1]) != 3 or not parts[1].isdigit():
        raise httpx.RemoteProtocolError(f"malformed status line {lines[0][:80]!r}", request=request)
    headers: List[Tuple[bytes, bytes]] = []
    for line in lines[1:]:
        name, sep, value = line.partition(b":")
        if not sep or not name or name != name.strip():
            raise httpx.RemoteProtocolError(f"malformed header line {line[:80]!r}", request=request)
        headers.append((name, value.strip()))
    return int(parts[1]), parts[2] if len(parts) > 2 else b"", headers


class _Body(httpx.AsyncByteStream):
    """A response body read from its connection as the caller iterates; the connection goes
    back to the pool once the body has been read to its end."""

    def __init__(
        self,
        transport: AsyncHTTP11Transport,
        key: _Key,
        conn: _Connection,
        request: httpx.Request,
        length: Optional[int],
        chunked: bool,
        keep_alive: bool,
    ) -> None:
        self._transport = transport
        self._key = key
        self._conn: Optional[_Connection] = conn
        self._request = request
        self._length = length
        self._chunked = chunked
        self._keep_alive = keep_alive and (length is not None or chunked)
        self._timeout = _timeout(request, "read")

    async def __aiter__(self) -> AsyncIterator[bytes]:
        conn = self._conn
        if conn is None:
            return
        try:
            if self._chunked:
                async for chunk in self._chunks(conn):
                    yield chunk
            elif self._length is not None:
                remaining = self._length
                while remaining:
                    if not conn.buffer:
                        if conn.eof:
                            raise httpx.RemoteProtocolError(
                                "the server closed the connection before the whole body arrived",
                                request=self._request,
                            )
                        await conn.wait_data(self._timeout, self._request)
                        continue
                    chunk = conn.consume(min(remaining, len(conn.buffer)))
                    remaining -= len(chunk)
                    yield chunk
            else:
                while True:
                    if conn.buffer:
                        yield conn.consume(len(conn.buffer))
                    elif conn.eof:
                        break
                    else:
                        await conn.wait_data(self._timeout, self._request)
        except BaseException:
            self._conn = None
            conn.abort()
            raise
        self._conn = None
        self._transport._release(self._key, conn, self._keep_alive)

    async def _line(self, conn: _Connection) -> bytes:
        while True:
            end = conn.buffer.find(b"\r\n")
            if end >= 0:
                return conn.consume(end + 2)[:-2]
            if len(conn.buffer) > _MAX_HEAD or conn.eof:
                raise httpx.RemoteProtocolError("malformed chunked body", request=self._request)
            await conn.wait_data(self._timeout, self._request)

    async def _chunks(self, conn: _Connection) -> AsyncIterator[bytes]:
        while True:
            size_text = (await self._line(conn)).split(b";", 1)[0].strip()
            try:
                size = int(size_text, 16)
            except ValueError:
                size = -1
            if size < 0 or not size_text:
                raise httpx.RemoteProtocolError("malformed chunk size", request=self._request)
            if size == 0:
                while await self._line(conn):  # trailers, up to the blank line
                    pass
                return
            remaining = size
            while remaining:
                if not conn.buffer:
                    if conn.eof:
                        raise httpx.RemoteProtocolError(
                            "the server closed the connection mid-chunk", request=self._request
                        )
                    await conn.wait_data(self._timeout, self._request)
                    continue
                chunk = conn.consume(min(remaining, len(conn.buffer)))
                remaining -= len(chunk)
                yield chunk
            if await self._line(conn):
                raise httpx.RemoteProtocolError("malformed chunk end", request=self._request)

    async def aclose(self) -> None:
        # A body left unread leaves the connection mid-message: it cannot carry another request.
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.abort()


class AsyncHTTP11Transport(httpx.AsyncBaseTransport):
    """HTTP/1.1 over asyncio for one client; idle connections are kept per origin for reuse."""

    def __init__(self, ssl_context: ssl.SSLContext) -> None:
        self._ssl_context = ssl_context
        self._idle: Dict[_Key, List[_Connection]] = {}
        self._closed = False

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        content = request.content if isinstance(request.stream, httpx.ByteStream) else await request.aread()
        return await self.send_message(origin_key(request.url), request, self._message(request, content))

    async def send_message(self, key: _Key, request: httpx.Request, message: bytes) -> httpx.Response:
        """Sends `message` (a whole HTTP/1.1 request, head and body, as built for `request`) to
        the origin `key` and returns the response, its body still to be read."""
        if self._closed:
            raise RuntimeError("the transport is closed")
        conn = self._take_idle(key)
        if conn is not None and request.method == "GET":
            # A kept connection the server closed just as it was reused: a GET goes again on a
            # new one (it changes nothing); anything else reports the failure.
            try:
                return await self._exchange(key, conn, request, message)
            except httpx.RemoteProtocolError as exc:
                if not getattr(exc, "before_answer", False):
                    raise
            conn = None
        if conn is None:
            conn = await self._connect(key, request)
        return await self._exchange(key, conn, request, message)

    async def _exchange(
        self, key: _Key, conn: _Connection, request: httpx.Request, message: bytes
    ) -> httpx.Response:
        try:
            await conn.write(message, _timeout(request, "write"), request)
            status, reason, headers = await self._read_head(conn, request)
        except BaseException:
            conn.abort()
            raise
        return self._response(key, conn, request, status, reason, headers)

    @staticmethod
    def _message(request: httpx.Request, content: bytes) -> bytes:
        head = [request.method.encode("ascii"), b" ", request.url.raw_path, b" HTTP/1.1\r\n"]
        for name, value in request.headers.raw:
            head += (name, b": ", value, b"\r\n")
        head.append(b"\r\n")
        return b"".join(head) + content

    def _take_idle(self, key: _Key) -> Optional[_Connection]:
        idle = self._idle.get(key)
        while idle:
            conn = idle.pop()
            if conn.reusable:
                return conn
            conn.close()
        return None

    async def _connect(self, key: _Key, request: httpx.Request) -> _Connection:
        scheme, host, port = key
        loop = asyncio.get_running_loop()
        timeout = _timeout(request, "connect")
        tls = self._ssl_context if scheme == "https" else None
        try:
            connecting = loop.create_connection(
                lambda: _Connection(loop),
                host,
                port,
                ssl=tls,
                server_hostname=host if tls is not None else None,
            )
            _, conn = await asyncio.wait_for(connecting, timeout)
        except asyncio.TimeoutError as exc:
            raise httpx.ConnectTimeout(f"timed out connecting to {host}:{port}", request=request) from exc
        except (OSError, ssl.SSLError) as exc:
            raise httpx.ConnectError(str(exc) or type(exc).__name__, request=request) from exc
        return conn

    @staticmethod
    async def _read_head(
        conn: _Connection, request: httpx.Request
    ) -> Tuple[int, bytes, List[Tuple[bytes, bytes]]]:
        timeout = _timeout(request, "read")
        while True:
            end = conn.buffer.find(b"\r\n\r\n")
            if end < 0:
                if len(conn.buffer) > _MAX_HEAD:
                    raise httpx.RemoteProtocolError("the answer's head is too large", request=request)
                if conn.eof:
                    if conn.buffer:
                        raise httpx.RemoteProtocolError(
                            "the server closed the connection mid-answer", request=request
                        )
                    if conn.error is not None and not isinstance(conn.error, EOFError):
                        raise httpx.ReadError(str(conn.error) or type(conn.error).__name__, request=request)
                    error = httpx.RemoteProtocolError(
                        "Server disconnected without sending a response.", request=request
                    )
                    error.before_answer = True  # type: ignore[attr-defined]
                    raise error
                await conn.wait_data(timeout, request)
                continue
            status, reason, headers = _parse_head(conn.consume(end + 4)[:-4], request)
            if 100 <= status < 200 and status != 101:
                continue  # an interim answer (100 Continue, 103 Early Hints): the real one follows
            return status, reason, headers

    def _response(
        self,
        key: _Key,
        conn: _Connection,
        request: httpx.Request,
        status: int,
        reason: bytes,
        headers: List[Tuple[bytes, bytes]],
    ) -> httpx.Response:
        length: Optional[int] = None
        chunked = False
        keep_alive = True
        for name, value in headers:
            lowered = name.lower()
            if lowered == b"content-length":
                if not value.isdigit() or (length is not None and length != int(value)):
                    conn.abort()
                    raise httpx.RemoteProtocolError("malformed Content-Length", request=request)
                length = int(value)
            elif lowered == b"transfer-encoding":
                chunked = value.lower().endswith(b"chunked")
            elif lowered == b"connection":
                keep_alive = b"close" not in value.lower()
        if request.method == "HEAD" or status in (204, 304):
            length, chunked = 0, False
        elif chunked:
            length = None
        body = _Body(self, key, conn, request, length, chunked, keep_alive)
        return httpx.Response(
            status,
            headers=headers,
            stream=body,
            request=request,
            extensions={"http_version": b"HTTP/1.1", "reason_phrase": reason},
        )

    def _release(self, key: _Key, conn: _Connection, keep_alive: bool) -> None:
        if keep_alive and not self._closed and conn.reusable:
            self._idle.setdefault(key, []).append(conn)
        else:
            conn.close()

    async def aclose(self) -> None:
        self._closed = True
        idle, self._idle = self._idle, {}
        for conns in idle.values():
            for conn in conns:
                conn.close()
