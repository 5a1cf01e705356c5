"""`bash scripts/demo` end to end: the agent's protocol client waits at the gated tool calls, the
link it prints opens the reviewer page, and the call reaches the tool server once the page is used
(unattended, and by a browser)."""

import os
import pathlib
import queue
import re
import signal
import subprocess
import sys
import threading
import time

import pytest
from browser import chrome_factory

pytest.importorskip("mcp")  # the demo's agent is a protocol client

ROOT = pathlib.Path(__file__).resolve().parents[2]
BANNER = re.compile(r"^\*\*\* APPROVE HERE: (http://127\.0\.0\.1:\d+/approvals\?request=apr_\w+) \*\*\*$")
PASSWORD = re.compile(r"^reviewer (\w+): sign in with password (\S+)$")


class Demo:
    """scripts/demo.py as a child process, its output read line by line."""

    def __init__(self, *args, env=None):
        env = {k: v for k, v in {**os.environ, **(env or {})}.items() if not k.startswith("ORVEX_")}
        self.proc = subprocess.Popen(
            [sys.executable, str(ROOT / "scripts" / "demo.py"), *args],
            cwd=str(ROOT),
            env=env,
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            text=True,
        )
        self.lines = []
        self._queue = queue.Queue()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self._queue.put(line.rstrip("\n"))
        self._queue.put(None)

    def until(self, pattern, timeout=30):
        """The match of the next line matching `pattern`."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                line = self._queue.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if line is None:
                break
            self.lines.append(line)
            match = re.search(pattern, line) if isinstance(pattern, str) else pattern.search(line)
            if match:
                return match
        raise AssertionError(f"no line matching {pattern!r}; output:\n" + "\n".join(self.lines))

    def finish(self, timeout=30):
        code = self.proc.wait(timeout)
        while True:
            line = self._queue.get(timeout=5)
            if line is None:
                break
            self.lines.append(line)
        return code, "\n".join(self.lines)

    def kill(self):
        if self.proc.poll() is None:
            # Ctrl-C first, so the demo stops the control plane it started; SIGKILL would orphan it.
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
        self.proc.wait()
        self._reader.join(10)
        self.proc.stdout.close()


@pytest.fixture
def demo():
    started = []

    def start(*args, **kwargs):
        started.append(Demo(*args, **kwargs))
        return started[-1]

    yield start
    for d in started:
        d.kill()


def test_demo_finishes_unattended_without_a_terminal(demo):
    run = demo("--pause", "0.2")
    code, output = run.finish(timeout=90)
    assert code == 0, output
    links = [m.group(1) for m in map(BANNER.match, output.splitlines()) if m]
    assert len(links) == 2 and all("127.0.0.1" in link for link in links)
    for expected in (
        "doctor: ok       cloud_reachable",
        "agent: claimed agt_",
        "reviewer alice: signed in on the reviewer page and pressed Approve",
        "reviewer bob: signed in on the reviewer page and pressed Approve",
        "tool server: transfer ran; the call carried 1 signed approval(s), verified against its request hash",
        "agent: transfer returned: transfer done: {'amount': 250, 'to': 'acct-42'}",
        "tool server: pay ran; the call carried 2 signed approval(s), verified against its request hash",
        "agent: pay returned: pay done: {'amount': 12000}",
        '"approver": "bob"',
        "the control plane holds 2 receipts",
    ):
        assert expected in output, expected
    # The protocol client made the requests: its log line and banner name the same request.
    for link in links:
        assert f"request {link.split('request=')[1]} - {link}" in output
    assert "refused" not in output  # the server saw each call once, with its approvals


def test_demo_names_the_protocol_sdk_when_it_cannot_import_it(demo, tmp_path):
    (tmp_path / "mcp").mkdir()
    (tmp_path / "mcp" / "__init__.py").write_text('raise ImportError("No module named \'mcp\'")\n')
    code, output = demo(env={"PYTHONPATH": str(tmp_path)}).finish()
    assert code == 2, output
    assert "needs the protocol SDK `mcp`" in output and "CPython 3.10 or newer" in output
    assert "local control plane at" not in output  # nothing was started


def test_a_denial_on_the_page_reaches_the_agent_and_nothing_runs(demo):
    from local_control_plane.page_reviewer import ReviewerPage

    run = demo("--interactive")
    passwords = dict(run.until(PASSWORD).groups() for _ in range(2))
    link = run.until(BANNER).group(1)
    base, request_id = link.split("/approvals?request=")
    with ReviewerPage(base) as page:
        page.sign_in("alice", passwords["alice"])
        page.deny(request_id, "not <today>")
    code, output = run.finish()
    assert code == 1, output
    assert "agent: the call did not run: Toolport tool 'transfer' approval denied: not <today>" in output
    assert "tool server:" not in output and "receipt" not in output


@pytest.mark.no_sanitizer  # the sanitizer runtime preloaded into the browser breaks it
def test_demo_waits_for_a_person_at_the_printed_link(demo):
    start = chrome_factory()
    from selenium.common.exceptions import WebDriverException
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait

    run = demo("--interactive")
    try:
        passwords = dict(run.until(PASSWORD).groups() for _ in range(2))
        browsers = {}

        def approve(name, link):
            if name not in browsers:
                browsers[name] = start()
                session = browsers[name]
                session.get(link)
                session.find_element(By.ID, "username").send_keys(name)
                session.find_element(By.ID, "password").send_keys(passwords[name])
                session.find_element(By.ID, "sign-in").click()
            else:
                browsers[name].get(link)
            session = browsers[name]
            # (a page read while it reloads itself: stale or unknown nodes)
            wait = WebDriverWait(session, 15, ignored_exceptions=[WebDriverException])
            wait.until(lambda s: s.current_url == link)
            session.find_element(By.ID, "approve").click()
            wait.until(lambda s: "You approved" in s.find_element(By.TAG_NAME, "main").text)

        link = run.until(BANNER).group(1)
        time.sleep(0.5)  # a person takes a moment; the agent must still be waiting
        assert run.proc.poll() is None
        approve("alice", link)
        run.until("agent: transfer returned")

        link = run.until(BANNER).group(1)  # 2-of-2: alice and bob, each in a browser of their own
        approve("alice", link)
        assert run.proc.poll() is None
        approve("bob", link)
        code, output = run.finish(timeout=60)
        assert code == 0, output
        assert "agent: pay returned: pay done" in output
        assert "pressed Approve" not in output  # nobody but the browsers approved
    finally:
        print("\n".join(run.lines))  # the demo's output so far, shown when the test fails
        start.quit_all()
