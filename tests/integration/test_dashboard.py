"""The reviewer pages over HTTP, as a browser submits them: sign-in, the forms' token against
cross-site request forgery, and the rules of a decision (who may decide, once, while pending)."""

import re
import time
import uuid

import httpx
import pytest
from reviewing import create_pending, gated_request, status_of

from local_control_plane.harness import ControlPlaneError
from local_control_plane.page_reviewer import ReviewerPage


@pytest.fixture(scope="module")
def logins(control_plane):
    """Local logins {name: {"username", "password", "approver", ...}} of tenant "acme"."""
    return {name: control_plane.create_login(name) for name in ("alice", "bob", "carol")}


@pytest.fixture
def page(control_plane, logins):
    """alice, signed in on the pages."""
    with ReviewerPage(control_plane.url) as reviewer:
        yield reviewer.sign_in("alice", logins["alice"]["password"])


@pytest.fixture
def tool():
    return f"transfer_{uuid.uuid4().hex[:6]}"


def test_sign_in_paths(control_plane, logins, api_key):
    reviewer_token = control_plane.create_reviewer("alice")["api_key"]
    revoked = control_plane.create_reviewer("alice")["api_key"]
    control_plane.revoke_key(revoked)
    refused = [
        ({"username": "alice", "password": "wrong password"}, 401, "user name or the password is wrong"),
        ({"username": "mallory", "password": "whatever1"}, 401, "user name or the password is wrong"),
        ({"token": api_key}, 403, "agent API key"),
        ({"token": revoked}, 401, "revoked"),
        ({"token": "ok_not_a_key"}, 401, "not known"),
    ]
    for fields, status, message in refused:
        with ReviewerPage(control_plane.url) as reviewer, pytest.raises(ControlPlaneError) as info:
            reviewer.sign_in(fields.get("username"), fields.get("password"), token=fields.get("token"))
        assert (info.value.status_code, message in str(info.value)) == (status, True), fields
    for fields in ({"username": "alice", "password": logins["alice"]["password"]}, {"token": reviewer_token}):
        with ReviewerPage(control_plane.url) as reviewer:
            reviewer.sign_in(fields.get("username"), fields.get("password"), token=fields.get("token"))
            assert "Signed in as <b>alice</b>" in reviewer._http.get("/approvals").text
    # A session opened with a reviewer token ends when the token is revoked.
    with ReviewerPage(control_plane.url) as reviewer:
        reviewer.sign_in(token=reviewer_token)
        control_plane.revoke_key(reviewer_token)
        assert reviewer._http.get("/approvals").status_code == 303


def test_pages_need_a_reviewer_session(control_plane, api_key):
    # An agent's key, in any place a browser could carry it, opens nothing.
    for headers in ({}, {"Authorization": f"Bearer {api_key}"}):
        response = httpx.get(f"{control_plane.url}/approvals?request=apr_1", headers=headers)
        assert response.status_code == 303
        assert response.headers["location"] == "/login?next=%2Fapprovals%3Frequest%3Dapr_1"
    assert httpx.get(f"{control_plane.url}/approvals/state").status_code == 401
    # A sign-in form posted without its own token (from another site) is refused.
    response = httpx.post(f"{control_plane.url}/login", data={"token": api_key})
    assert response.status_code == 403 and "orvex_session" not in response.cookies


@pytest.mark.parametrize(
    "target", ["//evil.example/x", "https://evil.example/", "/\\evil.example", "/\t/evil.example"]
)
def test_sign_in_goes_back_only_to_this_server(control_plane, logins, target):
    with httpx.Client(base_url=control_plane.url) as http:
        form = http.get("/login", params={"next": target})
        csrf = form.cookies["orvex_login_csrf"]
        fields = {
            "csrf_token": csrf,
            "next": target,
            "username": "alice",
            "password": logins["alice"]["password"],
        }
        response = http.post("/login", data=fields)
    assert response.status_code == 303 and response.headers["location"] == "/approvals"


def test_forged_decisions_are_refused(control_plane, api_key, logins, page, tool):
    request_id = create_pending(control_plane, api_key, gated_request(tool))
    token = page.csrf_token(request_id)
    with ReviewerPage(control_plane.url) as other:
        other_token = other.sign_in("bob", logins["bob"]["password"]).csrf_token(request_id)
    forged = [
        ("approve", {}, {}),
        ("approve", {"csrf_token": "x" + token[1:]}, {}),
        ("approve", {"csrf_token": other_token}, {}),  # another session's token
        ("approve", {"csrf_token": token}, {"Origin": "http://evil.example"}),
        ("deny", {"reason": "forged"}, {}),
    ]
    for decision, fields, headers in forged:
        response = page._http.post(f"/approvals/{request_id}/{decision}", data=fields, headers=headers)
        assert response.status_code == 403, (decision, fields, headers)
        assert "security token is missing or wrong" in response.text
    assert status_of(control_plane, api_key, request_id)["status"] == "pending"
    # Signing out needs the token too; with it, the session is gone.
    page._http.post("/logout", data={})
    assert page.page(request_id).status_code == 200
    page._http.post("/logout", data={"csrf_token": token})
    assert page.page(request_id).status_code == 303


def test_m_of_n_each_listed_approver_once(control_plane, api_key, logins, tool):
    request = gated_request(tool, approvers=[logins["alice"], logins["bob"]], min_approvals=2)
    request_id = create_pending(control_plane, api_key, request)
    pages = {}
    for name in ("alice", "bob", "carol"):
        pages[name] = ReviewerPage(control_plane.url).sign_in(name, logins[name]["password"])
    try:
        carol = pages["carol"].page(request_id).text
        assert "You (carol) are not among the approvers" in carol and 'id="approve"' not in carol
        with pytest.raises(ControlPlaneError) as info:
            pages["carol"].approve(request_id)
        assert info.value.status_code == 403 and "not among the request" in str(info.value)

        pages["alice"].approve(request_id)
        alice = pages["alice"].page(request_id).text
        assert "1 of 2 approvals of 2 listed" in alice
        assert "You have approved; waiting for 1 more approval(s)." in alice and 'id="approve"' not in alice
        token = pages["alice"].csrf_token(request_id)
        again = pages["alice"].post(request_id, "approve", {"csrf_token": token})
        assert again.status_code == 409 and "already signed" in again.text
        assert len(status_of(control_plane, api_key, request_id)["responses"]) == 1

        pages["bob"].approve(request_id)
        record = status_of(control_plane, api_key, request_id)
        assert record["status"] == "approved" and len(record["responses"]) == 2
    finally:
        for reviewer in pages.values():
            reviewer.close()


def test_decided_and_expired_requests_stay_as_they_are(control_plane, api_key, page, tool):
    denied = create_pending(control_plane, api_key, gated_request(tool))
    token = page.csrf_token(denied)
    page.deny(denied, "not <b>today</b>")
    expired = create_pending(control_plane, api_key, gated_request(tool, ttl_seconds=1))
    time.sleep(1.1)
    for request_id, status in ((denied, "denied"), (expired, "expired")):
        text = page.page(request_id).text
        assert "can no longer be changed" in text and 'id="approve"' not in text
        for decision in ("approve", "deny"):
            response = page.post(request_id, decision, {"csrf_token": token, "reason": "late"})
            assert response.status_code == 409 and f"is {status}, not pending" in response.text
        assert status_of(control_plane, api_key, request_id)["status"] == status
    assert 'Reason: <q id="denied-reason">not &lt;b&gt;today&lt;/b&gt;</q>' in page.page(denied).text


def test_other_tenants_requests_are_not_found(control_plane, page, tool):
    other_key = control_plane.create_api_key("globex")["api_key"]
    request_id = create_pending(control_plane, other_key, gated_request(tool))
    response = page.page(request_id)
    assert response.status_code == 404 and "does not exist" in response.text
    response = page.post(request_id, "approve", {"csrf_token": page.csrf_token()})
    assert response.status_code == 404
    assert status_of(control_plane, other_key, request_id)["status"] == "pending"


def test_every_value_is_escaped(control_plane, api_key, page):
    evil = "<script>alert(1)</script>\"'&"
    request_id = create_pending(control_plane, api_key, gated_request(evil, {"note": evil}))
    for text in (page.page(request_id).text, page._http.get("/approvals").text):
        assert "<script>alert" not in text and "\"'&" not in text
        assert "&lt;script&gt;alert(1)&lt;/script&gt;&quot;&#x27;&amp;" in text
    headers = page.page(request_id).headers
    assert "script-src 'self'" in headers["content-security-policy"]


def test_state_changes_with_the_decision(control_plane, api_key, page, tool):
    request_id = create_pending(control_plane, api_key, gated_request(tool))

    def state():
        return page._http.get("/approvals/state", params={"request": request_id}).json()

    def listed():
        return page._http.get("/approvals/state").json()["fingerprint"]

    def shown(html):
        return re.search(r'data-state="(\w+)"', html).group(1)

    before, list_before = state(), listed()
    assert before["status"] == "pending" and before == state() and list_before == listed()
    # The page knows what it shows, so a change between rendering and the first poll reloads it.
    assert shown(page.page(request_id).text) == before["fingerprint"]
    assert shown(page._http.get("/approvals").text) == list_before
    page.approve(request_id)
    after = state()
    assert after["status"] == "approved" and after["fingerprint"] != before["fingerprint"]
    assert listed() != list_before
