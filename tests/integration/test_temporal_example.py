"""examples/temporal_worker.py runs as written: a worker set up from a Quick Connect token, a
workflow whose gated activity waits until a reviewer approves it in the local control plane."""

import os
import subprocess
import sys
import time
from pathlib import Path

import pytest

from orvex_core import SigningKey

from orvex_cloud.client import OrvexCloudClient

pytest.importorskip("temporalio")

ROOT = Path(__file__).resolve().parents[2]
# Under the sanitizers the example's process now and then aborts at interpreter exit, after its
# output, in a native thread of the SDK's runtime (no Python frame, none of this package's code);
# the in-process end-to-end tests cover the same path there.
pytestmark = [pytest.mark.usefixtures("clean_orvex_env"), pytest.mark.no_sanitizer]


def test_example_worker_completes_after_approval(temporal_server, control_plane):
    reviewer = control_plane.create_reviewer("carol")
    minted = control_plane.mint_connect_token(agent=True)
    env = {
        **os.environ,
        "PYTHONPATH": os.pathsep.join([str(ROOT / "stand_ins"), os.environ.get("PYTHONPATH", "")]),
        "ORVEX_CONNECT_TOKEN": minted["token"],
        "ORVEX_SIGNING_KEY": SigningKey.generate().to_bytes().hex(),
        "ORVEX_ENFORCEMENT": "enforce",
        "TEMPORAL_ADDRESS": temporal_server,
    }
    command = [
        sys.executable,
        str(ROOT / "examples" / "temporal_worker.py"),
        "--approver",
        reviewer["approver"]["public_key"],
        "--amount",
        "250",
        "--to",
        "acct-7",
    ]
    example = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        with OrvexCloudClient(reviewer["api_key"], base_url=control_plane.url) as cloud:
            deadline = time.monotonic() + 60
            while True:
                pending = cloud.list_requests(tool="transfer", status="pending", limit=500)["requests"]
                if pending or example.poll() is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.1)
            assert len(pending) == 1, example.stderr.read() if example.poll() is not None else "no request"
            cloud.approve_request(pending[0]["id"])
        out, err = example.communicate(timeout=60)
    finally:
        if example.poll() is None:
            example.kill()
            example.communicate()
    assert example.returncode == 0, err
    assert out.splitlines()[-1] == "sent 250 to acct-7"
