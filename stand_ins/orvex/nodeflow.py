"""The core library's adapter for the graph agent framework: warrants enforced on tool calls.

`OrvexMiddleware` (the framework's agent middleware: `wrap_tool_call` / `awrap_tool_call`) and
`OrvexToolNode` (its prebuilt tool node) check every tool call against the warrant (given, or
bound with `bound_warrant`) with the holder's signing key (given, or bound with `bound_key`).
At an approval gate they call `approval_handler` (plain or asynchronous) with the
`ApprovalRequest` and check the call again with the signed approvals it returns. A refused call
gets the framework's tool message with status "error" and content "Authorization denied: ..."
(or "Security configuration error: ..." when no warrant or key is at hand), and the tool does not
run. Each decision is kept as a `Receipt` in `receipts`.

Importing this module raises ImportError when the framework is not installed.
"""

from __future__ import annotations

import asyncio
import concurrent.futures
import inspect
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, List, Optional, Tuple

from langchain.agents.middleware import AgentMiddleware
from langchain_core.messages import ToolMessage
from langgraph.prebuilt import ToolNode

from orvex.approval import ApprovalDenied
from orvex.decorators import key_scope, warrant_scope


@dataclass(frozen=True)
class Receipt:
    tool: str
    outcome: str  # "allowed", "approved" or "denied"
    reason: Optional[str] = None
    approvals: Tuple[Any, ...] = ()


def _run_to_end(awaitable: Any) -> Any:
    """The result of an asynchronous approval handler, awaited from synchronous code."""
    try:
        asyncio.get_running_loop()
    except RuntimeError:
        return asyncio.run(awaitable)
    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:  # a loop runs here already
        return pool.submit(asyncio.run, awaitable).result()


class _Guard:
    """The enforcement both classes share."""

    def __init__(
        self, warrant: Any, signing_key: Any, approval_handler: Optional[Callable[..., Any]]
    ) -> None:
        self.warrant = warrant
        self.signing_key = signing_key
        self.approval_handler = approval_handler
        self.receipts: List[Receipt] = []

    def _denial(self, request: Any, tool: str, content: str, reason: str) -> ToolMessage:
        self.receipts.append(Receipt(tool, "denied", reason))
        return ToolMessage(
            content=content, tool_call_id=str(request.tool_call.get("id") or ""), name=tool, status="error"
        )

    def _first_check(self, request: Any) -> Tuple[str, Any, Any, Any]:
        call = request.tool_call
        tool, arguments = call["name"], call.get("args") or {}
        warrant = self.warrant if self.warrant is not None else warrant_scope()
        key = self.signing_key if self.signing_key is not None else key_scope()
        decision = warrant.check(tool, arguments, signing_key=key) if warrant is not None else None
        return tool, arguments, warrant, decision

    def _after_approval(self, request: Any, tool: str, arguments: Any, warrant: Any, approvals: Any) -> Any:
        approvals = list(approvals) if isinstance(approvals, (list, tuple)) else [approvals]
        key = self.signing_key if self.signing_key is not None else key_scope()
        decision = warrant.check(tool, arguments, signing_key=key, approvals=approvals)
        if not decision.allowed:
            reason = f"approvals do not satisfy the gate for {tool!r}"
            return self._denial(request, tool, f"Authorization denied: {reason}", reason)
        self.receipts.append(Receipt(tool, "approved", approvals=tuple(approvals)))
        return None

    def _refusal(self, request: Any, tool: str, warrant: Any, decision: Any) -> Optional[ToolMessage]:
        """The answer for a call that cannot go ahead without approval, or None when it may."""
        if warrant is None:
            reason = "no warrant bound for the tool call"
            return self._denial(request, tool, f"Security configuration error: {reason}", reason)
        if decision.allowed:
            self.receipts.append(Receipt(tool, "allowed"))
            return None
        if decision.needs_approval and self.approval_handler is not None:
            return None  # the caller asks the handler
        return self._denial(
            request, tool, f"Authorization denied: {decision.denial_reason}", decision.denial_reason
        )

    def check(self, request: Any) -> Optional[ToolMessage]:
        tool, arguments, warrant, decision = self._first_check(request)
        refusal = self._refusal(request, tool, warrant, decision)
        if refusal is not None or decision is None or decision.allowed:
            return refusal
        try:
            approvals = self.approval_handler(decision.approval_request)  # type: ignore[misc]
            if inspect.isawaitable(approvals):
                approvals = _run_to_end(approvals)
        except ApprovalDenied as exc:
            return self._denial(request, tool, f"Authorization denied: {exc}", str(exc))
        return self._after_approval(request, tool, arguments, warrant, approvals)

    async def acheck(self, request: Any) -> Optional[ToolMessage]:
        tool, arguments, warrant, decision = self._first_check(request)
        refusal = self._refusal(request, tool, warrant, decision)
        if refusal is not None or decision is None or decision.allowed:
            return refusal
        try:
            approvals = self.approval_handler(decision.approval_request)  # type: ignore[misc]
            if inspect.isawaitable(approvals):
                approvals = await approvals
        except ApprovalDenied as exc:
            return self._denial(request, tool, f"Authorization denied: {exc}", str(exc))
        return self._after_approval(request, tool, arguments, warrant, approvals)


class OrvexMiddleware(AgentMiddleware):  # type: ignore[misc]
    """Agent middleware enforcing the warrant on every tool call."""

    def __init__(
        self,
        warrant: Any = None,
        signing_key: Any = None,
        *,
        approval_handler: Optional[Callable[..., Any]] = None,
    ) -> None:
        super().__init__()
        self._guard = _Guard(warrant, signing_key, approval_handler)

    @property
    def approval_handler(self) -> Optional[Callable[..., Any]]:
        return self._guard.approval_handler

    @property
    def receipts(self) -> List[Receipt]:
        return self._guard.receipts

    def wrap_tool_call(self, request: Any, handler: Callable[[Any], Any]) -> Any:
        refusal = self._guard.check(request)
        return refusal if refusal is not None else handler(request)

    async def awrap_tool_call(self, request: Any, handler: Callable[[Any], Awaitable[Any]]) -> Any:
        refusal = await self._guard.acheck(request)
        return refusal if refusal is not None else await handler(request)


class OrvexToolNode(ToolNode):  # type: ignore[misc]
    """The framework's tool node enforcing the warrant on every tool it runs. With `_dry_run` set
    on the instance (observe-first), a refused call is recorded and the tool runs anyway."""

    def __init__(
        self,
        tools: Any,
        *,
        warrant: Any = None,
        signing_key: Any = None,
        approval_handler: Optional[Callable[..., Any]] = None,
        **kwargs: Any,
    ) -> None:
        self._guard = _Guard(warrant, signing_key, approval_handler)
        super().__init__(tools, wrap_tool_call=self._enforce, awrap_tool_call=self._aenforce, **kwargs)

    @property
    def approval_handler(self) -> Optional[Callable[..., Any]]:
        return self._guard.approval_handler

    @property
    def receipts(self) -> List[Receipt]:
        return self._guard.receipts

    def _enforce(self, request: Any, handler: Callable[[Any], Any]) -> Any:
        refusal = self._guard.check(request)
        if refusal is None or getattr(self, "_dry_run", False):
            return handler(request)
        return refusal

    async def _aenforce(self, request: Any, handler: Callable[[Any], Awaitable[Any]]) -> Any:
        refusal = await self._guard.acheck(request)
        if refusal is None or getattr(self, "_dry_run", False):
            return await handler(request)
        return refusal
