"""Temporal support of the core library (stand-in): the plugin configuration and a worker plugin
that enforces warrants on activity calls.

A workflow started with the memo "orvex_warrant" (the warrant's bytes, base64) hands that warrant
to every activity it schedules, in the activity header "orvex-warrant". The worker's activity
interceptor checks each call (tool: the activity type; arguments: the activity's one mapping
argument) with `Warrant.check`; at an approval gate it calls `config.approval_handler(request)`
inside the activity (on the activity's thread for synchronous activities, so a handler may
heartbeat and sleep there) and checks again with the signed approvals it returns. Every decision
goes to `config.control_plane.emit_receipt`. A denial raises a non-retryable ApplicationError
typed with the core error's name, unless `dry_run` is set (observe-first: the call runs anyway).

Importing this module raises ImportError when the Temporal SDK is missing.
"""

from __future__ import annotations

import base64
import functools
import inspect
import logging
from dataclasses import dataclass, field
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence

import temporalio.activity
import temporalio.api.common.v1
import temporalio.plugin
import temporalio.worker
import temporalio.workflow
from temporalio.exceptions import ApplicationError

from orvex.exceptions import AuthorizationDenied, ConfigurationError
from orvex.warrant import Warrant

logger = logging.getLogger("orvex.temporal")

WARRANT_MEMO = "orvex_warrant"
WARRANT_HEADER = "orvex-warrant"
_ON_DENIAL = ("raise", "log")


@dataclass
class OrvexPluginConfig:
    signing_key: Optional[Any] = None
    approval_handler: Optional[Callable[[Any], Any]] = None
    control_plane: Optional[Any] = None
    trusted_roots: Optional[Sequence[Any]] = None
    dry_run: bool = False
    activity_fns: Sequence[Callable[..., Any]] = field(default_factory=list)
    on_denial: str = "raise"
    clearance_requirements: Optional[Dict[str, Any]] = None

    def __post_init__(self) -> None:
        if self.on_denial not in _ON_DENIAL:
            raise ConfigurationError(f"on_denial must be one of {_ON_DENIAL}, not {self.on_denial!r}")
        self.activity_fns = list(self.activity_fns or [])


class _Enforcer:
    def __init__(self, config: OrvexPluginConfig) -> None:
        self.config = config

    def check(self, headers: Mapping[str, Any], args: Sequence[Any]) -> None:
        config = self.config
        tool = temporalio.activity.info().activity_type
        arguments = dict(args[0]) if len(args) == 1 and isinstance(args[0], Mapping) else {"args": list(args)}
        warrant_payload = headers.get(WARRANT_HEADER)
        approvals: List[Any] = []
        reason: Optional[str] = "no warrant"
        kind: Optional[str] = "ConfigurationError"
        warrant_id: Optional[str] = None
        request_hash: Optional[str] = None
        allowed = False
        if warrant_payload is not None:
            try:
                warrant = Warrant.from_bytes(warrant_payload.data, trusted_roots=config.trusted_roots)
            except AuthorizationDenied as exc:
                self._finish(tool, None, None, False, str(exc), type(exc).__name__, 0)
                return
            decision = warrant.check(tool, arguments, signing_key=config.signing_key)
            if decision.needs_approval and config.approval_handler is not None:
                got = config.approval_handler(decision.approval_request)
                approvals = list(got) if isinstance(got, (list, tuple)) else [got]
                decision = warrant.check(tool, arguments, signing_key=config.signing_key, approvals=approvals)
            allowed, reason = decision.allowed, decision.denial_reason
            kind = type(decision.error).__name__ if decision.error else None
            warrant_id, request_hash = warrant.id, warrant.request_hash(tool, arguments).hex()
        self._finish(tool, warrant_id, request_hash, allowed, reason, kind, len(approvals))

    def _finish(
        self,
        tool: str,
        warrant_id: Optional[str],
        request_hash: Optional[str],
        allowed: bool,
        reason: Optional[str],
        kind: Optional[str],
        approvals: int,
    ) -> None:
        config = self.config
        if config.control_plane is not None:
            config.control_plane.emit_receipt(
                {
                    "tool": tool,
                    "warrant_id": warrant_id,
                    "request_hash": request_hash,
                    "decision": "allow" if allowed else "deny",
                    "reason": reason,
                    "approvals": approvals,
                    "dry_run": bool(config.dry_run),
                }
            )
        if allowed:
            return
        if config.dry_run:
            logger.warning("orvex: observe-first, %s denied but run anyway: %s", tool, reason)
            return
        if config.on_denial == "log":
            logger.warning("orvex: %s denied: %s", tool, reason)
        raise ApplicationError(str(reason), type=kind or "AuthorizationDenied", non_retryable=True)


class _ActivityInbound(temporalio.worker.ActivityInboundInterceptor):
    def __init__(self, next: temporalio.worker.ActivityInboundInterceptor, enforcer: _Enforcer) -> None:
        super().__init__(next)
        self._enforcer = enforcer

    async def execute_activity(self, input: temporalio.worker.ExecuteActivityInput) -> Any:
        fn, headers, enforcer = input.fn, input.headers, self._enforcer
        if inspect.iscoroutinefunction(fn):
            enforcer.check(headers, input.args)
            return await self.next.execute_activity(input)

        # A synchronous activity runs on a worker thread: check there, in its activity context.
        @functools.wraps(fn)
        def checked(*args: Any) -> Any:
            enforcer.check(headers, args)
            return fn(*args)

        input.fn = checked
        return await self.next.execute_activity(input)


class _WorkflowOutbound(temporalio.worker.WorkflowOutboundInterceptor):
    def start_activity(self, input: temporalio.worker.StartActivityInput) -> Any:
        warrant = temporalio.workflow.memo_value(WARRANT_MEMO, None)
        if warrant:
            payload = temporalio.api.common.v1.Payload(
                metadata={"encoding": b"binary/plain"}, data=base64.b64decode(warrant)
            )
            input.headers = {**input.headers, WARRANT_HEADER: payload}
        return self.next.start_activity(input)


class _WorkflowInbound(temporalio.worker.WorkflowInboundInterceptor):
    def init(self, outbound: temporalio.worker.WorkflowOutboundInterceptor) -> None:
        super().init(_WorkflowOutbound(outbound))


class _Interceptor(temporalio.worker.Interceptor):
    def __init__(self, config: OrvexPluginConfig) -> None:
        self._enforcer = _Enforcer(config)

    def intercept_activity(
        self, next: temporalio.worker.ActivityInboundInterceptor
    ) -> temporalio.worker.ActivityInboundInterceptor:
        return _ActivityInbound(next, self._enforcer)

    def workflow_interceptor_class(
        self, input: temporalio.worker.WorkflowInterceptorClassInput
    ) -> Optional[type]:
        return _WorkflowInbound


class OrvexPlugin(temporalio.plugin.SimplePlugin):
    """Worker plugin: registers `config.activity_fns` and enforces warrants on activity calls."""

    def __init__(self, config: OrvexPluginConfig) -> None:
        self.config = config
        super().__init__(
            "orvex.OrvexPlugin",
            interceptors=[_Interceptor(config)],
            activities=list(config.activity_fns) or None,
        )


def warrant_memo(warrant: Warrant) -> Dict[str, str]:
    """The memo that starts a workflow under `warrant`."""
    return {WARRANT_MEMO: base64.b64encode(warrant.to_bytes()).decode()}
