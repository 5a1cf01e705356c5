"""examples/temporal_worker.py works as written: a worker set up from a Quick Connect token, a
workflow whose gated activity waits until a reviewer approves it in the local control plane.

The example's main() runs in this process, on a worker thread of the test, while the test plays
the reviewer."""

import asyncio
import concurrent.futures
import importlib
import time
from pathlib import Path

import pytest

from orvex_core import SigningKey

from orvex_cloud.client import OrvexCloudClient

pytest.importorskip("temporalio")

ROOT = Path(__file__).resolve().parents[2]
pytestmark = pytest.mark.usefixtures("clean_orvex_env")


@pytest.fixture
def example(monkeypatch):
    # Importable by name, so the workflow sandbox can load the workflow's module again.
    monkeypatch.syspath_prepend(str(ROOT / "examples"))
    return importlib.import_module("temporal_worker")


def test_example_worker_completes_after_approval(example, monkeypatch, temporal_server, control_plane):
    reviewer = control_plane.create_reviewer("carol")
    minted = control_plane.mint_connect_token(agent=True)
    monkeypatch.setenv("ORVEX_CONNECT_TOKEN", minted["token"])
    monkeypatch.setenv("ORVEX_SIGNING_KEY", SigningKey.generate().to_bytes().hex())
    monkeypatch.setenv("ORVEX_ENFORCEMENT", "enforce")
    monkeypatch.setenv("TEMPORAL_ADDRESS", temporal_server)

    with concurrent.futures.ThreadPoolExecutor(max_workers=1) as pool:
        run = pool.submit(asyncio.run, example.main(reviewer["approver"]["public_key"], 250, "acct-7"))
        with OrvexCloudClient(reviewer["api_key"], base_url=control_plane.url) as cloud:
            deadline = time.monotonic() + 60
            pending = []
            while not pending and not run.done() and time.monotonic() < deadline:
                pending = cloud.list_requests(tool="transfer", status="pending", limit=500)["requests"]
                time.sleep(0.05)
            assert len(pending) == 1, run.exception() if run.done() else "no approval request"
            cloud.approve_request(pending[0]["id"])
        assert run.result(timeout=60) == "sent 250 to acct-7"
