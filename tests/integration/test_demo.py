"""`bash scripts/demo` end to end: the agent's gated calls wait, the printed link opens the
reviewer page, and the agent goes on once the page is used (unattended, and by a browser)."""

import os
import pathlib
import queue
import re
import subprocess
import sys
import threading
import time

import pytest
from browser import chrome_factory

ROOT = pathlib.Path(__file__).resolve().parents[2]
BANNER = re.compile(r"^\*\*\* APPROVE HERE: (http://127\.0\.0\.1:\d+/approvals\?request=apr_\w+) \*\*\*$")
PASSWORD = re.compile(r"^reviewer (\w+): sign in with password (\S+)$")


class Demo:
    """scripts/demo.py as a child process, its output read line by line."""

    def __init__(self, *args):
        env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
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
            self.proc.kill()
        self.proc.wait()
        self._reader.join(10)
        self.proc.stdout.close()


@pytest.fixture
def demo():
    started = []

    def start(*args):
        started.append(Demo(*args))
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
        "agent: 1 signed approval(s) verified against the request hash; calling transfer_funds",
        "agent: 2 signed approval(s) verified against the request hash; calling rotate_credentials",
        '"status": "sent"',
        '"approver": "bob"',
        "the control plane holds 2 receipts",
    ):
        assert expected in output, expected


@pytest.mark.no_sanitizer  # the sanitizer runtime preloaded into the browser breaks it
def test_demo_waits_for_a_person_at_the_printed_link(demo):
    start = chrome_factory()
    from selenium.common.exceptions import StaleElementReferenceException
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
            wait = WebDriverWait(session, 15, ignored_exceptions=[StaleElementReferenceException])
            wait.until(lambda s: s.current_url == link)
            session.find_element(By.ID, "approve").click()
            wait.until(lambda s: "You approved" in s.find_element(By.TAG_NAME, "main").text)

        link = run.until(BANNER).group(1)
        time.sleep(0.5)  # a person takes a moment; the agent must still be waiting
        assert run.proc.poll() is None
        approve("alice", link)
        run.until("calling transfer_funds")

        link = run.until(BANNER).group(1)  # 2-of-2: alice and bob, each in a browser of their own
        approve("alice", link)
        assert run.proc.poll() is None
        approve("bob", link)
        code, output = run.finish(timeout=60)
        assert code == 0, output
        assert "agent: rotate_credentials returned" in output
        assert "pressed Approve" not in output  # nobody but the browsers approved
    finally:
        start.quit_all()
