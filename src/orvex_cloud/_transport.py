"""HTTP/1.1 for both clients: h11's framing over pooled sockets, with total deadlines.

The framing (request serialisation, status line and headers, ``Content-Length``, chunked and
close-delimited bodies, trailers, informational answers, who closes the connection) is h11's,
the state machine httpcore and uvicorn use: a hostile server meets a parser that rejects what
the RFCs reject. Around it this module adds what the Cloud API needs and h11 leaves to its
caller:

* I/O: :class:`AsyncHTTP11Transport` on the event loop's own sockets (an
  :class:`asyncio.BufferedProtocol`; httpx's asynchronous stack costs several times the CPU per
  poll), :class:`HTTP11Transport` on blocking sockets for the blocking client.
* Bounds: heads and trailers at most :data:`MAX_HEAD` bytes, at most
  :data:`MAX_INFORMATIONAL` informational answers before the real one, and one deadline per
  request: connecting is bounded by the connect timeout, and the whole answer (informational
  answers, head, body and trailers, however slowly they trickle in) by the read timeout counted
  from when the request was sent. A deadline set through :data:`deadline` (seconds of
  :func:`time.monotonic`) bounds every wait of the request, connecting included.
* A bounded pool per origin (scheme, host, port, TLS context), shared by every client of the
  process (for the asynchronous transport: of the event loop) that talks to that origin: at
  most :data:`POOL_CAP` connections, idle ones closed after :data:`IDLE_EXPIRY` seconds, none
  reused that the server said it would close (``HTTP/1.0``, ``Connection: close``). The pool
  lives while a client that uses it is open.
* Request headers checked before anything is written: a CR, LF, NUL or non-ASCII character is
  refused with an error that names the header, never its value (a credential).
* Retry: a kept connection that the server closed just as it was reused fails before any byte
  of an answer arrives; an idempotent request then goes again once on a new connection, inside
  the same deadline. Nothing else is retried.

Failures are httpx's exception types (``ConnectError``, ``ConnectTimeout``, ``ReadTimeout``,
``WriteTimeout``, ``PoolTimeout``, ``ReadError``, ``WriteError``, ``RemoteProtocolError``,
``LocalProtocolError``), so the clients report them as they do httpx's own transport's. Clients
that must go through a proxy from the environment keep httpx's transport.

The clients import this module on their first request: with h11 and asyncio it costs an import of
the package tens of milliseconds.
"""

from __future__ import annotations

import asyncio
import collections
import os
import re
import select
import socket
import ssl
import threading
import time
import weakref
from typing import Any, AsyncIterator, Deque, Dict, Iterator, List, Optional, Tuple, Union

import h11
import httpx

from orvex_cloud._deadline import deadline as deadline  # what the clients set

MAX_HEAD = 64 * 1024
"""Largest head (status line and headers), chunk header line or trailer block read."""

MAX_INFORMATIONAL = 8
"""Informational answers (100 Continue, 103 Early Hints) taken before the real one."""

POOL_CAP = 256
"""Connections open at once to one origin, per event loop (asynchronous) or process (blocking).

Thousands of approvals waiting at once share these; more requests wait in line for one. (With
the local control plane, 100 halved the polls a second that 1,000 waiting approvals got.)"""

IDLE_EXPIRY = 5.0
"""Seconds an idle connection is kept for reuse."""

_READ_HIGH_WATER = 256 * 1024
_READ_SIZE = 64 * 1024
_DEFAULT_PORTS = {"http": 80, "https": 443}
_IDEMPOTENT = frozenset({"GET", "HEAD", "OPTIONS"})
# RFC 9110 token characters for names; visible ASCII, space and tab for values.
_HEADER_NAME = re.compile(rb"[!#$%&'*+\-.^_`|~0-9A-Za-z]+")
_HEADER_VALUE = re.compile(rb"[\x20-\x7e\t]*")

_Key = Tuple[str, str, int]


def origin_key(url: httpx.URL) -> _Key:
    """(scheme, host, port) of a URL: the connections kept for one origin."""
    scheme = url.scheme
    if scheme not in _DEFAULT_PORTS:
        raise httpx.UnsupportedProtocol(f"unsupported URL scheme {scheme!r}")
    return scheme, url.host, url.port or _DEFAULT_PORTS[scheme]


# --------------------------------------------------------------------------- time


class _Clock:
    """The waits of one request: each phase's timeout, never past the request's deadline."""

    __slots__ = ("connect", "read", "write", "pool", "until", "request")

    def __init__(self, request: httpx.Request) -> None:
        timeouts = request.extensions.get("timeout", {})
        self.connect: Optional[float] = timeouts.get("connect")
        self.read: Optional[float] = timeouts.get("read")
        self.write: Optional[float] = timeouts.get("write")
        self.pool: Optional[float] = timeouts.get("pool")
        self.until = deadline.get()
        self.request = request

    def answer_started(self) -> None:
        """The request is being sent: from now the whole answer must arrive within the read timeout."""
        if self.read is not None:
            until = time.monotonic() + self.read
            if self.until is None or until < self.until:
                self.until = until

    def left(self, phase: Optional[float], error: type) -> Optional[float]:
        """Seconds the next wait may take; raises `error` when none are left."""
        if self.until is None:
            return phase
        left = self.until - time.monotonic()
        if left <= 0:
            raise error("the request's deadline passed", request=self.request)
        return left if phase is None or left < phase else phase

    def expired(self) -> bool:
        return self.until is not None and time.monotonic() >= self.until


# --------------------------------------------------------------------------- framing


def _check_headers(request: httpx.Request) -> List[Tuple[bytes, bytes]]:
    """The request's headers, refused before anything is sent when one cannot go on the wire.

    The error names the header but never shows its value: it may be the API key.
    """
    headers = request.headers.raw
    for name, value in headers:
        if _HEADER_NAME.fullmatch(name) is None:
            raise httpx.LocalProtocolError(
                f"request header name {name[:40]!r} is not a valid HTTP token", request=request
            )
        if _HEADER_VALUE.fullmatch(value) is None:
            raise httpx.LocalProtocolError(
                f"request header {name.decode('ascii')!r} holds a CR, LF, NUL, control or non-ASCII "
                "character; its value is not shown",
                request=request,
            )
    return headers


def head_event(request: httpx.Request) -> h11.Request:
    """The request line and headers of `request` as h11's event, checked before anything is sent.

    The event holds no connection state: a client may keep it and send it again (the
    asynchronous client does so for its polls, skipping the header checks on each)."""
    headers = _check_headers(request)
    try:
        return h11.Request(method=request.method, target=request.url.raw_path, headers=headers)
    except h11.LocalProtocolError as exc:  # a target or framing h11 refuses; no header value in it
        raise httpx.LocalProtocolError(str(exc), request=request) from None


def _malformed(request: httpx.Request, exc: Exception) -> httpx.RemoteProtocolError:
    text = str(exc)
    if text == "Receive buffer too long":
        text = f"a head, chunk header or trailer block over {MAX_HEAD} bytes"
    elif len(text) > 200:  # h11 quotes the line it refused, which may be long
        text = text[:197] + "..."
    return httpx.RemoteProtocolError(f"malformed answer: {text}", request=request)


def _next_event(conn: h11.Connection, request: httpx.Request) -> Any:
    try:
        return conn.next_event()
    except (h11.RemoteProtocolError, ValueError) as exc:
        # ValueError: a bound of the interpreter's (such as int() digits) rather than h11's.
        raise _malformed(request, exc) from None


def _response(request: httpx.Request, event: h11.Response, stream: Any) -> httpx.Response:
    return httpx.Response(
        event.status_code,
        headers=event.headers.raw_items(),
        stream=stream,
        request=request,
        extensions={"http_version": b"HTTP/" + event.http_version, "reason_phrase": event.reason},
    )


def _disconnected(request: httpx.Request, before_answer: bool) -> httpx.RemoteProtocolError:
    error = httpx.RemoteProtocolError(
        "Server disconnected without sending a response."
        if before_answer
        else "the server closed the connection before the whole answer arrived",
        request=request,
    )
    error.before_answer = before_answer  # type: ignore[attr-defined]
    return error


# --------------------------------------------------------------------------- asynchronous I/O

_scratch = threading.local()


def _whole_message(machine: h11.Connection, head: h11.Request, body: bytes) -> bytes:
    """The bytes of a request whose body is known: head, body and end, written at once."""
    data = machine.send(head) or b""
    if body:
        data += machine.send(h11.Data(data=body)) or b""
    return data + (machine.send(h11.EndOfMessage()) or b"")


def _before_answer(event: Any, informational: int, request: httpx.Request, received: int) -> int:
    """Takes an event read before the final answer: an informational answer (returns how many
    there have been, refusing one too many) or the end of the connection (raises)."""
    if type(event) is h11.InformationalResponse:
        if informational >= MAX_INFORMATIONAL:
            message = f"more than {MAX_INFORMATIONAL} informational answers"
            raise httpx.RemoteProtocolError(message, request=request)
        return informational + 1
    raise _disconnected(request, not received)


def _scratch_buffer() -> memoryview:
    # The socket reads into this one buffer per thread and each connection keeps only the bytes
    # that arrived. A plain protocol would get a fresh bytes object of the transport's maximum
    # read size (256 KiB) per read, shrunk afterwards: with many connections that fragments the
    # heap, and the process keeps tens of megabytes it no longer uses.
    view: Optional[memoryview] = getattr(_scratch, "view", None)
    if view is None:
        view = _scratch.view = memoryview(bytearray(_READ_SIZE))
    return view


_TIMED_OUT: Any = object()
_SLOT: Any = object()  # handed to a waiting request: a place in the pool to open a connection in


def _expire(future: asyncio.Future[Any]) -> None:
    if not future.done():
        future.set_result(_TIMED_OUT)


class _Connection(asyncio.BufferedProtocol):
    """One HTTP/1.1 connection on the event loop: h11's state, the bytes not yet handed to it,
    and a waiter woken by the socket callbacks."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self._loop = loop
        self.transport: Optional[asyncio.Transport] = None
        self.h11 = h11.Connection(h11.CLIENT, max_incomplete_event_size=MAX_HEAD)
        self.buffer = bytearray()
        self.received = 0  # bytes of the current answer so far
        self.closed = False
        self.eof = False
        self.error: Optional[BaseException] = None
        self.idle_since = 0.0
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
        self.received += nbytes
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
        return not self.closed and not self.eof and not self.buffer and self.h11.our_state is h11.IDLE

    async def _until(self, future: asyncio.Future[Any], timeout: Optional[float]) -> bool:
        """Awaits `future`, set by a socket callback; False when `timeout` passed first."""
        timer = None if timeout is None else self._loop.call_later(timeout, _expire, future)
        try:
            await future
        finally:
            if timer is not None:
                timer.cancel()
        return future.result() is not _TIMED_OUT

    async def next_event(self, clock: _Clock) -> Any:
        """h11's next event of the answer, feeding it the bytes that arrived as it needs them."""
        conn, request = self.h11, clock.request
        while True:
            event = _next_event(conn, request)
            if event is not h11.NEED_DATA:
                return event
            if self.buffer:
                data = bytes(self.buffer)
                self.buffer.clear()
                if self._reading_paused and self.transport is not None:
                    self._reading_paused = False
                    self.transport.resume_reading()
                conn.receive_data(data)
            elif self.eof:
                if self.error is not None and not isinstance(self.error, EOFError) and not self.received:
                    raise httpx.ReadError(str(self.error) or type(self.error).__name__, request=request)
                if conn.their_state is h11.SEND_RESPONSE and not self.received:
                    raise _disconnected(request, True)
                conn.receive_data(b"")
            else:
                timeout = clock.left(clock.read, httpx.ReadTimeout)
                self._waiter = self._loop.create_future()
                try:
                    arrived = await self._until(self._waiter, timeout)
                finally:
                    self._waiter = None
                if not arrived:
                    raise httpx.ReadTimeout("timed out waiting for the server's answer", request=request)

    async def write(self, data: bytes, clock: _Clock) -> None:
        request = clock.request
        if self.closed or self.transport is None:
            raise httpx.WriteError("the connection was closed", request=request)
        self.transport.write(data)
        if not self._writing_paused:
            return
        self._drain = self._loop.create_future()
        try:
            drained = await self._until(self._drain, clock.left(clock.write, httpx.WriteTimeout))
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


class _AsyncPool:
    """The connections of one event loop to one origin: at most POOL_CAP, idle ones reused."""

    def __init__(self, loop: asyncio.AbstractEventLoop, key: _Key, ssl_context: ssl.SSLContext) -> None:
        self._loop = loop
        self._key = key
        self._ssl_context = ssl_context
        self._idle: Deque[_Connection] = collections.deque()  # oldest first
        self._count = 0  # open connections, idle or in use
        self._waiters: Deque[asyncio.Future[Any]] = collections.deque()
        self._sweep: Optional[asyncio.TimerHandle] = None
        self.users = 0
        self.closed = False

    @property
    def open_connections(self) -> int:
        return self._count

    @property
    def idle_connections(self) -> int:
        return len(self._idle)

    def take_idle(self) -> Optional[_Connection]:
        now = time.monotonic()
        while self._idle:
            conn = self._idle.pop()  # the most recently used: the least likely to be stale
            if conn.reusable and now - conn.idle_since < IDLE_EXPIRY:
                return conn
            self._discard(conn)
        return None

    async def acquire(self, clock: _Clock) -> Tuple[_Connection, bool]:
        """A connection for one request, and whether it was kept from an earlier one.

        At the cap, requests wait in line: a connection given back goes straight to the first
        waiting one (or its place, when the connection could not be kept), so no request that
        arrives later can take it first."""
        while True:
            conn = self.take_idle()
            if conn is not None:
                return conn, True
            if self._count < POOL_CAP:
                self._count += 1
                return await self._open(clock), False
            waiter: asyncio.Future[Any] = self._loop.create_future()
            self._waiters.append(waiter)
            timeout = clock.left(clock.pool, httpx.PoolTimeout)
            timer = None if timeout is None else self._loop.call_later(timeout, _expire, waiter)
            try:
                got = await waiter
            except BaseException:
                self._abandon(waiter)
                raise
            finally:
                if timer is not None:
                    timer.cancel()
            if got is _TIMED_OUT:
                self._abandon(waiter)
                raise httpx.PoolTimeout(
                    f"all {POOL_CAP} connections to the origin stayed busy", request=clock.request
                )
            if got is _SLOT:
                return await self._open(clock), False
            if got.reusable:
                return got, True
            self._discard(got)  # closed by the server while handed over: try again

    def _abandon(self, waiter: asyncio.Future[Any]) -> None:
        """A waiter that stopped waiting gives back what it may have been handed meanwhile."""
        if not waiter.done() or waiter.cancelled():
            try:
                self._waiters.remove(waiter)
            except ValueError:
                pass
            return
        got = waiter.result()
        if got is _SLOT:
            self._count -= 1
            self._hand_slot()
        elif isinstance(got, _Connection):
            self.release(got)

    async def _open(self, clock: _Clock) -> _Connection:
        """Connects for a place already counted in the pool; gives the place back on failure."""
        try:
            return await self._connect(clock)
        except BaseException:
            self._count -= 1
            self._hand_slot()
            raise

    async def _connect(self, clock: _Clock) -> _Connection:
        scheme, host, port = self._key
        request = clock.request
        timeout = clock.left(clock.connect, httpx.ConnectTimeout)
        tls = self._ssl_context if scheme == "https" else None
        loop = self._loop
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

    def release(self, conn: _Connection) -> None:
        """Takes back a connection after its exchange: handed to the first waiting request or
        kept idle when it can carry another request, closed otherwise."""
        if not self.closed and conn.reusable:
            while self._waiters:
                waiter = self._waiters.popleft()
                if not waiter.done():
                    waiter.set_result(conn)
                    return
            conn.idle_since = time.monotonic()
            self._idle.append(conn)
            if self._sweep is None:
                self._sweep = self._loop.call_later(IDLE_EXPIRY, self._expire_idle)
        else:
            self._discard(conn)

    def _discard(self, conn: _Connection) -> None:
        conn.abort()
        self._count -= 1
        self._hand_slot()

    def _hand_slot(self) -> None:
        # A place freed under the cap: the first waiting request opens a connection in it.
        while self._waiters and self._count < POOL_CAP:
            waiter = self._waiters.popleft()
            if not waiter.done():
                self._count += 1
                waiter.set_result(_SLOT)
                return

    def _expire_idle(self) -> None:
        self._sweep = None
        now = time.monotonic()
        while self._idle and (now - self._idle[0].idle_since >= IDLE_EXPIRY or not self._idle[0].reusable):
            self._discard(self._idle.popleft())
        if self._idle:
            self._sweep = self._loop.call_later(
                max(0.05, IDLE_EXPIRY - (now - self._idle[0].idle_since)), self._expire_idle
            )

    def close(self) -> None:
        self.closed = True
        if self._sweep is not None:
            self._sweep.cancel()
            self._sweep = None
        while self._idle:
            self._discard(self._idle.popleft())


# One registry per event loop: asyncio connections belong to the loop that made them.
_async_pools: weakref.WeakKeyDictionary[asyncio.AbstractEventLoop, Dict[Tuple[_Key, int], _AsyncPool]] = (
    weakref.WeakKeyDictionary()
)


class AsyncBody(httpx.AsyncByteStream):
    """A response body read from its connection as the caller iterates; the connection goes
    back to the pool once the answer has been read to its end."""

    def __init__(self, pool: _AsyncPool, conn: _Connection, clock: _Clock) -> None:
        self._pool = pool
        self._conn: Optional[_Connection] = conn
        self._clock = clock

    async def __aiter__(self) -> AsyncIterator[bytes]:
        conn = self._conn
        if conn is None:
            return
        try:
            while True:
                event = await conn.next_event(self._clock)
                if type(event) is h11.Data:
                    yield bytes(event.data)
                elif type(event) is h11.EndOfMessage:
                    break
                elif type(event) is h11.ConnectionClosed:
                    raise _disconnected(self._clock.request, False)
        except BaseException:
            self._conn = None
            conn.abort()
            self._pool.release(conn)
            raise
        self._conn = None
        _finish_cycle(conn.h11)
        self._pool.release(conn)

    async def aclose(self) -> None:
        # A body left unread leaves the connection mid-message: it cannot carry another request.
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.abort()
            self._pool.release(conn)


def _finish_cycle(conn: h11.Connection) -> None:
    """Readies a connection whose exchange ended for the next one, when both sides may go on."""
    if conn.our_state is h11.DONE and conn.their_state is h11.DONE and not conn.trailing_data[0]:
        conn.start_next_cycle()


class AsyncHTTP11Transport(httpx.AsyncBaseTransport):
    """HTTP/1.1 over asyncio for one client, on the pools shared per event loop and origin."""

    def __init__(self, ssl_context: ssl.SSLContext) -> None:
        self._ssl_context = ssl_context
        self._pools: Dict[Tuple[asyncio.AbstractEventLoop, _Key], _AsyncPool] = {}
        self._closed = False

    def _pool(self, key: _Key) -> _AsyncPool:
        loop = asyncio.get_running_loop()
        pool = self._pools.get((loop, key))
        if pool is not None and not pool.closed:
            return pool
        pools = _async_pools.get(loop)
        if pools is None:
            pools = _async_pools[loop] = {}
        shared_key = (key, id(self._ssl_context))
        pool = pools.get(shared_key)
        if pool is None or pool.closed:
            pool = pools[shared_key] = _AsyncPool(loop, key, self._ssl_context)
        pool.users += 1
        self._pools[(loop, key)] = pool
        return pool

    async def handle_async_request(self, request: httpx.Request) -> httpx.Response:
        body = request.content if isinstance(request.stream, httpx.ByteStream) else None
        return await self.send(request, head_event(request), body)

    async def send(self, request: httpx.Request, head: h11.Request, body: Optional[bytes]) -> httpx.Response:
        """Sends `head` (see :func:`head_event`) and `body` (None: streamed from `request`) to
        the origin of `request` and returns the answer, its body still to be read."""
        if self._closed:
            raise RuntimeError("the transport is closed")
        key = origin_key(request.url)
        clock = _Clock(request)
        pool = self._pool(key)
        conn, kept = await pool.acquire(clock)
        if kept and request.method in _IDEMPOTENT:
            # A kept connection the server closed just as it was reused: an idempotent request
            # goes again once on a new one, inside the same deadline; anything else reports it.
            try:
                return await self._exchange(pool, conn, request, head, body, clock)
            except httpx.RemoteProtocolError as exc:
                if not getattr(exc, "before_answer", False) or clock.expired():
                    raise
            conn, kept = await pool.acquire(clock)
        return await self._exchange(pool, conn, request, head, body, clock)

    async def _exchange(
        self,
        pool: _AsyncPool,
        conn: _Connection,
        request: httpx.Request,
        head: h11.Request,
        body: Optional[bytes],
        clock: _Clock,
    ) -> httpx.Response:
        try:
            clock.answer_started()
            conn.received = 0
            machine = conn.h11
            try:
                if body is not None:
                    await conn.write(_whole_message(machine, head, body), clock)
                else:
                    await conn.write(machine.send(head) or b"", clock)
                    async for part in request.stream:  # type: ignore[union-attr]
                        if part:
                            await conn.write(machine.send(h11.Data(data=part)) or b"", clock)
                    await conn.write(machine.send(h11.EndOfMessage()) or b"", clock)
            except h11.LocalProtocolError as exc:
                raise httpx.LocalProtocolError(str(exc), request=request) from None
            informational = 0
            event = await conn.next_event(clock)
            while type(event) is not h11.Response:
                informational = _before_answer(event, informational, request, conn.received)
                event = await conn.next_event(clock)
        except BaseException:
            conn.abort()
            pool.release(conn)
            raise
        return _response(request, event, AsyncBody(pool, conn, clock))

    async def aclose(self) -> None:
        if self._closed:
            return
        self._closed = True
        pools, self._pools = self._pools, {}
        for (loop, _), pool in pools.items():
            pool.users -= 1
            if pool.users <= 0:
                pool.close()
                shared = _async_pools.get(loop)
                if shared is not None:
                    for name, item in list(shared.items()):
                        if item is pool:
                            del shared[name]


# --------------------------------------------------------------------------- blocking I/O


class _SyncConnection:
    """One HTTP/1.1 connection on a blocking socket."""

    def __init__(self, sock: socket.socket) -> None:
        self.sock = sock
        self.h11 = h11.Connection(h11.CLIENT, max_incomplete_event_size=MAX_HEAD)
        self.received = 0
        self.closed = False
        self.idle_since = 0.0

    @property
    def reusable(self) -> bool:
        if self.closed or self.h11.our_state is not h11.IDLE:
            return False
        try:
            # Readable while idle means the server closed it or sent bytes nobody asked for.
            # (poll, not select: a process with over 1,024 descriptors is normal here.)
            poller = select.poll()
            poller.register(self.sock, select.POLLIN)
            return not poller.poll(0)
        except (OSError, ValueError):
            return False

    def write(self, data: bytes, clock: _Clock) -> None:
        if not data:
            return
        try:
            self.sock.settimeout(clock.left(clock.write, httpx.WriteTimeout))
            self.sock.sendall(data)
        except socket.timeout as exc:
            raise httpx.WriteTimeout("timed out sending the request", request=clock.request) from exc
        except OSError as exc:
            raise httpx.WriteError(str(exc) or type(exc).__name__, request=clock.request) from exc

    def next_event(self, clock: _Clock) -> Any:
        conn, request = self.h11, clock.request
        while True:
            event = _next_event(conn, request)
            if event is not h11.NEED_DATA:
                return event
            try:
                self.sock.settimeout(clock.left(clock.read, httpx.ReadTimeout))
                data = self.sock.recv(_READ_SIZE)
            except socket.timeout as exc:
                raise httpx.ReadTimeout("timed out waiting for the server's answer", request=request) from exc
            except OSError as exc:
                if not self.received and isinstance(exc, ConnectionResetError):
                    raise _disconnected(request, True) from exc
                raise httpx.ReadError(str(exc) or type(exc).__name__, request=request) from exc
            if not data and conn.their_state is h11.SEND_RESPONSE and not self.received:
                raise _disconnected(request, True)
            self.received += len(data)
            conn.receive_data(data)

    def close(self) -> None:
        self.closed = True
        try:
            self.sock.close()
        except OSError:
            pass


class _SyncPool:
    """The connections of the process to one origin: at most POOL_CAP, idle ones reused."""

    def __init__(self, key: _Key, ssl_context: ssl.SSLContext) -> None:
        self._key = key
        self._ssl_context = ssl_context
        self._idle: Deque[_SyncConnection] = collections.deque()
        self._count = 0
        self._lock = threading.Condition(threading.Lock())
        self.users = 0
        self.closed = False

    @property
    def open_connections(self) -> int:
        return self._count

    @property
    def idle_connections(self) -> int:
        return len(self._idle)

    def acquire(self, clock: _Clock) -> Tuple[_SyncConnection, bool]:
        with self._lock:
            while True:
                now = time.monotonic()
                while self._idle and now - self._idle[0].idle_since >= IDLE_EXPIRY:
                    self._discard(self._idle.popleft())
                while self._idle:
                    conn = self._idle.pop()
                    if conn.reusable:
                        return conn, True
                    self._discard(conn)
                if self._count < POOL_CAP:
                    self._count += 1
                    break
                timeout = clock.left(clock.pool, httpx.PoolTimeout)
                if not self._lock.wait(timeout) and timeout is not None:
                    raise httpx.PoolTimeout(
                        f"all {POOL_CAP} connections to the origin stayed busy", request=clock.request
                    )
        try:
            return self._connect(clock), False
        except BaseException:
            with self._lock:
                self._count -= 1
                self._lock.notify()
            raise

    def _connect(self, clock: _Clock) -> _SyncConnection:
        scheme, host, port = self._key
        request = clock.request
        timeout = clock.left(clock.connect, httpx.ConnectTimeout)
        sock: Optional[socket.socket] = None
        try:
            sock = socket.create_connection((host, port), timeout=timeout)
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            if scheme == "https":
                sock.settimeout(clock.left(clock.connect, httpx.ConnectTimeout))
                sock = self._ssl_context.wrap_socket(sock, server_hostname=host)
        except socket.timeout as exc:
            if sock is not None:
                sock.close()
            raise httpx.ConnectTimeout(f"timed out connecting to {host}:{port}", request=request) from exc
        except (OSError, ssl.SSLError) as exc:
            if sock is not None:
                sock.close()
            raise httpx.ConnectError(str(exc) or type(exc).__name__, request=request) from exc
        return _SyncConnection(sock)

    def release(self, conn: _SyncConnection) -> None:
        with self._lock:
            if not self.closed and not conn.closed and conn.h11.our_state is h11.IDLE:
                conn.idle_since = time.monotonic()
                self._idle.append(conn)
            else:
                self._discard(conn)
            self._lock.notify()

    def _discard(self, conn: _SyncConnection) -> None:  # called holding the lock
        conn.close()
        self._count -= 1
        self._lock.notify()  # a place under the cap for a waiting thread

    def close(self) -> None:
        with self._lock:
            self.closed = True
            while self._idle:
                self._discard(self._idle.popleft())
            self._lock.notify_all()


_sync_pools: Dict[Tuple[_Key, int], _SyncPool] = {}
_sync_pools_lock = threading.Lock()


def _forget_pools_after_fork() -> None:
    # A child must not share the parent's sockets: its clients start with no connections.
    global _sync_pools_lock
    _sync_pools_lock = threading.Lock()
    for pool in list(_sync_pools.values()):
        pool._lock = threading.Condition(threading.Lock())
        pool.close()
    _sync_pools.clear()


if hasattr(os, "register_at_fork"):
    os.register_at_fork(after_in_child=_forget_pools_after_fork)


class _SyncBody(httpx.SyncByteStream):
    def __init__(self, pool: _SyncPool, conn: _SyncConnection, clock: _Clock) -> None:
        self._pool = pool
        self._conn: Optional[_SyncConnection] = conn
        self._clock = clock

    def __iter__(self) -> Iterator[bytes]:
        conn = self._conn
        if conn is None:
            return
        try:
            while True:
                event = conn.next_event(self._clock)
                if type(event) is h11.Data:
                    yield bytes(event.data)
                elif type(event) is h11.EndOfMessage:
                    break
                elif type(event) is h11.ConnectionClosed:
                    raise _disconnected(self._clock.request, False)
        except BaseException:
            self._conn = None
            conn.close()
            self._pool.release(conn)
            raise
        self._conn = None
        _finish_cycle(conn.h11)
        self._pool.release(conn)

    def close(self) -> None:
        conn, self._conn = self._conn, None
        if conn is not None:
            conn.close()
            self._pool.release(conn)


class HTTP11Transport(httpx.BaseTransport):
    """HTTP/1.1 on blocking sockets for the blocking client, on the process's shared pools."""

    def __init__(self, ssl_context: ssl.SSLContext) -> None:
        self._ssl_context = ssl_context
        self._pools: Dict[_Key, _SyncPool] = {}
        self._lock = threading.Lock()
        self._closed = False

    def _pool(self, key: _Key) -> _SyncPool:
        with self._lock:
            pool = self._pools.get(key)
            if pool is not None and not pool.closed:
                return pool
            with _sync_pools_lock:
                shared_key = (key, id(self._ssl_context))
                pool = _sync_pools.get(shared_key)
                if pool is None or pool.closed:
                    pool = _sync_pools[shared_key] = _SyncPool(key, self._ssl_context)
                pool.users += 1
            self._pools[key] = pool
            return pool

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        if self._closed:
            raise RuntimeError("the transport is closed")
        key = origin_key(request.url)
        clock = _Clock(request)
        head = head_event(request)
        pool = self._pool(key)
        conn, kept = pool.acquire(clock)
        if kept and request.method in _IDEMPOTENT:
            try:
                return self._exchange(pool, conn, request, head, clock)
            except httpx.RemoteProtocolError as exc:
                if not getattr(exc, "before_answer", False) or clock.expired():
                    raise
            conn, kept = pool.acquire(clock)
        return self._exchange(pool, conn, request, head, clock)

    def _exchange(
        self, pool: _SyncPool, conn: _SyncConnection, request: httpx.Request, head: h11.Request, clock: _Clock
    ) -> httpx.Response:
        try:
            clock.answer_started()
            conn.received = 0
            machine = conn.h11
            try:
                if isinstance(request.stream, httpx.ByteStream):
                    conn.write(_whole_message(machine, head, request.content), clock)
                else:
                    conn.write(machine.send(head) or b"", clock)
                    for part in request.stream:  # type: ignore[union-attr]
                        if part:
                            conn.write(machine.send(h11.Data(data=part)) or b"", clock)
                    conn.write(machine.send(h11.EndOfMessage()) or b"", clock)
            except h11.LocalProtocolError as exc:
                raise httpx.LocalProtocolError(str(exc), request=request) from None
            informational = 0
            event = conn.next_event(clock)
            while type(event) is not h11.Response:
                informational = _before_answer(event, informational, request, conn.received)
                event = conn.next_event(clock)
        except BaseException:
            conn.close()
            pool.release(conn)
            raise
        return _response(request, event, _SyncBody(pool, conn, clock))

    def close(self) -> None:
        with self._lock:
            if self._closed:
                return
            self._closed = True
            pools, self._pools = self._pools, {}
        for pool in pools.values():
            with _sync_pools_lock:
                pool.users -= 1
                last = pool.users <= 0
                if last:
                    for name, item in list(_sync_pools.items()):
                        if item is pool:
                            del _sync_pools[name]
            if last:
                pool.close()


Transport = Union[AsyncHTTP11Transport, HTTP11Transport]
