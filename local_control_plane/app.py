"""The HTTP layer: the Cloud API under /v1 and the admin API under /admin."""

from __future__ import annotations

import base64
import binascii
import contextlib
import hmac
import logging
import re
from typing import Any, AsyncIterator, Dict, Optional, Sequence, overload

from starlette.applications import Starlette
from starlette.concurrency import run_in_threadpool
from starlette.exceptions import HTTPException
from starlette.middleware import Middleware
from starlette.requests import Request
from starlette.responses import JSONResponse
from starlette.routing import Route
from starlette.types import ASGIApp, Message, Receive, Scope, Send
from uvicorn.middleware.proxy_headers import ProxyHeadersMiddleware

from orvex_core import PublicKey

from local_control_plane import __version__, dashboard, schemas
from local_control_plane.arguments import ArgumentsView, describe
from local_control_plane.errors import ApiError, bad_request, error_body
from local_control_plane.faults import Fault, FaultInjector, FaultMiddleware
from local_control_plane.limits import (
    MAX_BODY_BYTES,
    MAX_JSON_DEPTH,
    MAX_JSON_VALUES,
    LimitExceeded,
    loads_json,
)
from local_control_plane.reviewers import Reviewers
from local_control_plane.store import ROLES, STATUSES, Credential, Store
from local_control_plane.throttle import LoginThrottle
from local_control_plane.tokens import encode_connect_token
from orvex_cloud.redaction import redact

logger = logging.getLogger("local_control_plane")

_REQUIRED_KEYS = (
    "warrant_id",
    "tool",
    "request_hash",
    "holder_key",
    "args_canonical_cbor_b64",
    "approval_context_attestation",
)
_OPTIONAL_KEYS = ("metadata", "policy_id", "threshold", "approver_keys", "ttl_seconds", "idempotency_key")
_HEX = re.compile(r"^(?:[0-9a-fA-F]{2})+$")
_MAX_LIMIT = 500
_BYTES_HINT = "Send bytes values (request_hash, holder_key, approver keys) as lower-case hex text."


# -- request parsing -----------------------------------------------------------


async def _json_body(request: Request, *, optional: bool = False) -> Dict[str, Any]:
    raw = await request.body()  # at most MAX_BODY_BYTES: BodyLimitMiddleware ends a longer one
    if not raw.strip():
        if optional:
            return {}
        raise bad_request(
            "the request body is empty", "Send a JSON object with Content-Type: application/json."
        )
    try:
        body = loads_json(raw)
    except LimitExceeded as exc:
        raise ApiError(
            400,
            "too_complex",
            f"the request body holds {exc}",
            f"Send JSON nested at most {MAX_JSON_DEPTH} levels deep with at most {MAX_JSON_VALUES} values.",
        ) from exc
    except ValueError as exc:
        raise ApiError(
            400, "invalid_json", f"the request body is not valid JSON: {exc}", "Send a UTF-8 JSON object."
        ) from exc
    if not isinstance(body, dict):
        raise bad_request("the request body must be a JSON object", "Wrap the fields in a JSON object.")
    return body


def _is_int(value: Any) -> bool:
    return isinstance(value, int) and not isinstance(value, bool)


def _hex_field(body: Dict[str, Any], key: str) -> str:
    value = body.get(key)
    if not isinstance(value, str) or not _HEX.match(value):
        raise bad_request(f"{key} must be non-empty hex text", _BYTES_HINT)
    return value.lower()


def _optional(body: Dict[str, Any], key: str, kind: type, what: str) -> Any:
    value = body.get(key)
    if value is not None and not isinstance(value, kind):
        raise bad_request(f"{key} must be {what} or null")
    return value


def _validate_create(body: Dict[str, Any]) -> Dict[str, Any]:
    unknown = sorted(set(body) - set(_REQUIRED_KEYS) - set(_OPTIONAL_KEYS))
    if unknown:
        raise bad_request(
            f"unknown keys in the approval-request body: {', '.join(unknown)}",
            "Send only the approval-request keys of the Cloud API contract.",
        )
    missing = [k for k in _REQUIRED_KEYS if k not in body]
    if missing:
        raise bad_request(f"missing keys in the approval-request body: {', '.join(missing)}")
    clean: Dict[str, Any] = {}
    for key in ("warrant_id", "tool"):
        if not isinstance(body[key], str) or not body[key]:
            raise bad_request(f"{key} must be non-empty text")
        clean[key] = body[key]
    clean["request_hash"] = _hex_field(body, "request_hash")
    clean["holder_key"] = _hex_field(body, "holder_key")

    args_b64 = body["args_canonical_cbor_b64"]
    if not isinstance(args_b64, str):
        raise bad_request("args_canonical_cbor_b64 must be base64 text")
    try:
        base64.b64decode(args_b64, validate=True)
    except binascii.Error as exc:
        raise bad_request(
            f"args_canonical_cbor_b64 is not standard base64: {exc}",
            "Send the canonical CBOR of the arguments as standard, padded base64.",
        ) from exc
    clean["args_canonical_cbor_b64"] = args_b64

    attestation = _optional(body, "approval_context_attestation", dict, "an object")
    clean["approval_context_attestation"] = attestation
    if attestation:
        # The attestation is signed by the holder; a body contradicting it names a different call.
        for key in ("request_hash", "holder_key"):
            attested = attestation.get(key)
            if isinstance(attested, str) and attested.lower() != clean[key]:
                raise bad_request(
                    f"{key} does not match the approval_context_attestation",
                    f"Send the {key} the attestation was built for (as hex text).",
                )

    clean["metadata"] = _optional(body, "metadata", dict, "an object")
    clean["policy_id"] = _optional(body, "policy_id", str, "text")
    clean["idempotency_key"] = _optional(body, "idempotency_key", str, "text")
    for key in ("threshold", "ttl_seconds"):
        value = body.get(key)
        if value is not None and (not _is_int(value) or value < 0):
            raise bad_request(f"{key} must be a non-negative integer or null")
        clean[key] = value

    approver_keys = body.get("approver_keys")
    if approver_keys is not None:
        if not isinstance(approver_keys, list) or not all(
            isinstance(k, str) and _HEX.match(k) for k in approver_keys
        ):
            raise bad_request("approver_keys must be a list of hex texts or null", _BYTES_HINT)
        approver_keys = [k.lower() for k in approver_keys]
        if clean["threshold"] is not None and clean["threshold"] > len(set(approver_keys)):
            raise bad_request(
                f"threshold {clean['threshold']} can never be met by {len(set(approver_keys))} distinct"
                " approver keys",
                "Lower the threshold or list more approver keys.",
            )
    clean["approver_keys"] = approver_keys
    return clean


def _query_limit(request: Request, default: int) -> int:
    text = request.query_params.get("limit")
    if text is None:
        return default
    try:
        limit = int(text)
    except ValueError:
        limit = 0
    if not 1 <= limit <= _MAX_LIMIT:
        raise bad_request(f"limit must be an integer from 1 to {_MAX_LIMIT}, got {text!r}")
    return limit


# -- authentication --------------------------------------------------------------


def _store(request: Request) -> Store:
    return request.app.state.store


def _credential(request: Request) -> Credential:
    header = request.headers.get("authorization", "")
    scheme, _, key = header.partition(" ")
    key = key.strip()
    if scheme.lower() != "bearer" or not key:
        raise ApiError(
            401,
            "invalid_api_key",
            "missing API key" if not header else "the Authorization header is not 'Bearer <api key>'",
            "Send 'Authorization: Bearer <api key>'; set ORVEX_API_KEY to a key from the dashboard.",
            {"WWW-Authenticate": "Bearer"},
        )
    return _store(request).authenticate(key)


def _tenant(request: Request, *, write: bool = False) -> Dict[str, Any]:
    """The tenant of any credential; with `write`, of an agent key that may write."""
    credential = _credential(request)
    if write and credential.role != "agent":
        raise ApiError(
            403,
            "forbidden",
            "a reviewer credential decides approval requests and cannot act for an agent",
            "Use the agent's API key (ORVEX_API_KEY) for this call.",
        )
    if write and credential.read_only:
        raise ApiError(
            403,
            "forbidden",
            "this API key is read-only and cannot change anything",
            "Use an API key with write access for this call.",
        )
    return credential.tenant


def _reviewer(request: Request) -> Credential:
    credential = _credential(request)
    if credential.role != "reviewer":
        # The agent that asked for an approval must never be able to grant it.
        raise ApiError(
            403,
            "forbidden",
            "approving and denying need a reviewer credential; an agent API key cannot decide a request",
            "Sign in as a reviewer with the credential bound to your approver identity "
            "(the admin creates one with POST /admin/api-keys and role \"reviewer\").",
        )
    return credential


def _require_admin(request: Request) -> None:
    expected = request.app.state.admin_token
    if not expected:
        raise ApiError(
            403, "admin_disabled", "the admin API is disabled", "Start the server with --admin-token."
        )
    given = request.headers.get("x-admin-token", "")
    if not hmac.compare_digest(given.encode("utf-8"), expected.encode("utf-8")):
        raise ApiError(
            401, "invalid_admin_token", "missing or wrong X-Admin-Token", "Send the token given at start-up."
        )


# -- Cloud API -------------------------------------------------------------------


async def health(request: Request) -> JSONResponse:
    return JSONResponse({"status": "ok", "version": __version__})


async def get_tenant(request: Request) -> JSONResponse:
    return JSONResponse(_tenant(request))


async def list_policies(request: Request) -> JSONResponse:
    tenant = _tenant(request)
    limit = _query_limit(request, 50)
    return JSONResponse({"policies": _store(request).list_policies(tenant["id"], limit)})


async def create_request(request: Request) -> JSONResponse:
    tenant = _tenant(request, write=True)
    body = _validate_create(await _json_body(request))
    # What the pages will show, worked out once, within the decoding limits and off the event loop.
    view: ArgumentsView = await run_in_threadpool(
        describe, body["args_canonical_cbor_b64"], body["metadata"]
    )
    if body["metadata"] is not None:
        # The arguments are kept verbatim (they are hashed); their copy here keeps no secret.
        body["metadata"] = redact(body["metadata"])
    record, created = _store(request).create_request(tenant["id"], body, view)
    if created:
        logger.info(
            "approval request %s created for %s (tenant %s)", record["id"], record["tool"], tenant["slug"]
        )
    return JSONResponse(record, status_code=201 if created else 200)


async def list_requests(request: Request) -> JSONResponse:
    tenant = _tenant(request)
    params = request.query_params
    status = params.get("status")
    if status is not None and status not in STATUSES:
        raise bad_request(f"status must be one of {', '.join(STATUSES)}, got {status!r}")
    # An empty filter value filters nothing (a probe without a request hash sends one).
    request_hash = params.get("request_hash") or None
    records = _store(request).list_requests(
        tenant["id"],
        warrant_id=params.get("warrant_id") or None,
        tool=params.get("tool") or None,
        request_hash=request_hash.lower() if request_hash is not None else None,
        status=status,
        limit=_query_limit(request, 50),
    )
    return JSONResponse({"requests": records})


async def get_request(request: Request) -> JSONResponse:
    tenant = _tenant(request)
    return JSONResponse(_store(request).get_request(tenant["id"], request.path_params["request_id"]))


async def _approve(request: Request, reviewer: Optional[Credential]) -> JSONResponse:
    """As `reviewer`, or through the admin API (None) as any approver the request allows."""
    body = await _json_body(request, optional=True)
    approver = _optional(body, "approver", str, "a public key hex or an approver name") or None
    if reviewer is not None:
        own = (reviewer.approver_name, reviewer.approver_key)
        if approver is not None and approver not in own and approver.lower() not in own:
            raise ApiError(
                403,
                "approver_mismatch",
                f"this reviewer credential signs only as approver {reviewer.approver_name!r}",
                "Leave out \"approver\" or name your own approver; "
                "each approver signs with their own credential.",
            )
        approver = reviewer.approver_key
    request_id = request.path_params["request_id"]
    tenant_id = None if reviewer is None else reviewer.tenant["id"]
    record = _store(request).approve(tenant_id, request_id, approver)
    logger.info("approval request %s signed (%s)", request_id, record["status"])
    return JSONResponse(record)


async def _deny(request: Request, reviewer: Optional[Credential]) -> JSONResponse:
    body = await _json_body(request, optional=True)
    reason = _optional(body, "reason", str, "text")
    request_id = request.path_params["request_id"]
    if reviewer is None:
        record = _store(request).deny(None, request_id, reason)
    else:
        record = _store(request).deny(reviewer.tenant["id"], request_id, reason, reviewer.approver_key)
    logger.info("approval request %s denied", request_id)
    return JSONResponse(record)


async def approve_request(request: Request) -> JSONResponse:
    return await _approve(request, _reviewer(request))


async def deny_request(request: Request) -> JSONResponse:
    return await _deny(request, _reviewer(request))


async def upload_receipts(request: Request) -> JSONResponse:
    tenant = _tenant(request, write=True)
    receipts = (await _json_body(request)).get("receipts")
    if not isinstance(receipts, list):
        raise bad_request("receipts must be a list", "Send {\"receipts\": [...]}.")
    return JSONResponse({"accepted": _store(request).add_receipts(tenant["id"], receipts)})


async def report_schemas(request: Request) -> JSONResponse:
    tenant = _tenant(request, write=True)
    body = await _json_body(request)
    if "type" in body:
        # Ingestion: tools (sent, fetched from a document or listed by a live tool server) become
        # templates.
        answer, templates = await schemas.ingest(body, request.app.state.schema_sources)
        if templates:
            report = {"type": body["type"], "url": body.get("url"), "tools": templates}
            _store(request).add_schema_report(tenant["id"], report)
        logger.info("schema ingestion (%s): %d templates", body["type"], answer["templates_created"])
        return JSONResponse(answer)
    if not isinstance(body.get("tools"), list):
        raise bad_request("tools must be a list", "Send {\"tools\": [...]} with one entry per tool.")
    return JSONResponse({"accepted": _store(request).add_schema_report(tenant["id"], body)})


async def claim_agent(request: Request) -> JSONResponse:
    tenant = _tenant(request, write=True)
    body = await _json_body(request)
    for key in ("agent_id", "public_key", "registration_token"):
        if not isinstance(body.get(key), str) or not body[key]:
            raise bad_request(f"{key} must be non-empty text")
    try:
        public_key = PublicKey.from_hex(body["public_key"])
    except ValueError as exc:
        raise ApiError(
            400,
            "invalid_public_key",
            f"public_key is not an Ed25519 public key: {exc}",
            "Send the agent's 32-byte Ed25519 public key as hex (ORVEX_AGENT_PUBLIC_KEY).",
        ) from exc
    record = _store(request).claim_agent(
        tenant["id"], body["agent_id"], public_key, body["registration_token"]
    )
    logger.info("agent %s claimed", record["agent_id"])
    return JSONResponse(record)


# -- admin API -------------------------------------------------------------------


@overload
def _admin_text(body: Dict[str, Any], key: str, default: str) -> str: ...
@overload
def _admin_text(body: Dict[str, Any], key: str, default: None = None) -> Optional[str]: ...
def _admin_text(body: Dict[str, Any], key: str, default: Optional[str] = None) -> Optional[str]:
    """body[key] as non-empty text; `default` when it is missing or null."""
    value = body.get(key)
    if value is None:
        return default
    if not isinstance(value, str) or not value:
        raise bad_request(f"{key} must be non-empty text")
    return value


async def admin_create_key(request: Request) -> JSONResponse:
    _require_admin(request)
    body = await _json_body(request, optional=True)
    role = _admin_text(body, "role", "agent")
    approver = _admin_text(body, "approver")
    read_only = bool(body.get("read_only", False))
    if role not in ROLES:
        raise bad_request(f"role must be one of {', '.join(ROLES)}, got {role!r}")
    if (role == "reviewer") != (approver is not None):
        raise bad_request(
            "a reviewer key needs an approver, and only a reviewer key takes one",
            "Send {\"role\": \"reviewer\", \"approver\": <name or public key>} for a reviewer.",
        )
    if role == "reviewer" and read_only:
        raise bad_request("a reviewer key cannot be read-only")
    record = _store(request).create_api_key(
        _admin_text(body, "tenant", "acme"),
        read_only=read_only,
        tenant_name=_admin_text(body, "tenant_name"),
        approver=approver,
    )
    return JSONResponse(record, status_code=201)


async def admin_revoke_key(request: Request) -> JSONResponse:
    _require_admin(request)
    body = await _json_body(request)
    return JSONResponse(_store(request).revoke_api_key(_admin_text(body, "api_key") or ""))


async def admin_approvers(request: Request) -> JSONResponse:
    _require_admin(request)
    store = _store(request)
    if request.method == "GET":
        return JSONResponse({"approvers": store.list_approvers()})
    body = await _json_body(request)
    record, created = store.create_approver(_admin_text(body, "name") or "")
    return JSONResponse(record, status_code=201 if created else 200)


async def admin_connect_token(request: Request) -> JSONResponse:
    _require_admin(request)
    body = await _json_body(request, optional=True)
    store = _store(request)
    tenant = _admin_text(body, "tenant", "acme")
    api_key = _admin_text(body, "api_key") or store.create_api_key(tenant)["api_key"]
    endpoint = _admin_text(body, "endpoint") or request.app.state.base_url
    result: Dict[str, Any] = {
        "api_key": api_key,
        "endpoint": endpoint,
        "agent_id": None,
        "registration_token": None,
    }
    if body.get("agent"):
        agent, token = store.create_agent(tenant, _admin_text(body, "agent_name"))
        result.update(agent_id=agent["id"], agent_name=agent["name"], registration_token=token)
    result["token"] = encode_connect_token(
        endpoint, api_key, result["agent_id"], result["registration_token"]
    )
    return JSONResponse(result, status_code=201)


async def admin_agents(request: Request) -> JSONResponse:
    _require_admin(request)
    return JSONResponse({"agents": _store(request).list_agents()})


async def admin_faults(request: Request) -> JSONResponse:
    _require_admin(request)
    injector: FaultInjector = request.app.state.faults
    if request.method == "DELETE":
        return JSONResponse({"cleared": injector.clear()})
    body = await _json_body(request)
    prefix = _admin_text(body, "path_prefix") or ""
    status, count, delay = body.get("status", 500), body.get("count", 1), body.get("delay", 0)
    if status is not None and (not _is_int(status) or not 100 <= status <= 599):
        raise bad_request("status must be an HTTP status code or null (delay only)")
    if not _is_int(count) or count < 1:
        raise bad_request("count must be a positive integer")
    if isinstance(delay, bool) or not isinstance(delay, (int, float)) or delay < 0:
        raise bad_request("delay must be a non-negative number of seconds")
    method = _admin_text(body, "method")
    fault = Fault(
        path_prefix=prefix,
        status=status,
        count=count,
        delay=float(delay),
        method=method.upper() if method else None,
        code=_admin_text(body, "code")
        or ("injected_fault" if status is None or status >= 500 else "injected_error"),
    )
    return JSONResponse(injector.add(fault), status_code=201)


async def admin_receipts(request: Request) -> JSONResponse:
    _require_admin(request)
    return JSONResponse({"receipts": _store(request).list_receipts(request.query_params.get("tenant"))})


async def admin_schemas(request: Request) -> JSONResponse:
    _require_admin(request)
    return JSONResponse({"schemas": _store(request).list_schema_reports(request.query_params.get("tenant"))})


async def admin_reviewer_login(request: Request) -> JSONResponse:
    """A local login for the reviewer pages: {"username", "password", "approver", "tenant"}."""
    _require_admin(request)
    body = await _json_body(request)
    password = body.get("password")
    if not isinstance(password, str):
        raise bad_request("password must be text")
    record = request.app.state.reviewers.create_login(
        _admin_text(body, "username") or "",
        password,
        _admin_text(body, "approver") or "",
        _admin_text(body, "tenant", "acme"),
    )
    return JSONResponse(record, status_code=201)


async def admin_remove_reviewer_login(request: Request) -> JSONResponse:
    """Removes a local login; its sessions end with it."""
    _require_admin(request)
    return JSONResponse(request.app.state.reviewers.remove_login(request.path_params["username"]))


async def admin_approve(request: Request) -> JSONResponse:
    _require_admin(request)
    return await _approve(request, None)


async def admin_deny(request: Request) -> JSONResponse:
    _require_admin(request)
    return await _deny(request, None)


# -- wiring ----------------------------------------------------------------------


def _too_large(limit: int) -> ApiError:
    return ApiError(
        413,
        "request_too_large",
        f"the request body is larger than {limit} bytes",
        "Send less in one call (for receipts, several smaller uploads).",
        {"Connection": "close"},
    )


class BodyLimitMiddleware:
    """No request body past `limit` bytes: a Content-Length over it is answered 413 before anything
    is read; a body without one stops being read once past it (the handler reading it gets the
    413 error). Either way the server holds at most `limit` bytes of it."""

    def __init__(self, app: ASGIApp, limit: int) -> None:
        self.app = app
        self.limit = limit

    async def __call__(self, scope: Scope, receive: Receive, send: Send) -> None:
        if scope["type"] != "http":
            await self.app(scope, receive, send)
            return
        for name, value in scope["headers"]:
            if name == b"content-length" and value.isdigit() and int(value) > self.limit:
                error = _too_large(self.limit)
                response = JSONResponse(error.body(), status_code=error.status, headers=error.headers)
                await response(scope, receive, send)
                return
        received = 0

        async def limited() -> Message:
            nonlocal received
            message = await receive()
            if message["type"] == "http.request":
                received += len(message.get("body", b""))
                if received > self.limit:
                    raise _too_large(self.limit)
            return message

        await self.app(scope, limited, send)


async def _api_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, ApiError)
    return JSONResponse(exc.body(), status_code=exc.status, headers=exc.headers)


_HTTP_CODES = {404: "not_found", 405: "method_not_allowed"}


async def _http_error(request: Request, exc: Exception) -> JSONResponse:
    assert isinstance(exc, HTTPException)
    code = _HTTP_CODES.get(exc.status_code, "http_error")
    return JSONResponse(
        error_body(
            code,
            f"{request.method} {request.url.path}: {exc.detail}",
            "See the Cloud API contract for the paths served.",
        ),
        status_code=exc.status_code,
        headers=getattr(exc, "headers", None),
    )


async def _server_error(request: Request, exc: Exception) -> JSONResponse:
    logger.exception("unhandled error on %s %s", request.method, request.url.path)
    return JSONResponse(
        error_body(
            "internal_error", f"internal error: {type(exc).__name__}", "Retry; the server log has details."
        ),
        status_code=500,
    )


def create_app(
    db_path: str,
    admin_token: Optional[str],
    base_url: str,
    *,
    trusted_proxies: Sequence[str] = (),
    schema_sources: Sequence[str] = ("loopback",),
    max_body_bytes: int = MAX_BODY_BYTES,
    login_throttle: Optional[LoginThrottle] = None,
) -> Starlette:
    """`trusted_proxies`: addresses (or networks) of reverse proxies whose X-Forwarded-Proto and
    X-Forwarded-For are believed; from anyone else those headers are ignored. `schema_sources`:
    where schema ingestion may fetch from (see `schemas.SourcePolicy`)."""
    faults = FaultInjector()
    policy = schemas.SourcePolicy(schema_sources)

    @contextlib.asynccontextmanager
    async def lifespan(app: Starlette) -> AsyncIterator[None]:
        yield
        app.state.store.close()

    routes = [
        Route("/v1/health", health, methods=["GET"]),
        Route("/v1/tenant", get_tenant, methods=["GET"]),
        Route("/v1/policies", list_policies, methods=["GET"]),
        Route("/v1/schemas", report_schemas, methods=["POST"]),
        Route("/v1/receipts", upload_receipts, methods=["POST"]),
        Route("/v1/agents/claim", claim_agent, methods=["POST"]),
        Route("/v1/approvals/requests", create_request, methods=["POST"]),
        Route("/v1/approvals/requests", list_requests, methods=["GET"]),
        Route("/v1/approvals/requests/{request_id}", get_request, methods=["GET"]),
        Route("/v1/approvals/requests/{request_id}/approve", approve_request, methods=["POST"]),
        Route("/v1/approvals/requests/{request_id}/deny", deny_request, methods=["POST"]),
        Route("/admin/api-keys", admin_create_key, methods=["POST"]),
        Route("/admin/api-keys/revoke", admin_revoke_key, methods=["POST"]),
        Route("/admin/approvers", admin_approvers, methods=["GET", "POST"]),
        Route("/admin/connect-tokens", admin_connect_token, methods=["POST"]),
        Route("/admin/agents", admin_agents, methods=["GET"]),
        Route("/admin/faults", admin_faults, methods=["POST", "DELETE"]),
        Route("/admin/receipts", admin_receipts, methods=["GET"]),
        Route("/admin/schemas", admin_schemas, methods=["GET"]),
        Route("/admin/approvals/requests/{request_id}/approve", admin_approve, methods=["POST"]),
        Route("/admin/approvals/requests/{request_id}/deny", admin_deny, methods=["POST"]),
        Route("/admin/reviewer-logins", admin_reviewer_login, methods=["POST"]),
        Route("/admin/reviewer-logins/{username}", admin_remove_reviewer_login, methods=["DELETE"]),
    ]
    routes += dashboard.routes()
    middleware = [
        Middleware(BodyLimitMiddleware, limit=max_body_bytes),
        Middleware(FaultMiddleware, injector=faults),
    ]
    if trusted_proxies:
        # Outermost: the scheme and the client address are the proxy's word before anything reads them.
        middleware.insert(0, Middleware(ProxyHeadersMiddleware, trusted_hosts=list(trusted_proxies)))
    app = Starlette(
        routes=routes,
        middleware=middleware,
        exception_handlers={ApiError: _api_error, HTTPException: _http_error, Exception: _server_error},
        lifespan=lifespan,
    )
    app.state.store = Store(db_path)
    app.state.reviewers = Reviewers(app.state.store)
    app.state.admin_token = admin_token
    app.state.base_url = base_url.rstrip("/")
    app.state.faults = faults
    app.state.schema_sources = policy
    app.state.login_throttle = login_throttle or LoginThrottle()
    return app
