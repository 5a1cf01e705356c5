"""The reviewer pages over HTTP, as a browser submits them: sign-in, the forms' token against
cross-site request forgery, and the rules of a decision (who may decide, once, while pending)."""

import html
import json
import re
import secrets
import time
import uuid

import cbor2
import httpx
import pytest
from reviewing import create_pending, gated_request, status_of

from local_control_plane.harness import ControlPlaneError, LocalControlPlane, sharing_bomb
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
        ("approve", {"csrf_token": ("y" if token[0] == "x" else "x") + token[1:]}, {}),  # one letter off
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


# -- under attack ---------------------------------------------------------------------------


def arguments_shown(html_text):
    return html.unescape(re.search(r'<pre id="arguments">(.*?)</pre>', html_text, re.S).group(1))


@pytest.mark.parametrize("k", [18, 24])
def test_an_arguments_bomb_is_shown_as_a_note_and_can_be_decided(control_plane, api_key, page, k):
    bomb = sharing_bomb(k)
    request_id = control_plane.post_raw_request(api_key, bomb)
    note = f"arguments too large to display: {len(bomb)} bytes"
    assert arguments_shown(page.page(request_id).text) == note
    assert note in html.unescape(page._http.get("/approvals").text)
    page.approve(request_id)
    assert status_of(control_plane, api_key, request_id)["status"] == "approved"
    assert note in html.unescape(page._http.get("/approvals").text)  # decided: still the note


def test_secret_looking_arguments_are_masked_on_the_pages(control_plane, api_key, page, tool):
    arguments = {"user": "bob", "password": "hunter2-secret", "options": {"token": "tk-998877"}}
    same = create_pending(control_plane, api_key, gated_request(tool, arguments))  # metadata: the same
    other = control_plane.post_raw_request(
        api_key, cbor2.dumps({"n": 1}), metadata={"api_key": "ok_leaked", "note": "n"}
    )
    shown = arguments_shown(page.page(same).text)
    assert json.loads(shown) == {"options": {"token": "<redacted>"}, "password": "<redacted>", "user": "bob"}
    assert "the arguments (as above)" in page.page(same).text
    assert "&quot;api_key&quot;: &quot;&lt;redacted&gt;&quot;" in page.page(other).text
    for text in (page.page(same).text, page.page(other).text, page._http.get("/approvals").text):
        assert "hunter2" not in text and "tk-998877" not in text and "ok_leaked" not in text


def test_sessions_end_when_their_login_changes(control_plane):
    opened = []

    def signed_in_as(name, password):
        opened.append(ReviewerPage(control_plane.url))
        return opened[-1].sign_in(name, password)

    def alive(reviewer):
        return reviewer._http.get("/approvals/state").status_code == 200

    try:
        logins = {n: control_plane.create_login(f"moved-{n}") for n in ("reset", "tenant", "removed", "kept")}
        pages = {n: signed_in_as(login["username"], login["password"]) for n, login in logins.items()}
        assert all(alive(p) for p in pages.values())
        reset = control_plane.create_login("moved-reset", "a new password")
        control_plane.create_login("moved-tenant", logins["tenant"]["password"], tenant="globex")
        control_plane.remove_login("moved-removed")
        assert {n: alive(p) for n, p in pages.items()} == {
            "reset": False,
            "tenant": False,
            "removed": False,
            "kept": True,
        }
        for name in ("moved-reset", "moved-removed"):
            with pytest.raises(ControlPlaneError):
                signed_in_as(name, logins[name.split("-")[1]]["password"])
        assert alive(signed_in_as("moved-reset", reset["password"]))
    finally:
        for reviewer in opened:
            reviewer.close()
    with pytest.raises(ControlPlaneError) as info:
        control_plane.remove_login("moved-removed")
    assert info.value.status_code == 404


def test_the_sign_in_form_brings_its_own_token(control_plane, logins):
    url = control_plane.url
    planted = {"orvex_login_csrf": "planted-by-someone-else"}

    def issued(response):
        token = re.search(r'name="csrf_token" value="([^"]+)"', response.text).group(1)
        assert response.cookies["orvex_login_csrf"] == token
        return token

    form = httpx.get(url + "/login", cookies=planted)
    token = issued(form)
    assert token != planted["orvex_login_csrf"]
    fields = {"username": "alice", "password": logins["alice"]["password"], "next": "/approvals"}
    # The token of the form shown does not go with the planted cookie.
    refused = httpx.post(url + "/login", data={**fields, "csrf_token": token}, cookies=planted)
    assert refused.status_code == 403 and "orvex_session" not in refused.cookies
    # Every showing of the form, a refusal or a wrong password too, issues a new token.
    wrong = httpx.post(
        url + "/login",
        data={**fields, "password": "not it at all", "csrf_token": token},
        cookies={"orvex_login_csrf": token},
    )
    assert wrong.status_code == 401
    assert len({token, issued(refused), issued(wrong), planted["orvex_login_csrf"]}) == 4
    fresh = issued(wrong)
    signed_in = httpx.post(
        url + "/login", data={**fields, "csrf_token": fresh}, cookies={"orvex_login_csrf": fresh}
    )
    assert signed_in.status_code == 303 and signed_in.cookies["orvex_session"]


@pytest.fixture
def own_plane(tmp_path):
    """start(**options): a control plane of the test's own (sign-in throttling counts per client
    address, and every test signs in from 127.0.0.1)."""
    planes = []

    def start(**options):
        planes.append(LocalControlPlane(tmp_path / f"cp{len(planes)}.sqlite3", **options).start())
        return planes[-1]

    yield start
    for plane in planes:
        plane.stop()


def try_sign_in(url, username=None, password=None, *, token=None, headers=None):
    """One pass through the sign-in form as a browser does it; the answer to the POST."""
    csrf = httpx.get(url + "/login", headers=headers).cookies["orvex_login_csrf"]
    fields = {"csrf_token": csrf, "next": "/approvals"}
    fields.update({"token": token} if token else {"username": username, "password": password})
    return httpx.post(url + "/login", data=fields, cookies={"orvex_login_csrf": csrf}, headers=headers)


def test_failed_sign_ins_make_the_user_wait(own_plane):
    cp = own_plane()
    victim, bystander = cp.create_login("victim"), cp.create_login("bystander")
    statuses = [try_sign_in(cp.url, "victim", f"guess number {i}").status_code for i in range(5)]
    assert statuses == [401] * 5
    # Now even the right password waits: guessing on cannot be told from the owner coming back.
    refused = try_sign_in(cp.url, "victim", victim["password"])
    assert refused.status_code == 429 and refused.headers["Retry-After"] == "1"
    assert "Too many failed sign-ins" in refused.text and "orvex_session" not in refused.cookies
    assert try_sign_in(cp.url, "bystander", bystander["password"]).status_code == 303
    time.sleep(1.1)
    assert try_sign_in(cp.url, "victim", f"guess number {6}").status_code == 401
    assert try_sign_in(cp.url, "victim", victim["password"]).headers["Retry-After"] == "2"  # doubled
    time.sleep(2.1)
    assert try_sign_in(cp.url, "victim", victim["password"]).status_code == 303
    # A success starts the count again.
    assert try_sign_in(cp.url, "victim", "one more slip").status_code == 401
    assert try_sign_in(cp.url, "victim", victim["password"]).status_code == 303


def test_failed_sign_ins_make_the_address_wait(own_plane):
    cp = own_plane()
    login = cp.create_login("someone")
    spoofed = {"X-Forwarded-For": "203.0.113.9"}
    for i in range(10):
        assert try_sign_in(cp.url, f"user-{i}", "wrong password", headers=spoofed).status_code == 401
        assert try_sign_in(cp.url, token=f"ok_{secrets.token_urlsafe(24)}").status_code == 401
    # Forwarded headers from an untrusted peer change nothing: the address is still this one.
    refused = try_sign_in(cp.url, "someone", login["password"], headers={"X-Forwarded-For": "198.51.100.7"})
    assert refused.status_code == 429 and int(refused.headers["Retry-After"]) >= 1


def test_behind_a_trusted_proxy(own_plane):
    cp = own_plane(trusted_proxies=["127.0.0.1"])
    login = cp.create_login("alice")
    https = {"X-Forwarded-Proto": "https"}

    def secure(response):
        return {c.name: c.secure for c in response.cookies.jar}

    form = httpx.get(cp.url + "/login", headers=https)
    assert secure(form) == {"orvex_login_csrf": True}
    assert secure(try_sign_in(cp.url, "alice", login["password"], headers=https)) == {"orvex_session": True}
    assert secure(try_sign_in(cp.url, "alice", login["password"])) == {"orvex_session": False}
    # The proxy's word on the client address counts: one client's failures hold back only it.
    for i in range(20):
        try_sign_in(cp.url, f"user-{i}", "wrong password", headers={"X-Forwarded-For": "203.0.113.9"})
    for client, status in (("203.0.113.9", 429), ("198.51.100.7", 303)):
        answer = try_sign_in(cp.url, "alice", login["password"], headers={"X-Forwarded-For": client})
        assert answer.status_code == status, client


def test_forwarded_headers_are_ignored_by_default(own_plane):
    cp = own_plane()
    login = cp.create_login("alice")
    answer = try_sign_in(cp.url, "alice", login["password"], headers={"X-Forwarded-Proto": "https"})
    assert answer.status_code == 303
    assert "secure" not in answer.headers["set-cookie"].lower()
