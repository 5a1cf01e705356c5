"""The reviewer pages in a real browser (headless Chromium): an agent waits on a gated call,
a reviewer opens the printed link, signs in and decides, and the agent goes on. Writes
screenshots of the request page and the list page to build/artifacts/."""

import uuid

import pytest
from browser import chrome_factory, screenshot
from reviewing import WaitingAgent, create_pending, gated_request, status_of

from orvex.approval import ApprovalDenied
from orvex_core import PublicKey

pytestmark = pytest.mark.no_sanitizer  # the sanitizer runtime preloaded into the browser breaks it

WAIT = 15


@pytest.fixture
def browser():
    start = chrome_factory()
    yield start
    start.quit_all()


@pytest.fixture(scope="module")
def logins(control_plane):
    return {name: control_plane.create_login(name) for name in ("alice", "bob")}


@pytest.fixture
def tool():
    return f"transfer_funds_{uuid.uuid4().hex[:4]}"


def until(session, condition, message):
    from selenium.webdriver.support.ui import WebDriverWait

    return WebDriverWait(session, WAIT, poll_frequency=0.1).until(lambda s: condition(s), message)


def text(session, css):
    """The text of the first element matching `css`; "" while there is none (or the page reloads:
    an element read while the page replaces its document is stale, or unknown to the browser)."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.by import By

    try:
        found = session.find_elements(By.CSS_SELECTOR, css)
        return found[0].text if found else ""
    except (StaleElementReferenceException, WebDriverException):
        return ""


def sign_in(session, link, login):
    """Opens `link`, lands on the sign-in page, signs in with the login; back at `link`."""
    from selenium.webdriver.common.by import By

    session.get(link)
    until(session, lambda s: "/login" in s.current_url, "the page did not ask to sign in")
    session.find_element(By.ID, "username").send_keys(login["username"])
    session.find_element(By.ID, "password").send_keys(login["password"])
    session.find_element(By.ID, "sign-in").click()
    until(session, lambda s: s.current_url == link, "sign-in did not lead back to the link")


def click(session, element_id):
    """Clicks the element, again if the page reloaded under the first try (it refreshes itself)."""
    from selenium.common.exceptions import StaleElementReferenceException, WebDriverException
    from selenium.webdriver.common.by import By

    def clicked(s):
        try:
            s.find_element(By.ID, element_id).click()
            return True
        except (StaleElementReferenceException, WebDriverException):
            return False

    until(session, clicked, f"could not click {element_id}")


def test_approve_from_the_printed_link(control_plane, api_key, logins, browser, tool, capsys):
    request = gated_request(tool)
    agent = WaitingAgent(control_plane, api_key, request)
    agent.link()
    link = capsys.readouterr().out.split("*** APPROVE HERE: ")[1].split(" ***")[0]
    # Something else waiting, so the list page shows a pending request beside the decided one.
    create_pending(control_plane, api_key, gated_request("delete_records", {"table": "customers"}))

    session = browser()
    sign_in(session, link, logins["alice"])
    assert text(session, "#tool") == tool
    assert '"amount": 250' in text(session, "#arguments")
    assert text(session, "#progress") == "0 of 1 approvals"
    assert text(session, "#status") == "waiting for a decision"
    assert "left" in text(session, ".time-left")
    screenshot(session, "reviewer-request-page.png")

    click(session, "approve")
    until(session, lambda s: text(s, "#status") == "approved", "the page did not show the approval")
    assert text(session, ".ok") == "You approved this request."
    signed = agent.finish()
    assert signed.verify(expected_request_hash=request.request_hash)
    assert signed.approver_key == PublicKey.from_hex(logins["alice"]["approver"]["public_key"])

    session.get(f"{control_plane.url}/approvals")
    assert "delete_records" in text(session, "#pending") and tool in text(session, "#recent")
    screenshot(session, "reviewer-list-page.png")


def test_deny_with_reason_reaches_the_agent(control_plane, api_key, browser, tool):
    reviewer_token = control_plane.create_reviewer("alice")["api_key"]
    agent = WaitingAgent(control_plane, api_key, gated_request(tool))
    session = browser()
    session.get(agent.link())
    from selenium.webdriver.common.by import By

    session.find_element(By.ID, "token").send_keys(reviewer_token)
    click(session, "sign-in-token")
    until(session, lambda s: text(s, "#tool") == tool, "the token did not open the request page")
    session.find_element(By.ID, "reason").send_keys("Call me first — over the limit")
    click(session, "deny")
    until(session, lambda s: text(s, "#status") == "denied", "the page did not show the denial")
    assert text(session, "#denied-reason") == "Call me first — over the limit"
    with pytest.raises(ApprovalDenied) as info:
        agent.finish()
    assert info.value.reason == "Call me first — over the limit"


def test_two_approvers_in_two_browsers(control_plane, api_key, logins, browser, tool):
    request = gated_request(tool, approvers=[logins["alice"], logins["bob"]], min_approvals=2)
    agent = WaitingAgent(control_plane, api_key, request)
    link = agent.link()
    alice, bob = browser(), browser()
    sign_in(alice, link, logins["alice"])
    sign_in(bob, link, logins["bob"])
    assert text(bob, "#progress") == "0 of 2 approvals of 2 listed"

    click(alice, "approve")
    until(alice, lambda s: "waiting for 1 more" in text(s, ".decide"), "alice's page did not update")
    # bob's page refreshes by itself once alice's approval is in.
    until(bob, lambda s: text(s, "#progress") == "1 of 2 approvals of 2 listed", "bob's page did not update")
    assert "alice" in text(bob, "#approvers .signed")
    assert agent.is_alive()

    click(bob, "approve")
    until(alice, lambda s: text(s, "#status") == "approved", "alice's page did not see bob's approval")
    signed = agent.finish()
    assert sorted(a.approver_key.to_bytes().hex() for a in signed) == sorted(
        logins[n]["approver"]["public_key"] for n in ("alice", "bob")
    )
    assert all(a.verify(expected_request_hash=request.request_hash) for a in signed)


def test_script_in_a_value_is_shown_as_text(control_plane, api_key, logins, browser):
    from selenium.webdriver.common.by import By

    evil = '<script>window.pwned = 1</script><img src=x onerror="window.pwned = 2">'
    request_id = create_pending(control_plane, api_key, gated_request(evil, {"note": evil}))
    session = browser()
    sign_in(session, f"{control_plane.url}/approvals?request={request_id}", logins["alice"])
    assert text(session, "#tool") == evil
    assert evil.replace('"', '\\"') in text(session, "#arguments")
    assert session.find_elements(By.CSS_SELECTOR, "main script, main img") == []
    session.get(f"{control_plane.url}/approvals")
    assert evil in text(session, "#pending")
    assert session.find_elements(By.CSS_SELECTOR, "main script, main img") == []
    assert session.execute_script("return window.pwned === undefined")


def test_forged_approve_without_the_page_token_is_refused(control_plane, api_key, logins, browser, tool):
    request_id = create_pending(control_plane, api_key, gated_request(tool))
    session = browser()
    sign_in(session, f"{control_plane.url}/approvals?request={request_id}", logins["alice"])
    # A post from the signed-in browser, cookie and all, but without the form's token.
    statuses = session.execute_async_script(
        """
        const done = arguments[arguments.length - 1];
        const post = (body) => fetch(location.origin + "/approvals/" + arguments[0] + "/approve", {
            method: "POST", credentials: "include", body: body,
            headers: {"Content-Type": "application/x-www-form-urlencoded"}}).then(r => r.status);
        Promise.all([post(""), post("csrf_token=forged")]).then(done);
        """,
        request_id,
    )
    assert statuses == [403, 403]
    assert status_of(control_plane, api_key, request_id)["status"] == "pending"
    session.refresh()
    assert text(session, "#status") == "waiting for a decision"


def test_hostile_arguments_in_the_browser(control_plane, api_key, logins, browser):
    """A sharing bomb shows as a note and is decided like any request; a password argument shows
    by name, its value masked."""
    from local_control_plane.harness import sharing_bomb

    args = sharing_bomb(24)
    bomb_id = control_plane.post_raw_request(api_key, args, tool="bomb_tool")
    secret_id = create_pending(
        control_plane, api_key, gated_request("sign_in_somewhere", {"user": "bob", "password": "hunter2"})
    )

    session = browser()
    sign_in(session, f"{control_plane.url}/approvals?request={secret_id}", logins["alice"])
    shown = text(session, "#arguments")
    assert '"password": "<redacted>"' in shown and '"user": "bob"' in shown
    assert "hunter2" not in session.page_source

    session.get(f"{control_plane.url}/approvals?request={bomb_id}")
    assert text(session, "#arguments") == f"arguments too large to display: {len(args)} bytes"
    screenshot(session, "reviewer-bomb-page.png")
    click(session, "approve")
    until(session, lambda s: text(s, "#status") == "approved", "the page did not show the approval")
    session.get(f"{control_plane.url}/approvals")
    assert "arguments too large to display" in text(session, "#recent")
    assert "hunter2" not in session.page_source
