"""Error types raised by the Orvex Cloud API client and the approval integrations.

Every error of the Cloud API client is an :class:`OrvexCloudError`; the subclasses say what kind
of failure it was so callers can branch with ``except`` clauses instead of comparing status codes.
The protocol client's approval errors (``ToolportApproval*``) stay the built-in ``RuntimeError``
and ``TimeoutError`` its callers catch, and carry ``tool``, ``request_id`` and ``reason``. All
errors survive pickling (they cross process boundaries in worker pools).
"""

from __future__ import annotations

from typing import Any, Optional, Tuple

__all__ = [
    "OrvexCloudError",
    "AuthenticationError",
    "NotFoundError",
    "ConflictError",
    "RateLimitError",
    "ServerError",
    "TransportError",
    "ResponseTooLargeError",
    "ApprovalDeniedError",
    "ApprovalExpiredError",
    "ApprovalTimeoutError",
    "ToolportApprovalError",
    "ToolportApprovalDenied",
    "ToolportApprovalTimeout",
]


class OrvexCloudError(Exception):
    """Base error of Orvex Cloud; ``str()`` is the message, details sit in attributes."""

    message: str
    status_code: Optional[int]
    code: Optional[str]
    remediation: str
    body: Any

    def __init__(
        self,
        message: str,
        *,
        status_code: Optional[int] = None,
        code: Optional[str] = None,
        remediation: Optional[str] = "",
        body: Any = None,
    ) -> None:
        super().__init__(message)
        self.message = message
        self.status_code = status_code
        self.code = code
        self.remediation = remediation or ""
        self.body = body

    def __str__(self) -> str:
        return str(self.message)

    def __reduce__(self) -> Tuple[Any, ...]:
        # Keyword-only fields are restored from the instance dict, so subclasses that keep the
        # (message, **kwargs) constructor pickle without further work.
        return (type(self), (self.message,), dict(self.__dict__))


class AuthenticationError(OrvexCloudError):
    """Orvex Cloud rejected the credentials (HTTP 401 or 403)."""


class NotFoundError(OrvexCloudError):
    """The requested Orvex Cloud resource does not exist (HTTP 404)."""


class ConflictError(OrvexCloudError):
    """The request conflicts with the resource's current state (HTTP 409)."""


class RateLimitError(OrvexCloudError):
    """Orvex Cloud is throttling this client (HTTP 429); ``retry_after`` is in seconds or None."""

    retry_after: Optional[float]

    def __init__(self, message: str, *, retry_after: Optional[float] = None, **kwargs: Any) -> None:
        super().__init__(message, **kwargs)
        self.retry_after = retry_after


class ServerError(OrvexCloudError):
    """Orvex Cloud failed to serve the request (HTTP 5xx)."""


class TransportError(OrvexCloudError):
    """No HTTP answer arrived: connection refused or reset, timeout, or protocol failure."""


class ResponseTooLargeError(OrvexCloudError):
    """The answer's body exceeded the client's limit and was not read (code "response_too_large").

    ``limit`` is the limit in bytes; ``size`` the size the server declared in Content-Length, or
    None when the body ran past the limit while being read.
    """

    limit: Optional[int]
    size: Optional[int]

    def __init__(
        self, message: str, *, limit: Optional[int] = None, size: Optional[int] = None, **kwargs: Any
    ) -> None:
        super().__init__(message, **kwargs)
        self.limit = limit
        self.size = size


class ApprovalDeniedError(OrvexCloudError):
    """A reviewer denied the approval request."""


class ApprovalExpiredError(OrvexCloudError):
    """The approval request expired before a reviewer decided."""


class ApprovalTimeoutError(OrvexCloudError):
    """The approval request was still pending when the caller stopped waiting."""

    request_id: str
    timeout: float

    def __init__(self, request_id: str, timeout: float) -> None:
        super().__init__(
            f"approval request {request_id} still pending after {timeout}s",
            code="approval_timeout",
            remediation="Ask a reviewer to decide in the Orvex Cloud dashboard, or wait longer.",
        )
        self.request_id = request_id
        self.timeout = timeout

    def __reduce__(self) -> Tuple[Any, ...]:
        return (type(self), (self.request_id, self.timeout), dict(self.__dict__))


class _ToolportApprovalDetails:
    """The details every approval error of the protocol client carries."""

    tool: Optional[str]
    request_id: Optional[str]
    reason: Optional[str]

    def _details(self, tool: Any, request_id: Any, reason: Any) -> None:
        self.tool = None if tool is None else str(tool)
        self.request_id = None if request_id is None else str(request_id)
        self.reason = None if reason is None else str(reason)


class ToolportApprovalError(_ToolportApprovalDetails, RuntimeError):
    """No approval for a protocol tool call: the request could not be made or found, or it was refused."""

    def __init__(self, message: str, *, tool: Any = None, request_id: Any = None, reason: Any = None) -> None:
        super().__init__(message)
        self._details(tool, request_id, reason)


class ToolportApprovalDenied(ToolportApprovalError):
    """A reviewer denied (or rejected) the protocol tool call; ``reason`` is their text."""


class ToolportApprovalTimeout(_ToolportApprovalDetails, TimeoutError):
    """The approval request of a protocol tool call expired, or no decision came in time."""

    def __init__(self, message: str, *, tool: Any = None, request_id: Any = None, reason: Any = None) -> None:
        super().__init__(message)
        self._details(tool, request_id, reason)
