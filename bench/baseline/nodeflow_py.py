"""Plain-Python graph approval handler and drop-in classes (baseline for the native
`orvex_cloud.nodeflow`), with the same behaviour: NaN timeouts refused, awaitables awaited, a tool
that already ran never run twice, the auto-wired handler on ORVEX_CONTROL_PLANE_URL."""

import asyncio
import inspect
import logging
import math
import os

from orvex_cloud.client import DEFAULT_BASE_URL, DEFAULT_DASHBOARD_URL, AsyncOrvexCloudClient  # noqa: F401
from orvex_cloud.enforcement import observe_first_from_env
from orvex_cloud.exceptions import ApprovalDeniedError, ApprovalExpiredError, ApprovalTimeoutError

from .petition_py import build_approval_request_payload

logger = logging.getLogger("orvex_cloud.nodeflow")

_INSTALL_HINT = "orvex_cloud.nodeflow requires orvex[nodeflow]. Install with: pip install 'orvex[nodeflow]'"


def nodeflow_cloud_approval(
    api_key, *, signing_key=None, base_url=DEFAULT_BASE_URL, dashboard_url="", poll_interval=3.0, timeout=None
):
    from orvex_cloud.approval import _extract_signed_approvals

    if timeout is not None:
        if isinstance(timeout, (str, bytes)):
            raise TypeError(f"must be real number, not {type(timeout).__name__}")
        _timeout = float(timeout)
        if math.isnan(_timeout):
            raise ValueError("timeout must not be NaN")
    else:
        _timeout = float(os.environ.get("ORVEX_APPROVAL_TIMEOUT", "") or "900")
        if math.isnan(_timeout):
            raise ValueError("ORVEX_APPROVAL_TIMEOUT must not be NaN")
    if isinstance(poll_interval, float) and math.isnan(poll_interval):
        raise ValueError("poll_interval must not be NaN")
    _dashboard_url = (
        dashboard_url or os.environ.get("ORVEX_DASHBOARD_URL", "") or DEFAULT_DASHBOARD_URL
    ).rstrip("/")
    timeout_message = (
        f"timed out after {_timeout!r}s waiting for cloud approval. "
        "Increase via nodeflow_cloud_approval(timeout=...) or ORVEX_APPROVAL_TIMEOUT env var."
    )

    async def _handle(request):
        from orvex.approval import ApprovalDenied

        idempotency_key = _get_idempotency_key(request)
        payload = build_approval_request_payload(
            request, signing_key=signing_key, idempotency_key=idempotency_key
        )
        client = AsyncOrvexCloudClient(api_key, base_url=base_url)
        try:
            ar = await client.create_request(**dict(payload.to_create_request_kwargs()))
            request_id = ar["id"]
            approval_url = f"{_dashboard_url}/approvals?request={request_id}"
            logger.info("approval gate for '%s' - request %s - %s", request.tool, request_id, approval_url)
            from orvex_cloud.client import apoll_within  # each poll bounded by the time left, as natively

            loop = asyncio.get_running_loop()
            deadline = loop.time() + _timeout
            while True:
                data = await apoll_within(deadline - loop.time(), client.get_request, request_id)
                status = str(data.get("status", "")).lower()
                if status == "approved":
                    logger.info("approval granted for '%s' (request %s)", request.tool, request_id)
                    return _extract_signed_approvals(data)
                if status in ("denied", "rejected"):
                    raise ApprovalDenied(request, reason=data.get("denied_reason") or status)
                if status == "expired":
                    raise ApprovalDenied(request, reason="approval request expired")
                remaining = deadline - loop.time()
                if remaining <= 0:
                    raise ApprovalDenied(request, reason=timeout_message)
                await asyncio.sleep(min(poll_interval, remaining))
        except (ApprovalDeniedError, ApprovalExpiredError) as exc:
            raise ApprovalDenied(request, reason=str(exc)) from exc
        except ApprovalTimeoutError:
            raise ApprovalDenied(request, reason=timeout_message)  # noqa: B904
        finally:
            await client.close()

    return _handle


def _get_idempotency_key(request):
    rid = getattr(request, "request_id", None)
    if rid is None:
        return None
    if isinstance(rid, (bytes, bytearray)):
        return rid.hex()
    return str(rid)


def _auto_approval_handler(**overrides):
    api_key = overrides.get("api_key") or os.environ.get("ORVEX_API_KEY", "")
    if not api_key:
        return None
    rest = {k: v for k, v in overrides.items() if k != "api_key"}
    if "base_url" not in overrides and os.environ.get("ORVEX_CONTROL_PLANE_URL", ""):
        rest["base_url"] = os.environ["ORVEX_CONTROL_PLANE_URL"]
    return nodeflow_cloud_approval(api_key=api_key, **rest)


def _is_denial_tool_message(result):
    status = getattr(result, "status", None)
    content = str(getattr(result, "content", "") or "")
    if status != "error":
        return False
    return (
        "Authorization denied" in content
        or "Security configuration error" in content
        or "Configuration error:" in content
    )


def _observe_or_result(result, request, handler, dry_run):
    if not dry_run or not _is_denial_tool_message(result):
        return result
    tool = getattr(request, "tool_call", None) or {}
    name = tool.get("name", "unknown") if isinstance(tool, dict) else "unknown"
    logger.info("orvex_cloud.nodeflow: observe-first allowing '%s' after denial", name)
    return handler(request)


async def _observe_or_result_async(result, request, handler, dry_run):
    if not dry_run or not _is_denial_tool_message(result):
        return result
    tool = getattr(request, "tool_call", None) or {}
    name = tool.get("name", "unknown") if isinstance(tool, dict) else "unknown"
    logger.info("orvex_cloud.nodeflow: observe-first allowing '%s' after denial", name)
    maybe = handler(request)
    return await maybe if inspect.isawaitable(maybe) else maybe


class _Tracked:
    """The handler given to the base: remembers that the tool ran."""

    __slots__ = ("handler", "ran")

    def __init__(self, handler):
        self.handler, self.ran = handler, False

    def __call__(self, request):
        self.ran = True
        return self.handler(request)


def _prepare(self, kwargs, may_wire):
    if may_wire and kwargs.get("approval_handler") is None:
        handler = _auto_approval_handler()
        if handler is not None:
            kwargs["approval_handler"] = handler
    dry_run = kwargs.pop("dry_run", None)
    if dry_run is None:
        dry_run = observe_first_from_env()
    self._dry_run = bool(dry_run)
    if self._dry_run:
        logger.info(
            "orvex_cloud.nodeflow: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"
        )


def _make_cloud_middleware_class():
    try:
        from orvex.nodeflow import OrvexMiddleware as _CoreMiddleware
    except ImportError as _import_error:
        error = _import_error

        class _MissingOrvexMiddleware:
            def __init__(self, *_a, **_kw):
                raise ImportError(_INSTALL_HINT) from error

        _MissingOrvexMiddleware.__name__ = _MissingOrvexMiddleware.__qualname__ = "OrvexMiddleware"
        return _MissingOrvexMiddleware

    class _CloudOrvexMiddleware(_CoreMiddleware):
        def __init__(self, *args, **kwargs):
            _prepare(self, kwargs, not args)
            super().__init__(*args, **kwargs)

        def wrap_tool_call(self, request, handler):
            tracked = _Tracked(handler)
            result = super().wrap_tool_call(request, tracked)
            if tracked.ran:
                return result
            return _observe_or_result(result, request, handler, self._dry_run)

        async def awrap_tool_call(self, request, handler):
            tracked = _Tracked(handler)
            result = await super().awrap_tool_call(request, tracked)
            if tracked.ran:
                return result
            return await _observe_or_result_async(result, request, handler, self._dry_run)

    _CloudOrvexMiddleware.__name__ = _CloudOrvexMiddleware.__qualname__ = "OrvexMiddleware"
    return _CloudOrvexMiddleware
