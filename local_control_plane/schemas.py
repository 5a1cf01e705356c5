"""Schema ingestion for POST /v1/schemas: tool manifests become policy templates.

Three sources: a tool list sent in the body ({"type", "content": {"tools": [...]}}), the URL of a
static schema document fetched with a plain GET ({"type", "url"}; a tool manifest, or an OpenAPI
document when "type" is "openapi"), and a live Model Context Protocol server that this control
plane connects to itself ({"type": "toolport_server", "url", "auth", "dry_run", "filter",
"combine_as"}: initialize, then the tool listing page by page over streamable HTTP).

Every tool becomes one template (or all of them one, with "combine_as"); a tool that cannot be
read becomes an entry of "errors" and the others are still ingested. A dry run creates nothing
and answers with "previews".

An agent names the URL, so the control plane fetches only from the sources its operator allows
(`SourcePolicy`: by default loopback addresses, since this server is a local tool; else listed
origins, or none), never follows a redirect, ignores proxy settings from the environment and
reads at most `MAX_SOURCE_BYTES` within `FETCH_DEADLINE` seconds from one source.
"""

from __future__ import annotations

import base64
import ipaddress
import uuid
from typing import Any, AsyncIterator, Dict, List, Optional, Sequence, Tuple

import anyio
import httpx

from local_control_plane.errors import ApiError, bad_request
from local_control_plane.limits import MAX_BODY_BYTES, LimitExceeded, loads_json

SCHEMA_TYPES = ("toolport", "openapi", "toolport_server")
MAX_SOURCE_BYTES = MAX_BODY_BYTES
FETCH_DEADLINE = 20.0
_MAX_PAGES = 100
_MAX_TOOLS = 1000
_FETCH_TIMEOUT = 10.0
_DEFAULT_PORTS = {"http": 80, "https": 443}


class SourcePolicy:
    """Where schema ingestion may fetch from. `sources`: "loopback" (127.0.0.0/8, ::1 and the
    name localhost, on any port), origins such as "https://tools.example:8443", or just "none".
    Other host names are refused without being resolved, so a name cannot be pointed elsewhere."""

    def __init__(self, sources: Sequence[str] = ("loopback",)) -> None:
        self.loopback = False
        self.origins: List[Tuple[str, str, int]] = []
        for source in sources:
            if source == "loopback":
                self.loopback = True
            elif source == "none":
                if len(sources) > 1:
                    raise ValueError('"none" allows no schema source and cannot be combined with others')
            else:
                origin = _origin(source)
                url = httpx.URL(source)
                if origin is None or url.path not in ("", "/") or url.query or url.userinfo:
                    raise ValueError(
                        f"a schema source must be \"loopback\", \"none\" or an origin like "
                        f"https://host[:port], not {source!r}"
                    )
                self.origins.append(origin)

    def describe(self) -> str:
        allowed = (["loopback addresses"] if self.loopback else []) + [
            f"{scheme}://{host}:{port}" for scheme, host, port in self.origins
        ]
        return ", ".join(allowed) or "no source"

    def check(self, url: str) -> None:
        """ApiError 403 "schema_source_forbidden" unless `url` is on an allowed source."""
        origin = _origin(url)
        if origin is not None and (origin in self.origins or (self.loopback and _is_loopback(origin[1]))):
            return
        raise ApiError(
            403,
            "schema_source_forbidden",
            f"this control plane does not fetch schemas from {url!r}; it fetches only from "
            f"{self.describe()}",
            'Send the tools in the body ("content": {"tools": [...]}), or ask the operator to allow '
            "the origin (python -m local_control_plane --schema-source ORIGIN).",
        )


def _origin(url: str) -> Optional[Tuple[str, str, int]]:
    try:
        parsed = httpx.URL(url)
    except Exception:  # httpx's own error types for a URL it cannot read
        return None
    if parsed.scheme not in _DEFAULT_PORTS or not parsed.host:
        return None
    return parsed.scheme, parsed.host.lower(), parsed.port or _DEFAULT_PORTS[parsed.scheme]


def _is_loopback(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        address = ipaddress.ip_address(host)
    except ValueError:
        return False
    if isinstance(address, ipaddress.IPv6Address) and address.ipv4_mapped is not None:
        address = address.ipv4_mapped
    return address.is_loopback


def _too_large(what: str) -> ApiError:
    return ApiError(
        502,
        "schema_source_too_large",
        f"the {what} sent more than {MAX_SOURCE_BYTES} bytes",
        "Serve a smaller document, or send the tools in the body.",
    )
_OPENAPI_METHODS = ("get", "put", "post", "delete", "patch", "head", "options")


def _unreachable(what: str, exc: BaseException) -> ApiError:
    reason = f"no complete answer within {FETCH_DEADLINE:g} s" if isinstance(exc, TimeoutError) else exc
    return ApiError(
        502,
        "schema_source_unreachable",
        f"could not read the {what}: {reason}",
        'Check that the URL is reachable from Orvex Cloud and serves what "type" says.',
    )


def _auth_headers(auth: Any) -> Tuple[Dict[str, str], Optional[Tuple[str, str]]]:
    if not auth:
        return {}, None
    if not isinstance(auth, dict):
        raise bad_request("auth must be an object")
    kind = auth.get("type")
    if kind == "bearer" and isinstance(auth.get("token"), str):
        return {"Authorization": f"Bearer {auth['token']}"}, None
    if kind == "api_key" and isinstance(auth.get("token"), str):
        return {str(auth.get("header") or "X-API-Key"): auth["token"]}, None
    if kind == "basic" and isinstance(auth.get("username"), str) and isinstance(auth.get("password"), str):
        return {}, (auth["username"], auth["password"])
    raise bad_request(
        'auth must be {"type": "bearer", "token"}, {"type": "api_key", "header", "token"} '
        'or {"type": "basic", "username", "password"}'
    )


async def _server_tools(url: str, auth: Any) -> List[Dict[str, Any]]:
    """Every tool a protocol server lists: initialize, then tools/list until no cursor is left
    (at most `_MAX_PAGES` pages and `_MAX_TOOLS` tools)."""
    try:
        import httpx2
        import mcp_types as types
        from mcp import ClientSession
        from mcp.client.streamable_http import streamable_http_client
    except ImportError as exc:  # the SDK needs CPython 3.10+
        raise ApiError(
            501, "toolport_unavailable", f"this control plane cannot speak the tool protocol: {exc}"
        ) from exc
    headers, basic = _auth_headers(auth)
    if basic is not None:
        token = base64.b64encode(f"{basic[0]}:{basic[1]}".encode()).decode("ascii")
        headers["Authorization"] = f"Basic {token}"
    tools: List[Dict[str, Any]] = []
    budget = _Budget()

    class CappedStream(httpx2.AsyncByteStream):  # type: ignore[misc]
        def __init__(self, inner: Any) -> None:
            self.inner = inner

        async def __aiter__(self) -> AsyncIterator[bytes]:
            async for chunk in self.inner:
                budget.spend(len(chunk))
                yield chunk

        async def aclose(self) -> None:
            await self.inner.aclose()

    class CappedTransport(httpx2.AsyncBaseTransport):  # type: ignore[misc]
        """Every answer of the tool server counts against one budget of bytes."""

        def __init__(self) -> None:
            self.inner = httpx2.AsyncHTTPTransport(trust_env=False)

        async def handle_async_request(self, request: Any) -> Any:
            response = await self.inner.handle_async_request(request)
            response.stream = CappedStream(response.stream)
            return response

        async def aclose(self) -> None:
            await self.inner.aclose()

    try:
        with anyio.fail_after(FETCH_DEADLINE):
            async with httpx2.AsyncClient(
                headers=headers,
                timeout=_FETCH_TIMEOUT,
                transport=CappedTransport(),
                follow_redirects=False,
                trust_env=False,
            ) as http:
                async with streamable_http_client(url, http_client=http) as (read, write):
                    async with ClientSession(read, write, read_timeout_seconds=_FETCH_TIMEOUT) as session:
                        await session.initialize()
                        cursor: Optional[str] = None
                        for _ in range(_MAX_PAGES):
                            params = types.PaginatedRequestParams(cursor=cursor) if cursor else None
                            page = await session.list_tools(params=params)
                            tools.extend(t.model_dump(by_alias=True, exclude_none=True) for t in page.tools)
                            cursor = page.next_cursor
                            if not cursor or len(tools) >= _MAX_TOOLS:
                                break
    except ApiError:
        raise
    except Exception as exc:
        if budget.exceeded:  # seen by the protocol client's reader task; it fails in its own way
            raise _too_large("tool server") from exc
        raise _unreachable("tool server", exc) from exc
    return tools[:_MAX_TOOLS]


class _Budget:
    """Bytes read from one source so far; past MAX_SOURCE_BYTES reading stops."""

    def __init__(self) -> None:
        self.spent = 0
        self.exceeded = False

    def spend(self, n: int) -> None:
        self.spent += n
        if self.spent > MAX_SOURCE_BYTES:
            self.exceeded = True
            raise _too_large("schema source")


def _openapi_tools(document: Dict[str, Any]) -> List[Dict[str, Any]]:
    tools: List[Dict[str, Any]] = []
    for path, operations in (document.get("paths") or {}).items():
        if not isinstance(operations, dict):
            continue
        for method in _OPENAPI_METHODS:
            op = operations.get(method)
            if not isinstance(op, dict):
                continue
            properties: Dict[str, Any] = {}
            for param in op.get("parameters") or ():
                if isinstance(param, dict) and isinstance(param.get("name"), str):
                    properties[param["name"]] = param.get("schema") or {}
            body = ((op.get("requestBody") or {}).get("content") or {}).get("application/json") or {}
            schema = body.get("schema") or {}
            if isinstance(schema, dict):
                properties.update(schema.get("properties") or {})
            tools.append(
                {
                    "name": op.get("operationId") or f"{method}_{path}",
                    "description": op.get("summary") or op.get("description") or "",
                    "inputSchema": {"type": "object", "properties": properties},
                }
            )
    return tools


async def _read_document(url: str) -> bytes:
    budget = _Budget()
    async with httpx.AsyncClient(timeout=_FETCH_TIMEOUT, follow_redirects=False, trust_env=False) as http:
        async with http.stream("GET", url) as resp:
            resp.raise_for_status()
            declared = resp.headers.get("content-length", "")
            if declared.isdigit() and int(declared) > MAX_SOURCE_BYTES:
                raise _too_large("schema document")
            chunks = []
            async for chunk in resp.aiter_bytes():
                budget.spend(len(chunk))
                chunks.append(chunk)
    return b"".join(chunks)


async def _document_tools(url: str, schema_type: str) -> List[Any]:
    try:
        with anyio.fail_after(FETCH_DEADLINE):
            raw = await _read_document(url)
        document = loads_json(raw)
    except ApiError:
        raise
    except LimitExceeded as exc:
        raise bad_request(f"the schema document holds {exc}") from exc
    except Exception as exc:
        raise _unreachable("schema document", exc) from exc
    if schema_type == "openapi":
        if not isinstance(document, dict):
            raise bad_request("the OpenAPI document is not a JSON object")
        return _openapi_tools(document)
    if isinstance(document, dict):
        document = document.get("tools")
    if not isinstance(document, list):
        raise bad_request("the schema document has no tool list", 'Serve {"tools": [...]} at the URL.')
    return document


def _template(tool: Any, index: int, errors: List[Dict[str, Any]]) -> Optional[Dict[str, Any]]:
    if not isinstance(tool, dict) or not isinstance(tool.get("name"), str) or not tool["name"]:
        errors.append({"index": index, "error": 'a tool needs a non-empty "name"'})
        return None
    schema = tool.get("inputSchema", tool.get("input_schema", {}))
    if not isinstance(schema, dict):
        errors.append({"index": index, "tool": tool["name"], "error": '"inputSchema" must be an object'})
        return None
    return {"name": tool["name"], "description": str(tool.get("description") or ""), "inputSchema": schema}


async def ingest(
    body: Dict[str, Any], policy: SourcePolicy
) -> Tuple[Dict[str, Any], List[Dict[str, Any]]]:
    """(the answer without template ids, the templates to store) for one ingestion body; a URL is
    fetched only when `policy` allows it."""
    schema_type = body.get("type")
    if schema_type not in SCHEMA_TYPES:
        raise bad_request(f"type must be one of {', '.join(SCHEMA_TYPES)}, got {schema_type!r}")
    url = body.get("url")
    if schema_type == "toolport_server":
        if not isinstance(url, str) or not url:
            raise bad_request("url must be the tool server's endpoint")
        policy.check(url)
        tools: List[Any] = await _server_tools(url, body.get("auth"))
    elif isinstance(body.get("content"), dict) and isinstance(body["content"].get("tools"), list):
        tools = body["content"]["tools"]
    elif isinstance(url, str) and url:
        policy.check(url)
        tools = await _document_tools(url, str(schema_type))
    else:
        raise bad_request('send "content": {"tools": [...]} or the "url" of a schema document')
    errors: List[Dict[str, Any]] = []
    templates = [t for t in (_template(tool, i, errors) for i, tool in enumerate(tools)) if t is not None]
    wanted = body.get("filter")
    if wanted:
        if not isinstance(wanted, list) or not all(isinstance(n, str) for n in wanted):
            raise bad_request("filter must be a list of tool names")
        names = {t["name"] for t in templates}
        errors.extend({"tool": n, "error": "not listed by the source"} for n in wanted if n not in names)
        templates = [t for t in templates if t["name"] in set(wanted)]
    combine_as = body.get("combine_as")
    if combine_as and templates:
        templates = [{"name": str(combine_as), "description": "", "tools": templates}]
    if body.get("dry_run"):
        return {"templates_created": 0, "template_ids": [], "errors": errors, "previews": templates}, []
    for template in templates:
        template["id"] = f"tpl_{uuid.uuid4().hex}"
    answer = {
        "templates_created": len(templates),
        "template_ids": [t["id"] for t in templates],
        "errors": errors,
    }
    return answer, templates
