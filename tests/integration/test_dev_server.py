"""`python -m local_control_plane` as a newcomer starts it: a development server that prints its
URL, reviewer logins with their approver keys and an agent key, all of which work, and that
leaves nothing behind when stopped."""

import os
import re
import signal
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

from local_control_plane.page_reviewer import ReviewerPage
from orvex_cloud.client import OrvexCloudClient

ROOT = Path(__file__).resolve().parents[2]


def start(*arguments):
    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
    return subprocess.Popen(
        [sys.executable, "-m", "local_control_plane", *arguments],
        cwd=str(ROOT),
        env=env,
        stdin=subprocess.DEVNULL,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )


def read_banner(proc, timeout=30.0):
    lines, deadline = [], time.monotonic() + timeout
    while time.monotonic() < deadline:
        line = proc.stdout.readline()
        assert line, "".join(lines) + proc.stderr.read()
        lines.append(line)
        if line.startswith("Stop it with Ctrl+C."):
            return "".join(lines)
    raise AssertionError("no banner: " + "".join(lines))


@pytest.fixture
def dev_server():
    proc = start("--port", "0")
    try:
        yield proc, read_banner(proc)
    finally:
        if proc.poll() is None:
            proc.kill()
        proc.communicate()


def test_dev_server_prints_settings_that_work_and_cleans_up(dev_server):
    proc, banner = dev_server
    url = re.match(r"listening on (http://127\.0\.0\.1:\d+)\n", banner).group(1)
    settings = dict(re.findall(r"^  export (\w+)=(\S+)", banner, re.M))
    logins = {
        name: (password, key)
        for name, password, key in re.findall(
            r"reviewer login  (\w+) +password (\S+)  approver key ([0-9a-f]{64})", banner
        )
    }
    database = Path(re.search(r"database +(\S+)", banner).group(1))
    assert set(logins) == {"alice", "bob"} and database.exists()
    assert settings["ORVEX_CONTROL_PLANE_URL"] == settings["ORVEX_DASHBOARD_URL"] == url
    assert settings["APPROVER_KEY"] == logins["alice"][1]
    assert str(ROOT / "stand_ins") in settings["PYTHONPATH"]

    # The agent key creates a request for alice's approver key; alice's login approves it on the page.
    with OrvexCloudClient(settings["ORVEX_API_KEY"], base_url=url) as agent:
        created = agent.create_request(
            warrant_id="w-dev",
            tool="transfer",
            request_hash=bytes(32),
            holder_key=bytes(32),
            args_canonical_cbor_b64="oA==",
            approval_context_attestation={},
            approver_keys=[logins["alice"][1]],
            threshold=1,
        )
        with ReviewerPage(url) as page:
            page.sign_in("alice", logins["alice"][0]).approve(created["id"])
        assert agent.get_request(created["id"])["status"] == "approved"

    proc.send_signal(signal.SIGTERM)
    assert proc.wait(20) == 128 + signal.SIGTERM
    assert not database.parent.exists()  # the temporary folder went with the server


def test_dev_server_says_when_its_port_is_taken():
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen(1)
        proc = start("--port", str(taken.getsockname()[1]))
        out, err = proc.communicate(timeout=30)
    assert proc.returncode == 1 and out == ""
    assert "cannot listen on 127.0.0.1:" in err and "--port 0" in err
