"""Model Context Protocol adapters: a client that sends the context's warrant with every tool
call, and the server-side verifier and middleware that check it.

Client targets, as the SDK's own client takes them: a server URL (streamable HTTP), stdio server
parameters (`mcp.StdioServerParameters`: the server runs as a child process), or an in-process
server (in-memory transport). Server side: `OrvexMiddleware(verifier)` guards a server written
with the SDK's high-level API (`MCPServer(..., middleware=[OrvexMiddleware(verifier)])`, or
`protect(server, verifier)` for one that exists); `require_verified` wraps a low-level server's
tools/call handler. The verifier's `receipt_sink` decides where receipts go (a list, or a callable
such as `orvex_cloud.providers.CloudReceiptSink`, which uploads them).

Both run over real `mcp` sessions (the SDK needs CPython 3.10+; it is imported only where a
session is opened or an error is raised, so this module loads without it).

Wire format (the stand-in's own): a tools/call request carries in its "_meta", under "orvex",
{"warrant": base64 of the warrant, "pop": hex holder signature over the request hash,
"approvals": [base64 of signed approvals]}. The server answers a call stopped at an approval
gate with JSON-RPC error -32002 and data {"request_hash": hex, "warrant_id", "tool"}, and a
denied call with -32001 and data {"tool", "reason"}.
"""

from __future__ import annotations

import base64
import binascii
import time
import uuid
from contextlib import AsyncExitStack
from dataclasses import asdict, dataclass, field
from typing import Any, Awaitable, Callable, Dict, Iterable, List, Mapping, Optional, Tuple, Union

from orvex.exceptions import AuthorizationDenied, ConfigurationError, ToolportToolCallError
from orvex.warrant import Warrant
from orvex_core import SignedApproval

APPROVAL_REQUIRED = -32002
DENIED = -32001
META_KEY = "orvex"
_POP_DOMAIN = b"orvex/toolport-pop/v1\x00"


class ToolportApprovalRequired(ToolportToolCallError):
    """A tool call that stops at an approval gate: sign approvals for it and send it again."""


def _b64(data: bytes) -> str:
    return base64.b64encode(data).decode("ascii")


def _approval_bytes(item: Any) -> bytes:
    return item.to_bytes() if isinstance(item, SignedApproval) else bytes(item)


def _gate_error(
    decision_tool: str, warrant: Warrant, arguments: Optional[Mapping[str, Any]]
) -> Dict[str, Any]:
    return {
        "code": APPROVAL_REQUIRED,
        "message": f"tool {decision_tool!r} requires approval",
        "data": {
            "request_hash": warrant.request_hash(decision_tool, arguments).hex(),
            "warrant_id": warrant.id,
            "tool": decision_tool,
        },
    }


# ---- client --------------------------------------------------------------------------------


def _only_leaf(raised: BaseException, original: BaseException) -> bool:
    if raised is original:
        return True
    members: Tuple[BaseException, ...] = tuple(getattr(raised, "exceptions", None) or ())
    return bool(members) and all(_only_leaf(m, original) for m in members)


class SecureToolportClient:
    """A protocol client whose tool calls carry the context's warrant and proof of possession.

    `target` is a server URL (streamable HTTP), `mcp.StdioServerParameters` (the server runs as a
    child process speaking over its standard input and output) or an in-process `mcp` server
    (in-memory transport). `warrant_context=True` checks the call against the warrant locally before sending
    it (a denial raises the core error; a gate raises ToolportApprovalRequired); False leaves the
    decision to the server. `approvals` go with the call.
    """

    def __init__(
        self, target: Any, *, inject_warrant: bool = True, read_timeout_seconds: Optional[float] = None
    ):
        self.target = target
        self.inject_warrant = inject_warrant
        self.read_timeout_seconds = read_timeout_seconds
        self._stack: Optional[AsyncExitStack] = None
        self._session: Any = None

    @property
    def session(self) -> Any:
        if self._session is None:
            raise ConfigurationError("SecureToolportClient is not open: use `async with`")
        return self._session

    async def __aenter__(self) -> SecureToolportClient:
        from mcp import ClientSession, StdioServerParameters

        stack = AsyncExitStack()
        await stack.__aenter__()
        try:
            if isinstance(self.target, str):
                from mcp.client.streamable_http import streamable_http_client

                read, write = await stack.enter_async_context(streamable_http_client(self.target))
            elif isinstance(self.target, StdioServerParameters):
                from mcp.client.stdio import stdio_client

                read, write = await stack.enter_async_context(stdio_client(self.target))
            else:
                from mcp.client._memory import InMemoryTransport

                read, write = await stack.enter_async_context(InMemoryTransport(self.target))
            session = await stack.enter_async_context(
                ClientSession(read, write, read_timeout_seconds=self.read_timeout_seconds)
            )
            await session.initialize()
        except BaseException:
            await stack.aclose()
            raise
        self._stack, self._session = stack, session
        return self

    async def __aexit__(self, *exc: Any) -> None:
        stack, self._stack, self._session = self._stack, None, None
        if stack is None:
            return
        try:
            await stack.__aexit__(*exc)
        except BaseException as raised:
            # The SDK's task groups hand the error of the `async with` body back wrapped in an
            # exception group; the caller gets the error itself.
            if exc[1] is not None and _only_leaf(raised, exc[1]):
                return
            raise

    async def list_tools(self) -> Any:
        return await self.session.list_tools()

    def _meta(
        self, tool: str, arguments: Optional[Mapping[str, Any]], approvals: Optional[Iterable[Any]]
    ) -> Any:
        from orvex.decorators import key_scope, warrant_scope

        warrant = warrant_scope()
        if not self.inject_warrant or warrant is None:
            return None
        carried: Dict[str, Any] = {"warrant": _b64(warrant.to_bytes())}
        key = key_scope()
        if key is not None:
            carried["pop"] = key.sign(_POP_DOMAIN + warrant.request_hash(tool, arguments)).hex()
        if approvals:
            carried["approvals"] = [_b64(_approval_bytes(a)) for a in approvals]
        return {META_KEY: carried}

    async def call_tool(
        self,
        name: str,
        arguments: Optional[Mapping[str, Any]] = None,
        *,
        warrant_context: bool = True,
        approvals: Optional[Iterable[Any]] = None,
        **kwargs: Any,
    ) -> Any:
        from mcp import MCPError

        from orvex.decorators import key_scope, warrant_scope

        approvals = list(approvals) if approvals is not None else None
        if warrant_context:
            warrant = warrant_scope()
            if warrant is None:
                raise ConfigurationError("no warrant is bound to this context")
            decision = warrant.check(name, arguments, signing_key=key_scope(), approvals=approvals)
            if not decision.allowed:
                if decision.needs_approval:
                    raise ToolportApprovalRequired(
                        str(decision.denial_reason), _gate_error(name, warrant, arguments)
                    )
                raise decision.error or AuthorizationDenied(str(decision.denial_reason))
        meta = self._meta(name, arguments, approvals)
        try:
            return await self.session.call_tool(name, dict(arguments or {}), meta=meta, **kwargs)
        except MCPError as exc:
            error: Dict[str, Any] = {"code": exc.code, "message": exc.message}
            if exc.data is not None:
                error["data"] = exc.data
            kind = ToolportApprovalRequired if exc.code == APPROVAL_REQUIRED else ToolportToolCallError
            raise kind(exc.message, error) from exc


# ---- server --------------------------------------------------------------------------------


@dataclass
class VerificationResult:
    allowed: bool
    tool: str
    denial_reason: Optional[str] = None
    warrant_id: Optional[str] = None
    request_hash: Optional[str] = None  # hex
    approval_required: bool = False


@dataclass
class Receipt:
    tool: str
    allowed: bool
    warrant_id: Optional[str]
    request_hash: Optional[str]
    denial_reason: Optional[str]
    approvals: int
    id: str = field(default_factory=lambda: f"rcpt_{uuid.uuid4().hex}")
    at: float = field(default_factory=time.time)

    def to_dict(self) -> Dict[str, Any]:
        """The upload form (what a receipt sink such as the cloud's sends)."""
        return asdict(self)


ReceiptSink = Union[List[Receipt], Callable[[Receipt], Any]]


class ToolportVerifier:
    """Checks one incoming tool call against the warrant it carries and emits one receipt per
    decision (to `receipt_sink`: a list, or a callable taking the receipt)."""

    def __init__(self, trusted_roots: Iterable[Any], *, receipt_sink: Optional[ReceiptSink] = None):
        self.trusted_roots = list(trusted_roots)
        self.receipts: List[Receipt] = receipt_sink if isinstance(receipt_sink, list) else []
        self._sink = receipt_sink if callable(receipt_sink) else None

    def _emit(self, result: VerificationResult, approvals: int) -> None:
        receipt = Receipt(
            result.tool,
            result.allowed,
            result.warrant_id,
            result.request_hash,
            result.denial_reason,
            approvals,
        )
        self.receipts.append(receipt)
        if self._sink is not None:
            self._sink(receipt)

    def _decide(
        self, tool: str, arguments: Mapping[str, Any], carried: Mapping[str, Any]
    ) -> tuple[VerificationResult, int]:
        if not carried.get("warrant"):
            return VerificationResult(False, tool, "no warrant presented"), 0
        try:
            warrant = Warrant.from_bytes(
                base64.b64decode(carried["warrant"]), trusted_roots=self.trusted_roots
            )
        except (AuthorizationDenied, binascii.Error, TypeError, ValueError) as exc:
            return VerificationResult(False, tool, f"warrant rejected: {exc}"), 0
        request_hash = warrant.request_hash(tool, arguments)
        wid, rh = warrant.id, request_hash.hex()
        try:
            pop_ok = warrant.holder_key.verify(
                bytes.fromhex(str(carried.get("pop", ""))), _POP_DOMAIN + request_hash
            )
        except (TypeError, ValueError):
            pop_ok = False
        if not pop_ok:
            return VerificationResult(
                False, tool, "proof of possession does not verify", warrant_id=wid, request_hash=rh
            ), 0
        approvals: List[bytes] = []
        for item in carried.get("approvals") or ():
            try:
                approvals.append(base64.b64decode(item, validate=True))
            except (binascii.Error, TypeError, ValueError):
                continue
        decision = warrant.check(tool, arguments, approvals=approvals)
        if decision.allowed:
            return VerificationResult(True, tool, warrant_id=wid, request_hash=rh), len(approvals)
        gated = warrant.gate_applies(tool, arguments) and tool in warrant.tools
        return VerificationResult(
            False, tool, decision.denial_reason, approval_required=gated, warrant_id=wid, request_hash=rh
        ), len(approvals)

    def verify(
        self, tool: str, arguments: Optional[Mapping[str, Any]], meta: Optional[Mapping[str, Any]]
    ) -> VerificationResult:
        carried = (meta or {}).get(META_KEY) or {}
        result, approvals = self._decide(
            tool, dict(arguments or {}), carried if isinstance(carried, Mapping) else {}
        )
        self._emit(result, approvals)
        return result


def _refusal(result: VerificationResult) -> Any:
    """The protocol error that answers a call the verifier did not allow."""
    from mcp import MCPError

    if result.approval_required:
        data = {"request_hash": result.request_hash, "warrant_id": result.warrant_id, "tool": result.tool}
        return MCPError(APPROVAL_REQUIRED, "approval required", data=data)
    return MCPError(
        DENIED, str(result.denial_reason), data={"tool": result.tool, "reason": result.denial_reason}
    )


def require_verified(
    verifier: Any, handler: Callable[[Any, Any], Awaitable[Any]]
) -> Callable[[Any, Any], Awaitable[Any]]:
    """Middleware for an `mcp` server's tools/call handler: the handler runs only for a call the
    verifier allows; a gate is answered with -32002, a denial with -32001."""

    async def on_call_tool(ctx: Any, params: Any) -> Any:
        result = verifier.verify(params.name, params.arguments, params.meta)
        if not result.allowed:
            raise _refusal(result)
        return await handler(ctx, params)

    return on_call_tool


class OrvexMiddleware:
    """Server middleware for the SDK's high-level server API: every tools/call is verified before
    the tool runs; a gate is answered with -32002, a denial with -32001, and the verifier emits one
    receipt per decision. Other requests pass untouched.

        server = MCPServer("payments", middleware=[OrvexMiddleware(verifier)])

    `verifier` is a `ToolportVerifier` or anything with its `verify(tool, arguments, meta)` (the
    cloud's observe-first `CloudToolportVerifier`). Verification runs on a worker thread, because
    a receipt sink may upload over the network and must not stall the server's event loop.
    """

    def __init__(self, verifier: Any) -> None:
        self.verifier = verifier

    async def __call__(self, ctx: Any, call_next: Callable[[Any], Awaitable[Any]]) -> Any:
        if ctx.method != "tools/call" or ctx.request_id is None:
            return await call_next(ctx)
        import anyio

        params = ctx.params if isinstance(ctx.params, Mapping) else {}
        arguments = params.get("arguments")
        meta = params.get("_meta")
        result = await anyio.to_thread.run_sync(
            self.verifier.verify,
            str(params.get("name", "")),
            arguments if isinstance(arguments, Mapping) else None,
            meta if isinstance(meta, Mapping) else None,
        )
        if not result.allowed:
            raise _refusal(result)
        return await call_next(ctx)


def protect(server: Any, verifier: Any) -> Any:
    """Guards an existing server of the SDK's high-level API (`MCPServer`) with
    `OrvexMiddleware(verifier)`, inside the middleware it already has; returns the server."""
    server.middleware.append(OrvexMiddleware(verifier))
    return server


def receipt_dict(receipt: Receipt) -> Dict[str, Any]:
    return asdict(receipt)


__all__ = [
    "APPROVAL_REQUIRED",
    "DENIED",
    "OrvexMiddleware",
    "Receipt",
    "SecureToolportClient",
    "ToolportApprovalRequired",
    "ToolportVerifier",
    "VerificationResult",
    "protect",
    "require_verified",
]
