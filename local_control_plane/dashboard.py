"""The reviewer pages: the dashboard link an agent prints (`/approvals?request=<id>`) opens here.

Server-rendered HTML. Every value from a request or the database goes through `_esc` (the
`_render` helper escapes whatever it is given that is not already `Html`), the pages carry a
Content-Security-Policy that admits only this origin's own script and style sheet, and every
form that changes state carries the session's token against cross-site request forgery. The
pages open only with a reviewer session (see `reviewers.py`); an agent's API key never opens
them. Approving and denying go through the store's rules: only a listed approver decides,
each approver counts once, a decided or expired request stays as it is.
"""

from __future__ import annotations

import asyncio
import hashlib
import hmac
import html
import json
import logging
import secrets
import time
from datetime import datetime, timezone
from typing import Any, Dict, Iterable, List, Optional, Tuple
from urllib.parse import parse_qs, quote

from starlette.requests import Request
from starlette.responses import JSONResponse, RedirectResponse, Response
from starlette.routing import Route

from local_control_plane.errors import ApiError
from local_control_plane.reviewers import SESSION_SECONDS, Reviewer, Reviewers
from local_control_plane.store import Store
from local_control_plane.throttle import LoginThrottle, retry_after
from orvex_cloud.redaction import redact

logger = logging.getLogger("local_control_plane.dashboard")

SESSION_COOKIE = "orvex_session"
LOGIN_CSRF_COOKIE = "orvex_login_csrf"
_MAX_FORM_BYTES = 64 * 1024
_MAX_REASON = 2000
_LIST_LIMIT = 100
_LIST_ARGS = 80

_SECURITY_HEADERS = {
    "Content-Security-Policy": (
        "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
        "connect-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'none'"
    ),
    "X-Frame-Options": "DENY",
    "X-Content-Type-Options": "nosniff",
    "Referrer-Policy": "same-origin",
    "Cache-Control": "no-store",
}


# -- escaping ---------------------------------------------------------------------


class Html(str):
    """Text that is already HTML (escaped or written here); everything else gets escaped."""


def _esc(value: Any) -> Html:
    if isinstance(value, Html):
        return value
    return Html(html.escape("" if value is None else str(value), quote=True))


def _render(template: str, **values: Any) -> Html:
    """`template` with each {name} replaced by the escaped value (Html values as they are)."""
    return Html(template.format(**{name: _esc(value) for name, value in values.items()}))


def _join(parts: Iterable[Html]) -> Html:
    return Html("".join(_esc(p) for p in parts))


# -- responses --------------------------------------------------------------------


def _page(
    title: str,
    body: Html,
    reviewer: Optional[Reviewer],
    *,
    status: int = 200,
    watch: str = "",
    state: str = "",
) -> Response:
    if reviewer is not None:
        who = _render(
            '<div class="who">Signed in as <b>{name}</b> · {tenant}'
            '<form method="post" action="/logout">{csrf}<button class="link">Sign out</button></form></div>',
            name=reviewer.approver_name,
            tenant=reviewer.tenant["name"],
            csrf=_csrf_field(reviewer.csrf_token),
        )
    else:
        who = Html("")
    document = _render(
        "<!doctype html>\n"
        '<html lang="en"><head><meta charset="utf-8">'
        '<meta name="viewport" content="width=device-width, initial-scale=1">'
        '<title>{title} · Orvex Cloud (local)</title><link rel="icon" href="data:,">'
        '<link rel="stylesheet" href="/static/dashboard.css">'
        '<script src="/static/dashboard.js" defer></script></head>'
        '<body data-watch="{watch}" data-state="{state}" data-now="{now}">'
        '<header><a class="brand" href="/approvals">Orvex Cloud <span>local control plane</span></a>'
        "{who}</header><main>{body}</main></body></html>",
        title=title,
        watch=watch,
        state=state,
        now=int(time.time() * 1000),
        who=who,
        body=body,
    )
    return Response(document, status_code=status, media_type="text/html", headers=_SECURITY_HEADERS)


def _csrf_field(token: str) -> Html:
    return _render('<input type="hidden" name="csrf_token" value="{token}">', token=token)


def _safe_next(target: Optional[str]) -> str:
    """A path on this server to go to after signing in; anything else goes to the list."""
    if not target or not target.startswith("/") or target.startswith("//") or "\\" in target:
        return "/approvals"
    if any(ord(c) < 32 or ord(c) == 127 for c in target):  # browsers drop tabs and line ends
        return "/approvals"
    return target


def _redirect(url: str) -> Response:
    return RedirectResponse(url, status_code=303, headers=_SECURITY_HEADERS)


def _to_login(request: Request) -> Response:
    target = request.url.path + (f"?{request.url.query}" if request.url.query else "")
    return _redirect("/login?next=" + quote(target, safe=""))


async def _form(request: Request) -> Dict[str, str]:
    """The fields of a url-encoded form (the first value of each); any other body has no fields
    (so it carries no form token either and changes nothing)."""
    if request.headers.get("content-type", "").split(";")[0].strip() != "application/x-www-form-urlencoded":
        return {}
    raw = b""
    async for chunk in request.stream():
        raw += chunk
        if len(raw) > _MAX_FORM_BYTES:
            raise ApiError(413, "too_large", "the form is too large")
    try:
        fields = parse_qs(raw.decode("utf-8"), keep_blank_values=True, strict_parsing=False)
    except UnicodeDecodeError as exc:
        raise ApiError(400, "validation_error", "the form is not UTF-8") from exc
    return {name: values[0] for name, values in fields.items()}


def _https(request: Request) -> bool:
    """Whether the browser reached us over https: directly, or through a proxy the operator
    declared trusted (whose X-Forwarded-Proto has then already set the scheme)."""
    return request.url.scheme == "https"


def _same_origin(request: Request) -> bool:
    """False when the browser says the form came from another origin."""
    origin = request.headers.get("origin")
    if origin is None or origin == "null":
        return origin is None
    own = f"{request.url.scheme}://{request.headers.get('host', '')}"
    return hmac.compare_digest(origin.encode(), own.encode())


def _reviewers(request: Request) -> Reviewers:
    return request.app.state.reviewers


def _store(request: Request) -> Store:
    return request.app.state.store


def _signed_in(request: Request) -> Optional[Reviewer]:
    return _reviewers(request).session(request.cookies.get(SESSION_COOKIE))


# -- formatting -------------------------------------------------------------------


def _parse_iso(text: Optional[str]) -> Optional[float]:
    if not text:
        return None
    return datetime.fromisoformat(text.replace("Z", "+00:00")).timestamp()


def _clock_text(text: Optional[str]) -> str:
    ts = _parse_iso(text)
    if ts is None:
        return "—"
    return datetime.fromtimestamp(ts, tz=timezone.utc).strftime("%Y-%m-%d %H:%M:%S UTC")


def _duration(seconds: float) -> str:
    seconds = max(0, int(seconds))
    if seconds >= 3600:
        return f"{seconds // 3600} h {seconds % 3600 // 60} min"
    if seconds >= 60:
        return f"{seconds // 60} min {seconds % 60} s"
    return f"{seconds} s"


def _short(value: str, length: int = 16) -> str:
    return value if len(value) <= length else value[:length] + "…"


class _Progress:
    """The m-of-n state of one request as this reviewer sees it."""

    def __init__(self, record: Dict[str, Any], names: Dict[str, str], reviewer: Reviewer) -> None:
        self.listed: List[str] = list(record["approver_keys"] or [])
        self.needed = max(record["threshold"] or 0, 1)
        self.signed = [r["approver_key"] for r in record["responses"]]
        self.names = names
        self.may_decide = not self.listed or reviewer.approver_key in self.listed
        self.has_signed = reviewer.approver_key in self.signed

    def name(self, key: str) -> str:
        return self.names.get(key, _short(key))

    @property
    def summary(self) -> str:
        of = f" of {len(self.listed)} listed" if self.listed else ""
        return f"{len(self.signed)} of {self.needed} approvals{of}"


def _fingerprint(records: Iterable[Dict[str, Any]]) -> str:
    """Changes whenever a shown request changes: its status or its approvals."""
    digest = hashlib.sha256()
    for record in records:
        digest.update(f"{record['id']}:{record['status']}:{len(record['responses'])};".encode())
    return digest.hexdigest()[:16]


# -- pages ------------------------------------------------------------------------

_STATUS_WORDS = {
    "pending": "waiting for a decision",
    "approved": "approved",
    "denied": "denied",
    "expired": "expired",
}

_DONE_MESSAGES = {
    "approved": "You approved this request.",
    "denied": "You denied this request.",
}


def _request_page(
    request: Request, reviewer: Reviewer, request_id: str, *, error: Optional[ApiError] = None
) -> Response:
    store = _store(request)
    try:
        record = store.get_request(reviewer.tenant["id"], request_id)
    except ApiError as exc:
        body = _render(
            '<section class="card"><h1>No such request</h1><p class="error">{message}</p>'
            '<p><a href="/approvals">See all requests</a></p></section>',
            message=exc.message,
        )
        return _page("Not found", body, reviewer, status=exc.status)
    names = {a["public_key"]: a["name"] for a in store.list_approvers()}
    progress = _Progress(record, names, reviewer)
    status = record["status"]

    notice = Html("")
    if error is not None:
        notice = _render('<p class="error" role="alert">{message}</p>', message=error.message)
    elif request.query_params.get("done") in _DONE_MESSAGES:
        notice = _render(
            '<p class="ok" role="status">{message}</p>', message=_DONE_MESSAGES[request.query_params["done"]]
        )

    rows: List[Html] = []
    for key in progress.listed or progress.signed:
        signed_at = next((r["approved_at"] for r in record["responses"] if r["approver_key"] == key), None)
        state = f"approved {_clock_text(signed_at)}" if signed_at else "not yet"
        you = " (you)" if key == reviewer.approver_key else ""
        rows.append(
            _render(
                '<li class="{cls}"><span class="mark">{mark}</span> <b>{name}</b>{you} '
                '<span class="muted">{state}</span> <code title="{key}">{short}</code></li>',
                cls="signed" if signed_at else "waiting",
                mark="✓" if signed_at else "…",
                name=progress.name(key),
                you=you,
                state=state,
                key=key,
                short=_short(key),
            )
        )
    if not progress.listed and status == "pending":
        rows.append(Html('<li class="any">Any reviewer of this tenant may approve.</li>'))

    expires_ts = _parse_iso(record["expires_at"]) or 0.0
    if status == "pending":
        time_left = _render(
            '<p class="time-left">Time left: <b data-expires="{ms}">{left}</b> (expires {at})</p>',
            ms=int(expires_ts * 1000),
            left=_duration(expires_ts - time.time()),
            at=_clock_text(record["expires_at"]),
        )
    else:
        time_left = Html("")

    decision: Html
    csrf = _csrf_field(reviewer.csrf_token)
    if status == "pending" and progress.may_decide:
        approve = Html("")
        if progress.has_signed:
            approve = _render(
                '<p class="ok">You have approved; waiting for {more} more approval(s).</p>',
                more=progress.needed - len(progress.signed),
            )
        else:
            approve = _render(
                '<form method="post" action="/approvals/{id}/approve" class="approve-form">{csrf}'
                '<button type="submit" class="approve" id="approve">Approve as {name}</button></form>',
                id=record["id"],
                csrf=csrf,
                name=reviewer.approver_name,
            )
        decision = _render(
            '<section class="decide"><h2>Your decision</h2>{approve}'
            '<form method="post" action="/approvals/{id}/deny" class="deny-form">{csrf}'
            '<label for="reason">Reason for denying (the agent sees it)</label>'
            '<textarea id="reason" name="reason" rows="2" maxlength="{max}"></textarea>'
            '<button type="submit" class="deny" id="deny">Deny</button></form></section>',
            approve=approve,
            id=record["id"],
            csrf=csrf,
            max=_MAX_REASON,
        )
    elif status == "pending":
        decision = _render(
            '<section class="decide"><p class="error">You ({name}) are not among the approvers of this '
            "request; only they can approve or deny it.</p></section>",
            name=reviewer.approver_name,
        )
    else:
        reason = ""
        if status == "denied":
            reason = record["denied_reason"] or "(no reason given)"
        elif status == "expired":
            reason = "Nobody decided before the request expired."
        decision = _render(
            '<section class="decide final final-{status}"><h2>{word} {at}</h2>{reason}'
            '<p class="muted">This request is decided and can no longer be changed.</p></section>',
            status=status,
            word=_STATUS_WORDS.get(status, status).capitalize(),
            at=_clock_text(record["decided_at"]),
            reason=_render('<p>Reason: <q id="denied-reason">{r}</q></p>', r=reason) if reason else Html(""),
        )

    view = store.argument_views([record["id"]])[record["id"]]
    metadata = record.get("metadata")
    if metadata is None:
        metadata_text = "—"
    elif view.metadata_is_args:
        metadata_text = "the arguments (as above)"
    else:
        metadata_text = json.dumps(redact(metadata), ensure_ascii=False)
    attestation = json.dumps(record.get("approval_context_attestation"), indent=2, ensure_ascii=False)
    body = _render(
        '<p class="crumbs"><a href="/approvals">← All requests</a></p>'
        '<section class="card" id="request" data-status="{status}">'
        '<div class="title-row"><h1>Tool call <code id="tool">{tool}</code></h1>'
        '<span class="badge badge-{status}" id="status">{word}</span></div>{notice}'
        '<div class="grid"><div><h2>Arguments</h2><pre id="arguments">{arguments}</pre></div>'
        '<div><h2>Approvals</h2><p class="progress-text" id="progress"><b>{summary}</b></p>'
        '<progress max="{needed}" value="{count}"></progress>'
        '<ul class="approvers" id="approvers">{rows}</ul>{time_left}</div></div>'
        "{decision}"
        "<h2>Warrant and request</h2><dl>"
        "<dt>Warrant</dt><dd><code>{warrant}</code></dd>"
        "<dt>Approvals required</dt><dd>{needed} from {listed}</dd>"
        "<dt>Agent (holder key)</dt><dd><code>{holder}</code></dd>"
        "<dt>Request hash</dt><dd><code>{hash}</code></dd>"
        "<dt>Policy</dt><dd>{policy}</dd>"
        "<dt>Requested</dt><dd>{created}</dd>"
        "<dt>Request id</dt><dd><code>{id}</code></dd>"
        "<dt>Metadata</dt><dd><code>{metadata}</code></dd></dl>"
        "<details><summary>Approval-context attestation</summary><pre>{attestation}</pre></details>"
        "</section>",
        status=status,
        tool=record["tool"],
        word=_STATUS_WORDS.get(status, status),
        notice=notice,
        arguments=view.text,
        summary=progress.summary,
        needed=progress.needed,
        count=min(len(progress.signed), progress.needed),
        rows=_join(rows),
        time_left=time_left,
        decision=decision,
        warrant=record["warrant_id"],
        listed=f"{len(progress.listed)} listed approvers"
        if progress.listed
        else "any reviewer of the tenant",
        holder=record["holder_key"],
        hash=record["request_hash"],
        policy=record["policy_id"] or "—",
        created=_clock_text(record["created_at"]),
        id=record["id"],
        metadata=metadata_text,
        attestation=attestation,
    )
    watch = "/approvals/state?request=" + quote(record["id"], safe="")
    return _page(
        f"{record['tool']} ({_STATUS_WORDS.get(status, status)})",
        body,
        reviewer,
        status=error.status if error is not None else 200,
        watch=watch,
        state=_fingerprint([record]),
    )


def _list_rows(
    store: Store, records: List[Dict[str, Any]], names: Dict[str, str], reviewer: Reviewer
) -> Html:
    rows: List[Html] = []
    # Enough of the stored text for the row, however long the arguments are.
    views = store.argument_views([r["id"] for r in records], max_chars=4 * _LIST_ARGS)
    for record in records:
        progress = _Progress(record, names, reviewer)
        args = " ".join(views[record["id"]].text.split())
        if record["status"] == "pending":
            expires_ts = _parse_iso(record["expires_at"]) or 0.0
            when = _render(
                '<span data-expires="{ms}">{left}</span> left',
                ms=int(expires_ts * 1000),
                left=_duration(expires_ts - time.time()),
            )
        else:
            when = _esc(_clock_text(record["decided_at"]))
        rows.append(
            _render(
                '<tr><td><a href="/approvals?request={qid}"><code>{tool}</code></a></td>'
                '<td class="args">{args}</td><td>{summary}</td><td>{created}</td><td>{when}</td>'
                '<td><span class="badge badge-{status}">{word}</span></td></tr>',
                qid=quote(record["id"], safe=""),
                tool=record["tool"],
                args=_short(args, _LIST_ARGS),
                summary=progress.summary,
                created=_clock_text(record["created_at"]),
                when=when,
                status=record["status"],
                word=_STATUS_WORDS.get(record["status"], record["status"]),
            )
        )
    return _join(rows)


def _list_records(store: Store, tenant_id: str) -> Tuple[List[Dict[str, Any]], List[Dict[str, Any]]]:
    pending = store.list_requests(tenant_id, status="pending", limit=_LIST_LIMIT)
    recent = [r for r in store.list_requests(tenant_id, limit=_LIST_LIMIT) if r["status"] != "pending"]
    return pending, recent[:50]


def _list_page(request: Request, reviewer: Reviewer) -> Response:
    store = _store(request)
    pending, recent = _list_records(store, reviewer.tenant["id"])
    names = {a["public_key"]: a["name"] for a in store.list_approvers()}
    head = Html(
        "<thead><tr><th>Tool</th><th>Arguments</th><th>Approvals</th><th>Requested</th>"
        "<th>Time left / decided</th><th>Status</th></tr></thead>"
    )
    empty_pending = Html(
        '<p class="muted">Nothing is waiting for a decision. This page updates by itself.</p>'
    )
    body = _render(
        '<section class="card"><h1>Waiting for a decision '
        '<span class="count" id="pending-count">{n}</span></h1>'
        "{pending}</section>"
        '<section class="card"><h2>Recent decisions</h2>{recent}</section>',
        n=len(pending),
        pending=_render(
            '<table id="pending">{head}<tbody>{rows}</tbody></table>',
            head=head,
            rows=_list_rows(store, pending, names, reviewer),
        )
        if pending
        else empty_pending,
        recent=_render(
            '<table id="recent">{head}<tbody>{rows}</tbody></table>',
            head=head,
            rows=_list_rows(store, recent, names, reviewer),
        )
        if recent
        else Html('<p class="muted">No decisions yet.</p>'),
    )
    return _page(
        "Approval requests", body, reviewer, watch="/approvals/state", state=_fingerprint(pending + recent)
    )


def _login_page(
    request: Request, next_url: str, *, error: Optional[ApiError] = None, username: str = ""
) -> Response:
    """The sign-in form with a form token of its own: a fresh one every time it is shown, so a
    token planted in the browser beforehand is never the one that signs in."""
    csrf = secrets.token_urlsafe(32)
    body = _render(
        '<section class="card narrow"><h1>Sign in to review approval requests</h1>{error}'
        '<form method="post" action="/login" id="login-form">'
        '<input type="hidden" name="csrf_token" value="{csrf}">'
        '<input type="hidden" name="next" value="{next}">'
        '<label for="username">User name</label>'
        '<input id="username" name="username" autocomplete="username" value="{username}">'
        '<label for="password">Password</label>'
        '<input id="password" name="password" type="password" autocomplete="current-password">'
        '<button type="submit" id="sign-in">Sign in</button></form>'
        '<p class="or">or</p>'
        '<form method="post" action="/login" id="token-form">'
        '<input type="hidden" name="csrf_token" value="{csrf}">'
        '<input type="hidden" name="next" value="{next}">'
        '<label for="token">Reviewer token</label>'
        '<input id="token" name="token" type="password" autocomplete="off" placeholder="ok_…">'
        '<button type="submit" id="sign-in-token">Sign in with token</button></form>'
        '<p class="muted">Agent API keys cannot open these pages: '
        "an agent must never approve its own calls.</p>"
        "</section>",
        error=_render('<p class="error" role="alert">{m}</p>', m=error.message) if error else Html(""),
        csrf=csrf,
        next=next_url,
        username=username,
    )
    response = _page("Sign in", body, None, status=error.status if error else 200)
    if error is not None and "Retry-After" in error.headers:
        response.headers["Retry-After"] = error.headers["Retry-After"]
    response.set_cookie(
        LOGIN_CSRF_COOKIE, csrf, httponly=True, samesite="strict", path="/login", secure=_https(request)
    )
    return response


# -- handlers ---------------------------------------------------------------------


async def home(request: Request) -> Response:
    return _redirect("/approvals")


async def login_form(request: Request) -> Response:
    next_url = _safe_next(request.query_params.get("next"))
    if _signed_in(request) is not None:
        return _redirect(next_url)
    return _login_page(request, next_url)


def _too_many(wait: float) -> ApiError:
    return ApiError(
        429,
        "too_many_sign_ins",
        f"Too many failed sign-ins; try again in {retry_after(wait)} s.",
        "Wait, then sign in again; ask your control plane's admin if you forgot your password.",
        {"Retry-After": retry_after(wait)},
    )


async def login(request: Request) -> Response:
    form = await _form(request)
    next_url = _safe_next(form.get("next"))
    expected = request.cookies.get(LOGIN_CSRF_COOKIE, "")
    given = form.get("csrf_token", "")
    if (
        not expected
        or not hmac.compare_digest(expected.encode(), given.encode())
        or not _same_origin(request)
    ):
        error = ApiError(403, "csrf_failed", "The sign-in form expired or came from another site; try again.")
        return _login_page(request, next_url, error=error)
    reviewers = _reviewers(request)
    throttle: LoginThrottle = request.app.state.login_throttle
    # The address as the server sees it: a forwarded one only from a proxy declared trusted.
    address = request.client.host if request.client else ""
    username = None if form.get("token") else form.get("username", "")
    wait = throttle.admit(username, address)
    if wait is not None:
        logger.warning("sign-in refused for %.1f s more: too many failures (%r)", wait, username)
        return _login_page(request, next_url, error=_too_many(wait), username=username or "")
    try:
        if form.get("token"):
            token, reviewer = reviewers.sign_in_with_token(form["token"])
        else:
            # The password hash takes a while on purpose: off the event loop.
            token, reviewer = await asyncio.get_running_loop().run_in_executor(
                None, reviewers.sign_in_with_password, form.get("username", ""), form.get("password", "")
            )
    except ApiError as exc:
        return _login_page(request, next_url, error=exc, username=form.get("username", ""))
    throttle.succeeded(username, address)
    logger.info("reviewer %s signed in (%s)", reviewer.approver_name, reviewer.signed_in_with)
    response = _redirect(next_url)
    response.set_cookie(
        SESSION_COOKIE,
        token,
        max_age=SESSION_SECONDS,
        httponly=True,
        samesite="lax",
        path="/",
        secure=_https(request),
    )
    response.delete_cookie(LOGIN_CSRF_COOKIE, path="/login", secure=_https(request), httponly=True)
    return response


def _check_csrf(request: Request, reviewer: Reviewer, form: Dict[str, str]) -> Optional[ApiError]:
    given = form.get("csrf_token", "")
    if not hmac.compare_digest(given.encode(), reviewer.csrf_token.encode()) or not _same_origin(request):
        return ApiError(
            403,
            "csrf_failed",
            "This form did not come from this page (its security token is missing or wrong); "
            "nothing was changed. Reload the page and decide again.",
        )
    return None


async def logout(request: Request) -> Response:
    reviewer = _signed_in(request)
    if reviewer is not None:
        refused = _check_csrf(request, reviewer, await _form(request))
        if refused is not None:
            return _page(
                "Not signed out",
                _render('<p class="error" role="alert">{m}</p>', m=refused.message),
                reviewer,
                status=403,
            )
        _reviewers(request).sign_out(request.cookies.get(SESSION_COOKIE))
    response = _redirect("/login")
    response.delete_cookie(SESSION_COOKIE, path="/", secure=_https(request), httponly=True)
    return response


async def approvals(request: Request) -> Response:
    reviewer = _signed_in(request)
    if reviewer is None:
        return _to_login(request)
    request_id = request.query_params.get("request")
    if request_id:
        return _request_page(request, reviewer, request_id)
    return _list_page(request, reviewer)


async def state(request: Request) -> Response:
    """What the pages' script watches: a fingerprint that changes with the shown requests."""
    reviewer = _signed_in(request)
    if reviewer is None:
        return JSONResponse({"signed_in": False}, status_code=401, headers=_SECURITY_HEADERS)
    store = _store(request)
    request_id = request.query_params.get("request")
    try:
        if request_id:
            records = [store.get_request(reviewer.tenant["id"], request_id)]
        else:
            pending, recent = _list_records(store, reviewer.tenant["id"])
            records = pending + recent
    except ApiError as exc:
        return JSONResponse(exc.body(), status_code=exc.status, headers=_SECURITY_HEADERS)
    body: Dict[str, Any] = {"fingerprint": _fingerprint(records)}
    if request_id:
        body["status"] = records[0]["status"]
        body["approvals"] = len(records[0]["responses"])
    return JSONResponse(body, headers=_SECURITY_HEADERS)


async def decide(request: Request) -> Response:
    request_id = request.path_params["request_id"]
    decision = request.path_params["decision"]
    if decision not in ("approve", "deny"):
        return JSONResponse({"error": {"code": "not_found", "message": "no such page"}}, status_code=404)
    reviewer = _signed_in(request)
    if reviewer is None:
        body = Html(
            '<section class="card"><h1>Sign in first</h1><p class="error">Your session ended; '
            'nothing was changed.</p><p><a href="/login">Sign in</a></p></section>'
        )
        return _page("Sign in first", body, None, status=401)
    form = await _form(request)
    refused = _check_csrf(request, reviewer, form)
    if refused is not None:
        logger.warning("refused a %s of %s without the page's token", decision, request_id)
        return _request_page(request, reviewer, request_id, error=refused)
    store = _store(request)
    try:
        if decision == "approve":
            store.approve(reviewer.tenant["id"], request_id, reviewer.approver_key)
        else:
            reason = form.get("reason", "").strip()[:_MAX_REASON] or None
            store.deny(reviewer.tenant["id"], request_id, reason, reviewer.approver_key)
    except ApiError as exc:
        return _request_page(request, reviewer, request_id, error=exc)
    logger.info(
        "approval request %s: %s by %s on the reviewer page", request_id, decision, reviewer.approver_name
    )
    done = "approved" if decision == "approve" else "denied"
    return _redirect(f"/approvals?request={quote(request_id, safe='')}&done={done}")


# -- static files -----------------------------------------------------------------

_CSS = """
:root { --ink: #1d2330; --muted: #6a7385; --line: #e3e6ec; --bg: #f5f6f9; --ok: #137a3c;
  --bad: #b3261e; --wait: #8a5a00; --accent: #2f5bea; }
* { box-sizing: border-box; }
body { margin: 0; font: 15px/1.45 system-ui, -apple-system, "Segoe UI", Roboto, sans-serif;
  color: var(--ink); background: var(--bg); }
header { display: flex; justify-content: space-between; align-items: center; padding: 10px 24px;
  background: #fff; border-bottom: 1px solid var(--line); }
.brand { font-weight: 700; color: var(--ink); text-decoration: none; }
.brand span { font-weight: 400; color: var(--muted); margin-left: 6px; }
.who { color: var(--muted); display: flex; gap: 8px; align-items: center; }
.who form { display: inline; }
main { max-width: 1040px; margin: 24px auto; padding: 0 16px; }
.card { background: #fff; border: 1px solid var(--line); border-radius: 10px; padding: 20px 24px;
  margin-bottom: 18px; }
.narrow { max-width: 440px; margin: 40px auto; }
h1 { font-size: 22px; margin: 0 0 12px; } h2 { font-size: 16px; margin: 18px 0 8px; }
code { font: 13px/1.4 ui-monospace, SFMono-Regular, Menlo, monospace; word-break: break-all; }
h1 code { font-size: 20px; } td code, .approvers code { word-break: normal; }
pre { background: #f0f2f6; border-radius: 6px; padding: 10px 12px; overflow: auto; max-height: 320px;
  font: 13px/1.45 ui-monospace, SFMono-Regular, Menlo, monospace; white-space: pre-wrap;
  word-break: break-word; }
.title-row { display: flex; gap: 12px; align-items: center; justify-content: space-between; }
.badge { display: inline-block; padding: 3px 10px; border-radius: 999px; font-size: 13px;
  font-weight: 600; white-space: nowrap; }
.badge-pending { background: #fff4d6; color: var(--wait); }
.badge-approved { background: #dcf5e4; color: var(--ok); }
.badge-denied { background: #fde2e0; color: var(--bad); }
.badge-expired { background: #eceef2; color: var(--muted); }
.grid { display: grid; grid-template-columns: 1fr 1fr; gap: 24px; }
@media (max-width: 760px) { .grid { grid-template-columns: 1fr; } }
progress { width: 100%; height: 12px; accent-color: var(--ok); }
.approvers { list-style: none; padding: 0; margin: 10px 0; }
.approvers li { padding: 5px 0; border-bottom: 1px dashed var(--line); }
.approvers .signed .mark { color: var(--ok); font-weight: 700; }
.approvers .waiting .mark { color: var(--wait); }
.muted { color: var(--muted); }
.time-left b { color: var(--wait); }
.decide { border-top: 1px solid var(--line); margin-top: 18px; padding-top: 4px; }
.decide form { margin: 10px 0; }
.final-approved h2 { color: var(--ok); } .final-denied h2 { color: var(--bad); }
label { display: block; font-weight: 600; margin: 12px 0 4px; }
input, textarea { width: 100%; padding: 8px 10px; border: 1px solid #c9ced8; border-radius: 6px;
  font: inherit; }
button { font: inherit; font-weight: 600; padding: 9px 18px; border-radius: 6px; border: 0;
  cursor: pointer; background: var(--accent); color: #fff; margin-top: 10px; }
button.approve { background: var(--ok); font-size: 16px; padding: 11px 26px; }
button.deny { background: #fff; color: var(--bad); border: 1px solid var(--bad); }
button.link { background: none; color: var(--accent); padding: 0; margin: 0; font-weight: 400; }
.error { background: #fde2e0; color: var(--bad); padding: 8px 12px; border-radius: 6px; }
.ok { background: #dcf5e4; color: var(--ok); padding: 8px 12px; border-radius: 6px; }
.or { text-align: center; color: var(--muted); margin: 14px 0 0; }
table { width: 100%; border-collapse: collapse; }
th, td { text-align: left; padding: 8px 6px; border-bottom: 1px solid var(--line); vertical-align: top; }
th { font-size: 13px; color: var(--muted); font-weight: 600; }
td.args { color: var(--muted); font: 13px ui-monospace, SFMono-Regular, Menlo, monospace; }
.count { background: var(--accent); color: #fff; border-radius: 999px; padding: 1px 9px; font-size: 14px;
  vertical-align: middle; }
dl { display: grid; grid-template-columns: max-content 1fr; gap: 4px 16px; margin: 0; }
dt { color: var(--muted); } dd { margin: 0; }
.stale { position: fixed; bottom: 16px; left: 50%; transform: translateX(-50%); background: var(--ink);
  color: #fff; padding: 10px 16px; border-radius: 8px; }
.stale a { color: #fff; }
"""

_JS = """
(function () {
  "use strict";
  var body = document.body;
  var skew = Number(body.dataset.now || Date.now()) - Date.now();
  function fmt(ms) {
    var s = Math.max(0, Math.floor(ms / 1000));
    if (s >= 3600) return Math.floor(s / 3600) + " h " + Math.floor(s % 3600 / 60) + " min";
    if (s >= 60) return Math.floor(s / 60) + " min " + (s % 60) + " s";
    return s + " s";
  }
  function tick() {
    var now = Date.now() + skew;
    document.querySelectorAll("[data-expires]").forEach(function (el) {
      var left = Number(el.dataset.expires) - now;
      el.textContent = left > 0 ? fmt(left) : "expired";
    });
  }
  tick();
  setInterval(tick, 1000);
  var watch = body.dataset.watch;
  if (!watch) return;
  // What the page shows; a poll that sees anything else reloads it.
  var seen = body.dataset.state || null;
  function changed() {
    var reason = document.getElementById("reason");
    if (reason && reason.value) {
      if (!document.querySelector(".stale")) {
        var note = document.createElement("div");
        note.className = "stale";
        note.appendChild(document.createTextNode("This request changed. "));
        var link = document.createElement("a");
        link.href = location.href;
        link.textContent = "Reload";
        note.appendChild(link);
        body.appendChild(note);
      }
      return;
    }
    location.reload();
  }
  function poll() {
    fetch(watch, {credentials: "same-origin", cache: "no-store"}).then(function (r) {
      return r.ok ? r.json() : null;
    }).then(function (data) {
      if (!data) return;
      if (seen === null) seen = data.fingerprint;
      else if (data.fingerprint !== seen) changed();
    }).catch(function () {});
  }
  poll();
  setInterval(poll, 1500);
})();
"""


def _static(content: str, media_type: str) -> Any:
    etag = '"' + hashlib.sha256(content.encode()).hexdigest()[:16] + '"'

    async def serve(request: Request) -> Response:
        return Response(
            content, media_type=media_type, headers={"ETag": etag, "X-Content-Type-Options": "nosniff"}
        )

    return serve


def routes() -> List[Route]:
    """The reviewer pages, to add to the app's routes."""
    return [
        Route("/", home, methods=["GET"]),
        Route("/login", login_form, methods=["GET"]),
        Route("/login", login, methods=["POST"]),
        Route("/logout", logout, methods=["POST"]),
        Route("/approvals", approvals, methods=["GET"]),
        Route("/approvals/state", state, methods=["GET"]),
        Route("/approvals/{request_id}/{decision:str}", decide, methods=["POST"]),
        Route("/static/dashboard.css", _static(_CSS, "text/css"), methods=["GET"]),
        Route("/static/dashboard.js", _static(_JS, "text/javascript"), methods=["GET"]),
    ]
