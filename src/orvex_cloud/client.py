"""HTTP clients for the Orvex Cloud API.

:class:`OrvexCloudClient` (blocking, over ``httpx.Client``) and :class:`AsyncOrvexCloudClient`
(awaited, over ``httpx.AsyncClient``) offer the same operations. Both build requests and read
responses through the module-level helpers below, so only the I/O call differs between them.

The clients never retry (their transport sends an idempotent request once more only when a kept
connection turned out closed before any answer): every failure is raised at once as an
:class:`~orvex_cloud.exceptions.OrvexCloudError` subclass and the caller decides what to do.

Both read every answer through the same bounded decoder: at most :data:`MAX_RESPONSE_BYTES`
before and after content decoding, decompressed step by step, and only the encodings the
client offered (gzip, deflate). A total deadline for the requests made in a context is set
with :func:`poll_within` / :func:`apoll_within`, which the approval handlers use for each poll.
"""

from __future__ import annotations

import contextvars
import email.utils
import json as _json
import logging
import math
import os
import re
import ssl
import threading
import time
import zlib
from collections.abc import Iterable, Mapping
from typing import (
    TYPE_CHECKING,
    Any,
    Awaitable,
    Callable,
    Dict,
    Iterator,
    List,
    NamedTuple,
    Optional,
    Tuple,
    Type,
    TypeVar,
    Union,
)
from urllib.parse import quote

import httpx

from orvex_cloud import __version__
from orvex_cloud._deadline import deadline as _deadline
from orvex_cloud.exceptions import (
    ApprovalDeniedError,
    ApprovalExpiredError,
    AuthenticationError,
    ConflictError,
    NotFoundError,
    OrvexCloudError,
    RateLimitError,
    ResponseTooLargeError,
    ServerError,
    TransportError,
)

if TYPE_CHECKING:
    from orvex_cloud._transport import AsyncHTTP11Transport, HTTP11Transport

__all__ = [
    "DEFAULT_BASE_URL",
    "DEFAULT_DASHBOARD_URL",
    "DEFAULT_TIMEOUT",
    "MAX_RESPONSE_BYTES",
    "OrvexCloudClient",
    "AsyncOrvexCloudClient",
]

logger = logging.getLogger("orvex_cloud.client")

DEFAULT_BASE_URL = "https://api.orvex.cloud"
"""Cloud API origin used when no ``base_url`` is given."""

DEFAULT_DASHBOARD_URL = "https://app.orvex.cloud"
"""Dashboard origin that approval links point reviewers at."""

DEFAULT_TIMEOUT = 30.0
"""Seconds a request may take (connect, read, write and pool each) before it fails."""

MAX_RESPONSE_BYTES = 4 * 1024 * 1024
"""Largest response body (after content decoding) a client reads; a larger one raises
:class:`~orvex_cloud.exceptions.ResponseTooLargeError` without being read whole."""

_PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy")
_API_ROOT = "/v1/"
_USER_AGENT = f"orvex-cloud-python/{__version__}"
# What both clients offer and decode; an answer in any other encoding is refused.
_ACCEPT_ENCODING = "gzip, deflate"
_DECODERS = {"gzip": zlib.MAX_WBITS | 16, "x-gzip": zlib.MAX_WBITS | 16, "deflate": zlib.MAX_WBITS}
_MAX_ENCODINGS = 3
_DECODE_STEP = 64 * 1024

_AUTH_REMEDIATION = (
    "Check that ORVEX_API_KEY holds a valid, unrevoked Orvex Cloud API key for this tenant."
)
_RATE_LIMIT_REMEDIATION = "Retry later; Orvex Cloud is limiting the request rate of this API key."
_SERVER_REMEDIATION = "Retry later; if the error persists, contact Orvex Cloud support."
_IDENTIFIER = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
_SNIPPET_LIMIT = 200
# What an error keeps of a response body (its ``body`` attribute) and of server-sent texts.
_ERROR_BODY_LIMIT = 4096
_ERROR_TEXT_LIMIT = 1000

_T = TypeVar("_T")
Timeout = Union[float, int, httpx.Timeout, None]
Verify = Union[bool, str, "os.PathLike[str]", ssl.SSLContext]
QueryValue = Union[str, int, float, bool, bytes, None]


def _redact_urls(text: str) -> str:
    """``text`` with the password of every URL in it masked: ``https://user:<redacted>@host``.

    Applied wherever a base URL or endpoint reaches a message, a log line or a repr; the pattern
    lives with the other redaction rules.
    """
    from orvex_cloud.redaction import _redact_urls as redact_urls

    return redact_urls(text)


def _without_userinfo(url: str) -> str:
    if "@" not in url:
        return url
    return str(httpx.URL(url).copy_with(username=None, password=None)).rstrip("/")


class _RedactURLFilter(logging.Filter):
    """Masks URL passwords in httpx's own request log lines ("HTTP Request: GET <url> ...")."""

    def filter(self, record: logging.LogRecord) -> bool:
        if isinstance(record.args, tuple) and any("@" in str(arg) for arg in record.args):
            record.args = tuple(
                _redact_urls(str(arg)) if "@" in str(arg) else arg for arg in record.args
            )
        elif "@" in str(record.msg):
            record.msg = _redact_urls(str(record.msg))
        return True


logging.getLogger("httpx").addFilter(_RedactURLFilter())


# --------------------------------------------------------------------------- TLS

# Loading a CA bundle costs tens of milliseconds and most of a megabyte per context, and a
# context only reads its settings, so clients with the same verification share one.
_ssl_lock = threading.Lock()
_ssl_contexts: Dict[Tuple[Any, ...], Tuple[Any, ssl.SSLContext]] = {}


def _build_ssl_context(verify: Union[bool, str]) -> ssl.SSLContext:
    if verify is True or verify is False:
        return httpx.create_ssl_context(verify=verify)
    if os.path.isdir(verify):
        return ssl.create_default_context(capath=verify)
    return ssl.create_default_context(cafile=verify)


def _ssl_context(verify: Verify) -> ssl.SSLContext:
    """The process-wide TLS context for a ``verify`` setting (a context passed in is used as is).

    ``True`` verifies against httpx's default CA bundle (or ``SSL_CERT_FILE``/``SSL_CERT_DIR``),
    ``False`` turns verification off, a path names a CA bundle file or a CA directory. A CA file
    changed on disk (other size or modification time) is read again by the next client.
    """
    if isinstance(verify, ssl.SSLContext):
        return verify
    stamp: Any
    if isinstance(verify, bool):
        # The environment is read when a default context is built, so it is part of the key.
        key: Tuple[Any, ...] = (verify,)
        stamp = (os.environ.get("SSL_CERT_FILE"), os.environ.get("SSL_CERT_DIR")) if verify else None
        source: Union[bool, str] = verify
    elif isinstance(verify, (str, os.PathLike)):
        source = os.path.abspath(os.fspath(verify))
        try:
            info = os.stat(source)
        except OSError as exc:
            raise ValueError(f"verify names no readable CA file or directory: {source!r} ({exc})") from exc
        key, stamp = ("ca", source), (info.st_size, info.st_mtime_ns)
    else:
        raise TypeError(
            f"verify must be a bool, a CA path or an ssl.SSLContext, not {type(verify).__name__}"
        )
    with _ssl_lock:
        # Built under the lock: clients created at once wait for one load instead of each doing it.
        cached = _ssl_contexts.get(key)
        if cached is not None and cached[0] == stamp:
            return cached[1]
        try:
            context = _build_ssl_context(source)
        except (OSError, ssl.SSLError) as exc:
            raise ValueError(f"cannot load the CA certificates at {source!r}: {exc}") from exc
        # One entry per setting: a reloaded CA file replaces its old context.
        _ssl_contexts[key] = (stamp, context)
        return context


# --------------------------------------------------------------------------- request building


def _resolve_base_url(base_url: Optional[str]) -> str:
    """Return the API origin without trailing "/"; None or blank text means the default."""
    if base_url is None:
        return DEFAULT_BASE_URL
    if not isinstance(base_url, str):
        raise TypeError(f"base_url must be a str or None, not {type(base_url).__name__}")
    text = base_url.strip().rstrip("/")
    if not text:
        return DEFAULT_BASE_URL
    shown = _redact_urls(text)
    try:
        url = httpx.URL(text)
    except httpx.InvalidURL as exc:
        # Not chained: the parser's error may quote the URL, password included.
        raise ValueError(f"base_url {shown!r} is not a valid URL: {_redact_urls(str(exc))}") from None
    if url.scheme not in ("http", "https") or not url.host:
        raise ValueError(
            f"base_url {shown!r} must be an http:// or https:// URL such as {DEFAULT_BASE_URL!r}"
        )
    if url.query or url.fragment:
        raise ValueError(f"base_url {shown!r} must not carry a query or fragment")
    return text


def _check_api_key(api_key: Any) -> str:
    if not isinstance(api_key, str):
        raise TypeError(f"api_key must be a str, not {type(api_key).__name__}")
    if not api_key.strip():
        raise ValueError("api_key is empty; set ORVEX_API_KEY or pass the Orvex Cloud API key")
    if any(ch.isspace() or not ch.isprintable() for ch in api_key):
        # A pasted key often drags a newline along; fail here rather than as an HTTP error.
        raise ValueError("api_key contains white space or control characters; check ORVEX_API_KEY")
    if not api_key.isascii():
        # Headers are ASCII: the encoder's own error would quote the key.
        raise ValueError("api_key contains non-ASCII characters; check ORVEX_API_KEY")
    return api_key


def _build_timeout(timeout: Timeout) -> httpx.Timeout:
    if isinstance(timeout, httpx.Timeout):
        return timeout
    if timeout is None:
        return httpx.Timeout(None)
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)):
        raise TypeError(f"timeout must be a number of seconds or None, not {type(timeout).__name__}")
    if not timeout > 0 or math.isinf(timeout):
        raise ValueError(f"timeout must be a positive, finite number of seconds, not {timeout!r}")
    return httpx.Timeout(float(timeout))


def _format_key_path(path: Tuple[Union[str, int], ...]) -> str:
    out = ""
    for part in path:
        if isinstance(part, int):
            out += f"[{part}]"
        elif _IDENTIFIER.match(part):
            out += f".{part}" if out else part
        else:
            out += f"[{part!r}]"
    return out or "<body>"


def _encode_value(value: Any, path: Tuple[Union[str, int], ...], active: Tuple[int, ...]) -> Any:
    """Turn ``value`` into data ``json`` can carry: bytes become hex, tuples and sets lists."""
    if value is None or isinstance(value, (str, bool, int)):
        return value
    if isinstance(value, float):
        if math.isnan(value) or math.isinf(value):
            raise OrvexCloudError(
                f"cannot send {value!r} at {_format_key_path(path)}: JSON has no NaN or Infinity",
                code="invalid_request",
            )
        return value
    if isinstance(value, (bytes, bytearray, memoryview)):
        return bytes(value).hex()
    if isinstance(value, (Mapping, list, tuple, set, frozenset)):
        if id(value) in active:
            raise OrvexCloudError(
                f"cannot send a circular reference at {_format_key_path(path)}",
                code="invalid_request",
            )
        active = active + (id(value),)
        if isinstance(value, Mapping):
            encoded: Dict[str, Any] = {}
            for key, item in value.items():
                if not isinstance(key, str):
                    raise OrvexCloudError(
                        f"cannot send key {key!r} of type {type(key).__name__} at "
                        f"{_format_key_path(path)}: JSON object keys must be str",
                        code="invalid_request",
                    )
                encoded[key] = _encode_value(item, path + (key,), active)
            return encoded
        items = [_encode_value(item, path + (i,), active) for i, item in enumerate(value)]
        if isinstance(value, (set, frozenset)):
            # Sets have no order; sorting keeps identical bodies byte-identical.
            try:
                items.sort()
            except TypeError:
                pass
        return items
    raise OrvexCloudError(
        f"cannot send a value of type {type(value).__name__} at {_format_key_path(path)} as JSON",
        code="invalid_request",
    )


def _encode_body(body: Any) -> bytes:
    """Serialise a request body to compact UTF-8 JSON, with bytes values as lower-case hex."""
    encoded = _encode_value(body, (), ())
    return _json.dumps(encoded, ensure_ascii=False, separators=(",", ":"), allow_nan=False).encode(
        "utf-8"
    )


def _encode_params(params: Optional[Mapping[str, Any]]) -> Optional[Dict[str, Any]]:
    """Drop None values from a query; bytes become hex like in bodies."""
    if params is None:
        return None
    if not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping, not {type(params).__name__}")
    query: Dict[str, Any] = {}
    for key, value in params.items():
        if value is None:
            continue
        if isinstance(value, (bytes, bytearray, memoryview)):
            value = bytes(value).hex()
        elif isinstance(value, bool):
            value = "true" if value else "false"
        elif not isinstance(value, (str, int, float)):
            raise OrvexCloudError(
                f"cannot send query parameter {key!r} of type {type(value).__name__}",
                code="invalid_request",
            )
        query[key] = value
    return query


def _relative_path(path: str) -> str:
    if not isinstance(path, str):
        raise TypeError(f"path must be a str, not {type(path).__name__}")
    rel = path.lstrip("/")
    # An absolute URL here would carry the bearer token to another host.
    if "://" in rel or path.startswith("//") or not rel:
        raise ValueError(f"path must be relative to the API root {_API_ROOT!r}, not {path!r}")
    return rel


def _segment(name: str, value: Any) -> str:
    """Quote one path segment so an id cannot step outside its collection."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str, not {type(value).__name__}")
    if not value:
        raise ValueError(f"{name} must not be empty")
    return quote(value, safe="")


def _check_limit(limit: Optional[int]) -> Optional[int]:
    if limit is None:
        return None
    if isinstance(limit, bool) or not isinstance(limit, int):
        raise TypeError(f"limit must be an int or None, not {type(limit).__name__}")
    if limit < 1:
        raise ValueError(f"limit must be at least 1, not {limit}")
    return limit


class _Prepared(NamedTuple):
    method: str
    path: str
    content: Optional[bytes]
    params: Optional[Dict[str, Any]]
    headers: Optional[Dict[str, str]]


def _prepare(
    method: str, path: str, json: Any = None, params: Optional[Mapping[str, Any]] = None
) -> _Prepared:
    if not isinstance(method, str) or not method.strip():
        raise ValueError(f"method must be an HTTP method name, not {method!r}")
    content = None if json is None else _encode_body(json)
    headers = None if content is None else {"Content-Type": "application/json"}
    return _Prepared(method.strip().upper(), _relative_path(path), content, _encode_params(params), headers)


def _httpx_request(
    http: Union[httpx.Client, httpx.AsyncClient], prepared: _Prepared, timeout: Optional[httpx.Timeout]
) -> httpx.Request:
    return http.build_request(
        prepared.method,
        prepared.path,
        content=prepared.content,
        params=prepared.params,
        headers=prepared.headers,
        extensions=None if timeout is None else {"timeout": timeout.as_dict()},
    )


class _Call(NamedTuple):
    """One API operation: what to send, independent of how it is sent."""

    method: str
    path: str
    json: Any = None
    params: Optional[Mapping[str, Any]] = None


def _create_request_call(body: Mapping[str, Any]) -> _Call:
    return _Call("POST", "approvals/requests", json=dict(body))


def _get_request_call(request_id: str) -> _Call:
    return _Call("GET", f"approvals/requests/{_segment('request_id', request_id)}")


def _list_requests_call(
    warrant_id: Optional[str],
    tool: Optional[str],
    request_hash: Union[str, bytes, None],
    status: Optional[str],
    limit: Optional[int],
) -> _Call:
    params = {
        "warrant_id": warrant_id,
        "tool": tool,
        "request_hash": request_hash,
        "status": status,
        "limit": _check_limit(limit),
    }
    return _Call("GET", "approvals/requests", params=params)


def _list_policies_call(limit: Optional[int]) -> _Call:
    return _Call("GET", "policies", params={"limit": _check_limit(limit)})


def _upload_receipts_call(receipts: Iterable[Any]) -> _Call:
    if isinstance(receipts, (str, bytes, bytearray, memoryview, Mapping)) or not isinstance(
        receipts, Iterable
    ):
        raise TypeError(
            f"receipts must be a list of receipts, not {type(receipts).__name__}; "
            "wrap a single receipt in a list"
        )
    return _Call("POST", "receipts", json={"receipts": list(receipts)})


def _approve_call(request_id: str, approver: Any) -> _Call:
    body: Dict[str, Any] = {}
    if approver is not None:
        if hasattr(approver, "to_bytes") and not isinstance(approver, (bytes, bytearray, memoryview)):
            approver = approver.to_bytes()  # a public key object
        body["approver"] = approver
    return _Call("POST", f"approvals/requests/{_segment('request_id', request_id)}/approve", json=body)


def _deny_call(request_id: str, reason: Optional[str]) -> _Call:
    body: Dict[str, Any] = {} if reason is None else {"reason": reason}
    return _Call("POST", f"approvals/requests/{_segment('request_id', request_id)}/deny", json=body)


_HEALTH = _Call("GET", "health")
_TENANT = _Call("GET", "tenant")


# --------------------------------------------------------------------------- response handling


def _clip(text: str, limit: int) -> str:
    return text if len(text) <= limit else text[: limit - 3] + "..."


def _snippet(text: str) -> str:
    # Clip before splitting: the text may be megabytes long.
    return _clip(" ".join(_clip(text, 4 * _SNIPPET_LIMIT).split()), _SNIPPET_LIMIT)


def _kept_body(resp: httpx.Response, decoded: Any) -> Any:
    """What an error keeps of a body: the decoded body when small, else the start of its text."""
    if len(resp.content) <= _ERROR_BODY_LIMIT:
        return decoded
    return _clip(resp.text[:_ERROR_BODY_LIMIT], _ERROR_BODY_LIMIT)


def _request_label(resp: httpx.Response) -> str:
    try:
        request = resp.request
    except RuntimeError:  # a response built by hand has no request
        return ""
    return f"{request.method} {request.url.path}"


def _decode_error_body(resp: httpx.Response) -> Any:
    try:
        return resp.json()
    except ValueError:
        return resp.text


def _error_fields(body: Any) -> Tuple[Optional[str], str, str]:
    """Pull (code, message, remediation) out of an error body, tolerating foreign shapes."""
    code: Optional[str] = None
    message = ""
    remediation = ""
    if isinstance(body, Mapping):
        error = body.get("error")
        if isinstance(error, Mapping):
            raw_code, raw_message = error.get("code"), error.get("message")
            raw_remediation = error.get("remediation")
            code = raw_code if isinstance(raw_code, str) else None
            message = raw_message if isinstance(raw_message, str) else ""
            remediation = raw_remediation if isinstance(raw_remediation, str) else ""
        elif isinstance(error, str):
            message = error
        if not message:
            for key in ("message", "detail"):
                if isinstance(body.get(key), str):
                    message = body[key]
                    break
        if code is None and isinstance(body.get("code"), str):
            code = body["code"]
    elif isinstance(body, str):
        message = _snippet(body)
    return code, _clip(message.strip(), _ERROR_TEXT_LIMIT), _clip(remediation.strip(), _ERROR_TEXT_LIMIT)


def _retry_after(resp: httpx.Response) -> Optional[float]:
    value = resp.headers.get("Retry-After")
    if not value:
        return None
    value = value.strip()
    try:
        seconds = float(value)
    except ValueError:
        try:
            when = email.utils.parsedate_to_datetime(value)
        except (TypeError, ValueError):
            return None
        seconds = when.timestamp() - time.time()
    if math.isnan(seconds):
        return None
    return max(0.0, seconds)


def _with_hint(remediation: str, hint: str) -> str:
    if not remediation:
        return hint
    if hint in remediation:
        return remediation
    return f"{remediation} {hint}"


def _error_for_status(resp: httpx.Response) -> OrvexCloudError:
    status = resp.status_code
    decoded = _decode_error_body(resp)
    code, detail, remediation = _error_fields(decoded)
    body = _kept_body(resp, decoded)
    label = _request_label(resp)
    suffix = f" ({label})" if label else ""

    # Decisions on an approval read as reasons to the agent, so they keep the bare server text.
    if code == "approval_denied":
        return ApprovalDeniedError(
            detail or "approval request denied",
            status_code=status, code=code, remediation=remediation, body=body,
        )
    if code == "approval_expired":
        return ApprovalExpiredError(
            detail or "approval request expired",
            status_code=status, code=code, remediation=remediation, body=body,
        )

    if not detail:
        detail = resp.reason_phrase or "no details given"
    cls: Type[OrvexCloudError] = OrvexCloudError
    extra: Dict[str, Any] = {}
    if status in (401, 403):
        cls = AuthenticationError
        headline = (
            "Orvex Cloud rejected the API key"
            if status == 401
            else "Orvex Cloud denied this API key access"
        )
        default_code = "unauthorized" if status == 401 else "forbidden"
        remediation = _with_hint(remediation, _AUTH_REMEDIATION)
    elif status == 404:
        cls, headline, default_code = NotFoundError, "Orvex Cloud found no such resource", "not_found"
    elif status == 409:
        cls, headline, default_code = ConflictError, "Orvex Cloud reported a conflict", "conflict"
    elif status == 429:
        cls, headline, default_code = RateLimitError, "Orvex Cloud rate limit reached", "rate_limited"
        retry_after = _retry_after(resp)
        extra["retry_after"] = retry_after
        hint = _RATE_LIMIT_REMEDIATION
        if retry_after is not None:
            hint = (
                f"Retry after {retry_after:g} seconds; "
                "Orvex Cloud is limiting the request rate of this API key."
            )
        remediation = _with_hint(remediation, hint)
    elif status >= 500:
        cls, headline, default_code = ServerError, "Orvex Cloud server error", "server_error"
        remediation = remediation or _SERVER_REMEDIATION
    elif status >= 400:
        headline, default_code = "Orvex Cloud rejected the request", f"http_{status}"
    else:
        location = resp.headers.get("Location")
        headline, default_code = "Orvex Cloud answered with an unexpected status", f"http_{status}"
        if location:
            detail = f"{detail}, redirect to {_redact_urls(location)}"
        remediation = remediation or (
            "Check that ORVEX_CONTROL_PLANE_URL is the exact Cloud API origin (scheme included)."
        )

    return cls(
        f"{headline} (HTTP {status}): {detail}{suffix}",
        status_code=status,
        code=code or default_code,
        remediation=remediation,
        body=body,
        **extra,
    )


def _handle_response(resp: httpx.Response) -> Any:
    """Return the decoded JSON body of a 2xx response; raise the matching error otherwise.

    A 204 answer returns None. Error statuses raise an :class:`OrvexCloudError` subclass (see
    ``docs/CLOUD_API.md`` for the mapping); a 2xx body that is not JSON raises
    :class:`OrvexCloudError` with code ``"invalid_response"``.
    """
    if not isinstance(resp, httpx.Response):
        raise TypeError(f"expected an httpx.Response, not {type(resp).__name__}")
    if not 200 <= resp.status_code < 300:
        raise _error_for_status(resp)
    if resp.status_code == 204:
        return None
    try:
        return resp.json()
    except ValueError as exc:
        label = _request_label(resp)
        content_type = resp.headers.get("Content-Type", "no content type")
        raise OrvexCloudError(
            f"Orvex Cloud returned a body that is not JSON (HTTP {resp.status_code}, "
            f"{content_type}){' for ' + label if label else ''}: {_snippet(resp.text) or '<empty>'}",
            status_code=resp.status_code,
            code="invalid_response",
            remediation=(
                "Check that ORVEX_CONTROL_PLANE_URL points at the Orvex Cloud API, "
                "not at the dashboard or a proxy page."
            ),
            body=_kept_body(resp, resp.text),
        ) from exc


def _expect_object(data: Any, resp: httpx.Response) -> Dict[str, Any]:
    if isinstance(data, dict):
        return data
    label = _request_label(resp)
    raise OrvexCloudError(
        f"Orvex Cloud answered{' ' + label if label else ''} with {type(data).__name__} "
        "where a JSON object was expected",
        status_code=resp.status_code,
        code="invalid_response",
        body=_kept_body(resp, data),
    )


def _timeout_seconds(exc: httpx.TimeoutException, timeout: httpx.Timeout) -> Optional[float]:
    if isinstance(exc, httpx.ConnectTimeout):
        return timeout.connect
    if isinstance(exc, httpx.WriteTimeout):
        return timeout.write
    if isinstance(exc, httpx.PoolTimeout):
        return timeout.pool
    return timeout.read


def _wrap_httpx_error(
    exc: Exception, prepared: _Prepared, base_url: str, timeout: httpx.Timeout
) -> OrvexCloudError:
    """Translate an httpx failure into the package's error, keeping the details readable."""
    label = f"{prepared.method} {_API_ROOT}{prepared.path}"
    base_url = _redact_urls(base_url)
    reason = _redact_urls(f"{type(exc).__name__}: {exc}" if str(exc) else type(exc).__name__)
    if isinstance(exc, httpx.LocalProtocolError):
        # Refused before anything was sent: the request itself cannot go on the wire.
        return OrvexCloudError(
            f"request {label} to Orvex Cloud at {base_url} cannot be sent ({reason})",
            code="invalid_request",
        )
    if isinstance(exc, httpx.TransportError):
        remediation = (
            f"Check ORVEX_CONTROL_PLANE_URL (this client uses {base_url}) and that this host "
            "can reach it over the network."
        )
        if isinstance(exc, httpx.TimeoutException):
            seconds = _timeout_seconds(exc, timeout)
            within = f" within {seconds:g}s" if seconds is not None else ""
            return TransportError(
                f"Orvex Cloud at {base_url} did not answer {label}{within} ({reason})",
                code="timeout",
                remediation=remediation + " Raise the client timeout if the service is slow.",
            )
        if isinstance(exc, httpx.ConnectError):
            message = f"could not connect to Orvex Cloud at {base_url} for {label} ({reason})"
        else:
            message = f"connection to Orvex Cloud at {base_url} failed during {label} ({reason})"
        return TransportError(message, code="transport_error", remediation=remediation)
    return OrvexCloudError(
        f"request {label} to Orvex Cloud at {base_url} failed ({reason})",
        code="invalid_response" if isinstance(exc, httpx.HTTPError) else "invalid_request",
    )


_HTTPX_ERRORS = (httpx.HTTPError, httpx.InvalidURL, httpx.StreamError)


def _too_large(resp: httpx.Response, size: Optional[int]) -> ResponseTooLargeError:
    label = _request_label(resp)
    amount = f"{size} bytes" if size is not None else "more"
    return ResponseTooLargeError(
        f"Orvex Cloud answered{' ' + label if label else ''} with a body of {amount}, over the "
        f"client's limit of {MAX_RESPONSE_BYTES} bytes (HTTP {resp.status_code}); it was not read",
        status_code=resp.status_code,
        code="response_too_large",
        remediation=(
            "Ask for less (e.g. a smaller limit= on list calls), and check that "
            "ORVEX_CONTROL_PLANE_URL points at the Orvex Cloud API."
        ),
        limit=MAX_RESPONSE_BYTES,
        size=size,
    )


def _check_declared_size(resp: httpx.Response) -> None:
    """Refuse a body whose Content-Length is over the limit before reading any of it."""
    declared = resp.headers.get("Content-Length", "").strip()
    if declared.isdigit():
        # A length of more digits than any limit is refused without converting it (int() of
        # thousands of digits is slow, and refused outright by newer interpreters).
        size = int(declared) if len(declared) <= 18 else None
        if size is None or size > MAX_RESPONSE_BYTES:
            raise _too_large(resp, size)


def _invalid_encoding(resp: httpx.Response, detail: str) -> OrvexCloudError:
    label = _request_label(resp)
    return OrvexCloudError(
        f"Orvex Cloud answered{' ' + label if label else ''} with {detail} (HTTP {resp.status_code}); "
        f"the client accepts {_ACCEPT_ENCODING}",
        status_code=resp.status_code,
        code="invalid_response",
        remediation="Check that ORVEX_CONTROL_PLANE_URL points at the Orvex Cloud API, not at a proxy.",
    )


class _Inflater:
    """One gzip or deflate layer, decompressed at most :data:`_DECODE_STEP` bytes at a time."""

    def __init__(self, name: str) -> None:
        self._name = name
        self._wbits = _DECODERS[name]
        self._obj = zlib.decompressobj(self._wbits)
        # "deflate" is meant as zlib-wrapped, but some servers send raw deflate.
        self._may_be_raw = name == "deflate"

    def feed(self, data: bytes) -> Iterator[bytes]:
        while data:
            try:
                out = self._obj.decompress(data, _DECODE_STEP)
            except zlib.error:
                if not self._may_be_raw:
                    raise
                self._may_be_raw = False
                self._obj = zlib.decompressobj(-zlib.MAX_WBITS)
                continue
            self._may_be_raw = False
            data = self._obj.unconsumed_tail
            if out:
                yield out
            if self._obj.eof:
                data = self._obj.unused_data
                if data and self._wbits & 16:  # another gzip member follows
                    self._obj = zlib.decompressobj(self._wbits)
                else:
                    return  # bytes after the end of the stream are ignored, as by httpx

    def flush(self) -> bytes:
        # What zlib still holds is at most its window (32 KiB): unconsumed input stays in
        # unconsumed_tail, which feed() has drained.
        return self._obj.flush()


class _Decoder:
    """The content codings of an answer, undone in the reverse of the order they were applied."""

    def __init__(self, names: List[str]) -> None:
        self._layers = [_Inflater(name) for name in reversed(names)]
        self.name = ", ".join(names)

    def feed(self, data: bytes, layer: int = 0) -> Iterator[bytes]:
        if layer == len(self._layers):
            yield data
            return
        for piece in self._layers[layer].feed(data):
            yield from self.feed(piece, layer + 1)

    def finish(self) -> Iterator[bytes]:
        for layer in range(len(self._layers)):
            tail = self._layers[layer].flush()
            if tail:
                yield from self.feed(tail, layer + 1)


def _decoder(resp: httpx.Response) -> Optional[_Decoder]:
    names = [
        name.strip().lower()
        for name in resp.headers.get_list("Content-Encoding", split_commas=True)
        if name.strip() and name.strip().lower() != "identity"
    ]
    if not names:
        return None
    for name in names:
        if name not in _DECODERS:
            shown = _clip(name, 40)
            raise _invalid_encoding(resp, f"a body in Content-Encoding {shown!r}, which it did not offer")
    if len(names) > _MAX_ENCODINGS:
        raise _invalid_encoding(resp, f"a body in {len(names)} stacked content codings")
    return _Decoder(names)


class _BodyReader:
    """Collects a streamed body as it arrives on the wire (``iter_raw``), undoing its content
    coding step by step; refuses it as soon as either the bytes received or the bytes decoded
    pass :data:`MAX_RESPONSE_BYTES`, so memory stays near the limit whatever the coding."""

    def __init__(self, resp: httpx.Response) -> None:
        _check_declared_size(resp)
        self._resp = resp
        # A response a caller's transport built from bytes (httpx.MockTransport) arrives read
        # and decoded already: only its size is checked.
        self.preloaded = hasattr(resp, "_content")
        self._decoder = None if self.preloaded else _decoder(resp)
        self._out = bytearray()
        self._raw = 0

    def read(self) -> None:
        resp = self._resp
        for chunk in (resp.content,) if self.preloaded else resp.iter_raw():
            self.add(chunk)
            if _past_deadline():
                raise httpx.ReadTimeout("the request's deadline passed", request=resp.request)
        self.finish()

    async def aread(self) -> None:
        resp = self._resp
        if self.preloaded:
            self.add(resp.content)
        else:
            stream = resp.stream
            # The package's own body stream is read directly: httpx's wrapper around it costs a
            # good share of a poll's CPU and adds nothing here.
            wire = _wire_module
            chunks = stream if wire is not None and isinstance(stream, wire.AsyncBody) else resp.aiter_raw()
            async for chunk in chunks:
                self.add(chunk)
                if _past_deadline():
                    raise httpx.ReadTimeout("the request's deadline passed", request=resp.request)
        self.finish()

    def add(self, chunk: bytes) -> None:
        self._raw += len(chunk)
        if self._raw > MAX_RESPONSE_BYTES:
            raise _too_large(self._resp, None)
        if self._decoder is None:
            self._keep(chunk)
            return
        try:
            for piece in self._decoder.feed(chunk):
                self._keep(piece)
        except zlib.error as exc:
            raise self._undecodable(exc) from None

    def _keep(self, piece: bytes) -> None:
        if len(self._out) + len(piece) > MAX_RESPONSE_BYTES:
            raise _too_large(self._resp, None)
        self._out += piece

    def _undecodable(self, exc: zlib.error) -> OrvexCloudError:
        assert self._decoder is not None
        return _invalid_encoding(self._resp, f"a body that does not decode as {self._decoder.name} ({exc})")

    def finish(self) -> httpx.Response:
        if self._decoder is not None:
            try:
                for piece in self._decoder.finish():
                    self._keep(piece)
            except zlib.error as exc:
                raise self._undecodable(exc) from None
        # What Response.read() would store; the response then behaves as if read normally.
        self._resp._content = bytes(self._out)
        return self._resp


# --------------------------------------------------------------------------- deadlines

# A timeout this close to the deadline is the deadline's.
_DEADLINE_SLACK = 0.005


def _deadline_scope(seconds: float) -> Tuple[float, contextvars.Token[Optional[float]]]:
    left = float(seconds)
    if math.isnan(left):
        raise ValueError("seconds must be a number of seconds, not NaN")
    until = time.monotonic() + max(0.0, left)
    current = _deadline.get()
    return until, _deadline.set(until if current is None or until < current else current)


def _deadline_passed(exc: TransportError, until: float) -> bool:
    return exc.code == "timeout" and time.monotonic() >= until - _DEADLINE_SLACK


_STILL_PENDING = {"status": "pending"}


def poll_within(
    seconds: float, get_request: Callable[[str], Dict[str, Any]], request_id: str
) -> Dict[str, Any]:
    """``get_request(request_id)`` with every request it makes bounded by ``seconds`` in total.

    The approval handlers poll through this with the time left before their own deadline, so a
    server that trickles its answer cannot hold a wait past it. When that time runs out before
    an answer, the result is ``{"status": "pending"}``: no decision was seen, and the caller's
    own deadline check ends the wait as a timeout. Works with any callable (fakes ignore it).
    """
    until, token = _deadline_scope(seconds)
    try:
        return get_request(request_id)
    except TransportError as exc:
        if _deadline_passed(exc, until):
            return dict(_STILL_PENDING)
        raise
    finally:
        _deadline.reset(token)


async def apoll_within(
    seconds: float, get_request: Callable[[str], Awaitable[Dict[str, Any]]], request_id: str
) -> Dict[str, Any]:
    """:func:`poll_within` for an awaited ``get_request``."""
    until, token = _deadline_scope(seconds)
    try:
        return await get_request(request_id)
    except TransportError as exc:
        if _deadline_passed(exc, until):
            return dict(_STILL_PENDING)
        raise
    finally:
        _deadline.reset(token)


async def acall_within(seconds: float, call: Callable[..., Awaitable[_T]], **kwargs: Any) -> _T:
    """``await call(**kwargs)`` with every request it makes bounded by ``seconds`` in total.

    For a look that must end by a deadline of its own (the protocol approval gate's search for a
    request made elsewhere): when the time runs out first, the client raises its timeout error
    (:class:`~orvex_cloud.exceptions.TransportError`, code "timeout").
    """
    _until, token = _deadline_scope(seconds)
    try:
        return await call(**kwargs)
    finally:
        _deadline.reset(token)


def _deadline_timeout(timeout: httpx.Timeout) -> Optional[httpx.Timeout]:
    """The client's timeouts cut to the context's deadline, for transports that do not read it
    (a caller's, or httpx's behind a proxy); None without a deadline. Raises when it passed."""
    until = _deadline.get()
    if until is None:
        return None
    left = until - time.monotonic()
    if left <= 0:
        raise httpx.ReadTimeout("the request's deadline passed")
    values = timeout.as_dict()
    return httpx.Timeout(**{k: left if v is None else min(v, left) for k, v in values.items()})


def _past_deadline() -> bool:
    until = _deadline.get()
    return until is not None and time.monotonic() >= until


def _log_response(resp: httpx.Response) -> None:
    if logger.isEnabledFor(logging.DEBUG):
        logger.debug("%s -> HTTP %d", _request_label(resp), resp.status_code)


def _closed_error() -> OrvexCloudError:
    return OrvexCloudError(
        "client is closed",
        code="client_closed",
        remediation="Create a new client; a closed client cannot send requests.",
    )


# --------------------------------------------------------------------------- the package's transport

# The package's HTTP/1.1 transport (``_transport``) is imported on a client's first request, not
# with this module: it brings h11 and asyncio, tens of milliseconds that an import of the package
# (or an agent that never reaches the cloud) need not pay.
_wire_module: Any = None


def _load_wire() -> Any:
    global _wire_module
    if _wire_module is None:
        from orvex_cloud import _transport

        _wire_module = _transport
    return _wire_module


def _wants_proxy() -> bool:
    """True when the environment names a proxy, which httpx's own transport honours."""
    return any(os.environ.get(name) or os.environ.get(name.upper()) for name in _PROXY_VARIABLES)


class _LazyTransport(httpx.BaseTransport):
    """The blocking client's :class:`~orvex_cloud._transport.HTTP11Transport`, made on its first
    request."""

    def __init__(self, ssl_context: ssl.SSLContext) -> None:
        self._ssl_context = ssl_context
        self._inner: Optional[HTTP11Transport] = None
        self._lock = threading.Lock()
        self._closed = False

    def _wire(self) -> HTTP11Transport:
        with self._lock:
            if self._closed:
                raise RuntimeError("the transport is closed")
            if self._inner is None:
                self._inner = _load_wire().HTTP11Transport(self._ssl_context)
            return self._inner

    def handle_request(self, request: httpx.Request) -> httpx.Response:
        inner = self._inner
        return (inner if inner is not None else self._wire()).handle_request(request)

    def close(self) -> None:
        with self._lock:
            self._closed = True
            inner = self._inner
        if inner is not None:
            inner.close()


# --------------------------------------------------------------------------- clients


class _ClientBase:
    """Configuration shared by the blocking and the asynchronous client."""

    _base_url: str
    _timeout: httpx.Timeout
    _closed: bool

    def __init__(self, api_key: str, base_url: Optional[str], timeout: Timeout, verify: Verify) -> None:
        self._api_key = _check_api_key(api_key)
        self._base_url = _resolve_base_url(base_url)
        self._timeout = _build_timeout(timeout)
        self._ssl_context = _ssl_context(verify)
        self._closed = False

    def _http_options(self) -> Dict[str, Any]:
        return {
            # A user:password in the URL is never sent: httpx would turn it into Basic credentials
            # that replace the API key's Bearer header.
            "base_url": _without_userinfo(self._base_url) + _API_ROOT,
            "timeout": self._timeout,
            "headers": {
                "Authorization": f"Bearer {self._api_key}",
                "User-Agent": _USER_AGENT,
                "Accept": "application/json",
                "Accept-Encoding": _ACCEPT_ENCODING,
            },
            "follow_redirects": False,
            "verify": self._ssl_context,
        }

    @property
    def base_url(self) -> str:
        """The API origin this client talks to, without trailing "/"."""
        return self._base_url

    @property
    def closed(self) -> bool:
        """True once :meth:`close` has run."""
        return self._closed

    def _ensure_open(self) -> None:
        if self._closed:
            raise _closed_error()

    def _handle_response(self, resp: httpx.Response) -> Any:
        """Decode a response as :func:`_handle_response` does (kept as a method for callers)."""
        return _handle_response(resp)

    def __repr__(self) -> str:
        timeout = self._timeout.read
        return (
            f"{type(self).__name__}(base_url={_redact_urls(self._base_url)!r}, "
            f"timeout={timeout!r}, closed={self._closed})"
        )


class OrvexCloudClient(_ClientBase):
    """Blocking Orvex Cloud API client.

    Args:
        api_key: The Orvex Cloud API key, sent as ``Authorization: Bearer <key>``.
        base_url: API origin; None or empty text means :data:`DEFAULT_BASE_URL`.
        timeout: Seconds per request (or an ``httpx.Timeout``; None waits forever).
        transport: Optional ``httpx`` transport, e.g. ``httpx.MockTransport`` in tests.
        verify: TLS verification: True (default CA bundle), False (no verification), the path of
            a CA bundle file or directory, or an ``ssl.SSLContext``. Contexts built from the first
            three are shared by all clients of the process with the same setting.

    Raises:
        TypeError, ValueError: For an unusable ``api_key``, ``base_url``, ``timeout`` or ``verify``.

    Use it as a context manager, or call :meth:`close` when done.
    """

    def __init__(
        self,
        api_key: str,
        base_url: Optional[str] = DEFAULT_BASE_URL,
        *,
        timeout: Timeout = DEFAULT_TIMEOUT,
        transport: Optional[httpx.BaseTransport] = None,
        verify: Verify = True,
    ) -> None:
        super().__init__(api_key, base_url, timeout, verify)
        if transport is None and not _wants_proxy():
            # The package's HTTP/1.1 (h11 on blocking sockets, pools shared per origin): total
            # deadlines and bounded heads, which httpx's transport does not give.
            transport = _LazyTransport(self._ssl_context)
        self._http = httpx.Client(transport=transport, **self._http_options())

    def _send(
        self,
        method: str,
        path: str,
        *,
        json: Any = None,
        params: Optional[Mapping[str, Any]] = None,
    ) -> httpx.Response:
        """Send one request to ``<base_url>/v1/<path>`` and return the raw response.

        Error statuses are returned, not raised; pass the response to :meth:`_handle_response`.
        Failures without an HTTP answer raise :class:`TransportError`.
        """
        self._ensure_open()
        prepared = _prepare(method, path, json, params)
        try:
            request = _httpx_request(self._http, prepared, _deadline_timeout(self._timeout))
            # Streamed, so an oversized body is refused after at most the limit is read.
            resp = self._http.send(request, stream=True)
            try:
                _BodyReader(resp).read()
            finally:
                resp.close()
        except _HTTPX_ERRORS as exc:
            raise _wrap_httpx_error(exc, prepared, self._base_url, self._timeout) from exc
        _log_response(resp)
        return resp

    def _call(self, call: _Call) -> Dict[str, Any]:
        resp = self._send(call.method, call.path, json=call.json, params=call.params)
        return _expect_object(_handle_response(resp), resp)

    def create_request(self, **body: Any) -> Dict[str, Any]:
        """Create an approval request; returns the request record (with ``"id"``)."""
        return self._call(_create_request_call(body))

    def get_request(self, request_id: str) -> Dict[str, Any]:
        """Return the approval request record with this id."""
        return self._call(_get_request_call(request_id))

    def list_requests(
        self,
        *,
        warrant_id: Optional[str] = None,
        tool: Optional[str] = None,
        request_hash: Union[str, bytes, None] = None,
        status: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Dict[str, Any]:
        """List approval requests, newest first, as ``{"requests": [...]}``; None filters are left out."""
        return self._call(_list_requests_call(warrant_id, tool, request_hash, status, limit))

    def health(self) -> Dict[str, Any]:
        """Return the service health, ``{"status": "ok", "version": ...}``."""
        return self._call(_HEALTH)

    def get_tenant(self) -> Dict[str, Any]:
        """Return the tenant of the API key: ``{"id", "name", "slug"}``."""
        return self._call(_TENANT)

    def list_policies(self, *, limit: Optional[int] = None) -> Dict[str, Any]:
        """Return the tenant's approval policies as ``{"policies": [...]}``."""
        return self._call(_list_policies_call(limit))

    def upload_receipts(self, receipts: Iterable[Any]) -> Dict[str, Any]:
        """Upload a list of receipts (mappings, or bytes sent as hex); returns ``{"accepted": n}``."""
        return self._call(_upload_receipts_call(receipts))

    def approve_request(self, request_id: str, *, approver: Any = None) -> Dict[str, Any]:
        """Approve a request as a reviewer; ``approver`` is a public key (hex, bytes or key object)."""
        return self._call(_approve_call(request_id, approver))

    def deny_request(self, request_id: str, *, reason: Optional[str] = None) -> Dict[str, Any]:
        """Deny a request as a reviewer, with an optional reason shown to the agent."""
        return self._call(_deny_call(request_id, reason))

    def close(self) -> None:
        """Release the connection pool; later calls raise :class:`OrvexCloudError`. Idempotent."""
        if self._closed:
            return
        self._closed = True
        self._http.close()

    def __enter__(self) -> OrvexCloudClient:
        self._ensure_open()
        return self

    def __exit__(self, *exc_info: Any) -> None:
        self.close()


class AsyncOrvexCloudClient(_ClientBase):
    """Asynchronous Orvex Cloud API client; the operations of :class:`OrvexCloudClient`, awaited.

    Args:
        api_key: The Orvex Cloud API key, sent as ``Authorization: Bearer <key>``.
        base_url: API origin; None or empty text means :data:`DEFAULT_BASE_URL`.
        timeout: Seconds per request (or an ``httpx.Timeout``; None waits forever).
        transport: Optional ``httpx`` async transport, e.g. ``httpx.MockTransport`` in tests.
        verify: TLS verification, as for :class:`OrvexCloudClient`.

    Use it with ``async with``, or await :meth:`close` when done.
    """

    def __init__(
        self,
        api_key: str,
        base_url: Optional[str] = DEFAULT_BASE_URL,
        *,
        timeout: Timeout = DEFAULT_TIMEOUT,
        transport: Optional[httpx.AsyncBaseTransport] = None,
        verify: Verify = True,
    ) -> None:
        super().__init__(api_key, base_url, timeout, verify)
        # Without a transport of the caller's (or a proxy to go through), requests without query
        # parameters skip httpx's client layers: the request is built here from per-client
        # headers and handed straight to the package's own HTTP/1.1 transport.
        # The transport itself is made on the first request (see _load_wire).
        self._own_wire = transport is None and not _wants_proxy()
        self._wire_transport: Optional[AsyncHTTP11Transport] = None
        self._transport = transport
        self._httpx: Optional[httpx.AsyncClient] = None
        self._wire_targets: Dict[str, httpx.URL] = {}
        # The request head (an h11 event, checked once) of the client's last GET: a poll sends
        # the same one every time. One only: thousands of clients may wait at once.
        self._wire_head: Optional[Tuple[str, Any]] = None
        self._wire_timeouts = {"timeout": self._timeout.as_dict()}

    @property
    def _wire(self) -> Optional[AsyncHTTP11Transport]:
        """The package's transport this client sends through; None when it uses another."""
        wire = self._wire_transport
        if wire is None and self._own_wire:
            wire = self._wire_transport = _load_wire().AsyncHTTP11Transport(self._ssl_context)
        return wire

    @property
    def _http(self) -> httpx.AsyncClient:
        # Made on first use: a client whose requests all go over the wire never needs it.
        if self._httpx is None:
            transport = self._wire if self._own_wire else self._transport
            self._httpx = httpx.AsyncClient(transport=transport, **self._http_options())
        return self._httpx

    def _wire_target(self, path: str) -> httpx.URL:
        url = self._wire_targets.get(path)
        if url is None:
            url = httpx.URL(_without_userinfo(self._base_url) + _API_ROOT + path)
            _load_wire().origin_key(url)  # an unusable scheme fails here, as an httpx error
            if len(self._wire_targets) >= 64:
                self._wire_targets.clear()
            self._wire_targets[path] = url
        return url

    def _head_for(self, prepared: _Prepared, url: httpx.URL) -> Any:
        """The checked request head (an h11 event) of `prepared`. The full request it is made
        from is dropped here, not kept by the awaiting frame while thousands of runs wait for a
        connection."""
        content = prepared.content
        kept = self._wire_head
        if kept is not None and kept[0] == prepared.path and content is None and prepared.method == "GET":
            return kept[1]
        headers = self._http_options()["headers"]
        if content is not None:
            headers["Content-Type"] = "application/json"
        head = _load_wire().head_event(httpx.Request(prepared.method, url, headers=headers, content=content))
        if content is None and prepared.method == "GET":
            self._wire_head = (prepared.path, head)
        return head

    async def _send_wire(self, wire: AsyncHTTP11Transport, prepared: _Prepared) -> httpx.Response:
        url = self._wire_target(prepared.path)
        head = self._head_for(prepared, url)
        # The request the answer and errors refer to; what goes on the wire is `head`.
        request = httpx.Request(prepared.method, url, extensions=self._wire_timeouts)
        return await wire.send(request, head, prepared.content or b"")

    async def _send(
        self,
        method: str,
        path: str,
        *,
        json: Any = None,
        params: Optional[Mapping[str, Any]] = None,
    ) -> httpx.Response:
        """Send one request to ``<base_url>/v1/<path>`` and return the raw response.

        Error statuses are returned, not raised; pass the response to :meth:`_handle_response`.
        Failures without an HTTP answer raise :class:`TransportError`.
        """
        self._ensure_open()
        prepared = _prepare(method, path, json, params)
        try:
            wire = self._wire_transport if self._wire_transport is not None else self._wire
            if wire is not None and prepared.params is None:
                if _past_deadline():
                    raise httpx.ReadTimeout("the request's deadline passed")
                resp = await self._send_wire(wire, prepared)
            else:
                request = _httpx_request(self._http, prepared, _deadline_timeout(self._timeout))
                # Streamed, so an oversized body is refused after at most the limit is read.
                resp = await self._http.send(request, stream=True)
            try:
                await _BodyReader(resp).aread()
            finally:
                await resp.aclose()
        except _HTTPX_ERRORS as exc:
            raise _wrap_httpx_error(exc, prepared, self._base_url, self._timeout) from exc
        _log_response(resp)
        return resp

    async def _call(self, call: _Call) -> Dict[str, Any]:
        resp = await self._send(call.method, call.path, json=call.json, params=call.params)
        return _expect_object(_handle_response(resp), resp)

    async def create_request(self, **body: Any) -> Dict[str, Any]:
        """Create an approval request; returns the request record (with ``"id"``)."""
        return await self._call(_create_request_call(body))

    async def get_request(self, request_id: str) -> Dict[str, Any]:
        """Return the approval request record with this id."""
        return await self._call(_get_request_call(request_id))

    async def list_requests(
        self,
        *,
        warrant_id: Optional[str] = None,
        tool: Optional[str] = None,
        request_hash: Union[str, bytes, None] = None,
        status: Optional[str] = None,
        limit: Optional[int] = None,
    ) -> Dict[str, Any]:
        """List approval requests, newest first, as ``{"requests": [...]}``; None filters are left out."""
        return await self._call(_list_requests_call(warrant_id, tool, request_hash, status, limit))

    async def health(self) -> Dict[str, Any]:
        """Return the service health, ``{"status": "ok", "version": ...}``."""
        return await self._call(_HEALTH)

    async def get_tenant(self) -> Dict[str, Any]:
        """Return the tenant of the API key: ``{"id", "name", "slug"}``."""
        return await self._call(_TENANT)

    async def list_policies(self, *, limit: Optional[int] = None) -> Dict[str, Any]:
        """Return the tenant's approval policies as ``{"policies": [...]}``."""
        return await self._call(_list_policies_call(limit))

    async def upload_receipts(self, receipts: Iterable[Any]) -> Dict[str, Any]:
        """Upload a list of receipts (mappings, or bytes sent as hex); returns ``{"accepted": n}``."""
        return await self._call(_upload_receipts_call(receipts))

    async def approve_request(self, request_id: str, *, approver: Any = None) -> Dict[str, Any]:
        """Approve a request as a reviewer; ``approver`` is a public key (hex, bytes or key object)."""
        return await self._call(_approve_call(request_id, approver))

    async def deny_request(self, request_id: str, *, reason: Optional[str] = None) -> Dict[str, Any]:
        """Deny a request as a reviewer, with an optional reason shown to the agent."""
        return await self._call(_deny_call(request_id, reason))

    async def close(self) -> None:
        """Release the connection pool; later calls raise :class:`OrvexCloudError`. Idempotent."""
        if self._closed:
            return
        self._closed = True
        if self._httpx is not None:
            await self._httpx.aclose()
        elif self._wire_transport is not None:
            await self._wire_transport.aclose()

    aclose = close

    async def __aenter__(self) -> AsyncOrvexCloudClient:
        self._ensure_open()
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()
