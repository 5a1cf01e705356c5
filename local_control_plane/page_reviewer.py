"""A reviewer at the dashboard pages, driven over HTTP as a browser drives them.

Signs in through the sign-in form, reads the page's token against cross-site request forgery
and posts the page's own Approve and Deny forms. The demo's unattended reviewer and the tests
use it; a person uses a browser.
"""

from __future__ import annotations

import html
import re
from typing import Any, Dict, Optional
from urllib.parse import quote

import httpx

from local_control_plane.harness import ControlPlaneError

_CSRF = re.compile(r'name="csrf_token" value="([^"]*)"')
_ERROR = re.compile(r'<p class="error" role="alert">(.*?)</p>', re.S)


def _refusal(response: httpx.Response) -> ControlPlaneError:
    match = _ERROR.search(response.text)
    message = html.unescape(match.group(1)) if match else response.text[:300]
    return ControlPlaneError(response.status_code, message)


class ReviewerPage:
    """One browser-like session of a reviewer on the local control plane's pages."""

    def __init__(self, base_url: str) -> None:
        self._http = httpx.Client(base_url=base_url.rstrip("/"), follow_redirects=False, timeout=10.0)

    def __enter__(self) -> ReviewerPage:
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def close(self) -> None:
        self._http.close()

    @property
    def cookies(self) -> httpx.Cookies:
        return self._http.cookies

    def sign_in(
        self, username: Optional[str] = None, password: Optional[str] = None, *, token: Optional[str] = None
    ) -> ReviewerPage:
        """With a local login, or with a reviewer token; ControlPlaneError when refused."""
        form = self._http.get("/login")
        match = _CSRF.search(form.text)
        if match is None:
            raise ControlPlaneError(form.status_code, "the sign-in page has no form token")
        fields = {"csrf_token": html.unescape(match.group(1)), "next": "/approvals"}
        if token is not None:
            fields["token"] = token
        else:
            fields.update(username=username or "", password=password or "")
        response = self._http.post("/login", data=fields)
        if response.status_code != 303:
            raise _refusal(response)
        return self

    def page(self, request_id: str) -> httpx.Response:
        """The request page (the link an agent prints)."""
        return self._http.get(f"/approvals?request={quote(request_id, safe='')}")

    def csrf_token(self, request_id: Optional[str] = None) -> str:
        """The session's form token, as the request page (or the list page) carries it."""
        response = self._http.get("/approvals") if request_id is None else self.page(request_id)
        match = _CSRF.search(response.text)
        if response.status_code != 200 or match is None:
            raise _refusal(response)
        return html.unescape(match.group(1))

    def post(self, request_id: str, decision: str, fields: Dict[str, str]) -> httpx.Response:
        """POSTs a decision form as it stands (for tests that forge or leave out fields)."""
        return self._http.post(f"/approvals/{quote(request_id, safe='')}/{decision}", data=fields)

    def approve(self, request_id: str) -> None:
        """Presses Approve on the request page; ControlPlaneError when the page refuses."""
        response = self.post(request_id, "approve", {"csrf_token": self.csrf_token(request_id)})
        if response.status_code != 303:
            raise _refusal(response)

    def deny(self, request_id: str, reason: str = "") -> None:
        """Presses Deny with `reason`; ControlPlaneError when the page refuses."""
        token = self.csrf_token(request_id)
        response = self.post(request_id, "deny", {"csrf_token": token, "reason": reason})
        if response.status_code != 303:
            raise _refusal(response)
