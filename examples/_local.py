"""Runs the examples against a local control plane when no Orvex Cloud settings are given.

With ORVEX_API_KEY (or ORVEX_CONNECT_TOKEN) set, the examples use those settings as they are.
Without them, `local_cloud()` starts the repository's local control plane (SQLite in a
temporary folder), points the ORVEX_ variables at it, and `watch(request)` prints the reviewer
page's link for a waiting approval request. When standard input is not a terminal (or with
--auto-approve) a reviewer presses Approve on that page after a moment, so the examples also
finish unattended.
"""

import contextlib
import os
import pathlib
import sys
import threading
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
# The core library's stand-in and the local control plane live in the repository (the same as
# PYTHONPATH=stand_ins:. from its root; see the README's "Try it").
sys.path[:0] = [p for p in (str(ROOT / "stand_ins"), str(ROOT)) if p not in sys.path]

_local = {}


@contextlib.contextmanager
def local_cloud(*, connect_token=False):
    if os.environ.get("ORVEX_API_KEY") or os.environ.get("ORVEX_CONNECT_TOKEN"):
        yield  # a real (or already running) control plane
        return
    from local_control_plane.harness import temporary

    with temporary() as cp:
        login = cp.create_login("alice")
        if connect_token:
            os.environ["ORVEX_CONNECT_TOKEN"] = cp.mint_connect_token(agent=True)["token"]
        else:
            os.environ["ORVEX_API_KEY"] = cp.create_api_key()["api_key"]
            os.environ["ORVEX_CONTROL_PLANE_URL"] = cp.url
        os.environ["ORVEX_DASHBOARD_URL"] = cp.url
        print(f"[local control plane at {cp.url}; reviewer alice, password {login['password']}]")
        _local.update(cp=cp, login=login, auto="--auto-approve" in sys.argv or not sys.stdin.isatty())
        yield


def approver_key():
    """The local reviewer's approver public key (hex), the one a warrant lists; None elsewhere."""
    login = _local.get("login")
    return login["approver"]["public_key"] if login else None


def watch(request, *, deny=False):
    """Prints the reviewer link of `request` once the handler has created it (local only); the
    unattended reviewer approves it, or denies it with `deny`."""
    if "cp" in _local:
        threading.Thread(target=_review, args=(request.request_hash.hex(), deny), daemon=True).start()


def _review(request_hash, deny=False):
    from local_control_plane.page_reviewer import ReviewerPage
    from orvex_cloud.client import OrvexCloudClient

    cp, login = _local["cp"], _local["login"]
    with OrvexCloudClient(os.environ["ORVEX_API_KEY"], base_url=cp.url) as client:
        while not (found := client.list_requests(request_hash=request_hash)["requests"]):
            time.sleep(0.05)
    request_id = found[0]["id"]
    print(f"\n*** APPROVE HERE: {cp.url}/approvals?request={request_id} ***\n", flush=True)
    if _local["auto"]:
        time.sleep(0.5)
        with ReviewerPage(cp.url) as page:
            signed_in = page.sign_in(login["username"], login["password"])
            if deny:
                signed_in.deny(request_id, "not this account")
            else:
                signed_in.approve(request_id)
        print(f"[reviewer alice pressed {'Deny' if deny else 'Approve'} on the reviewer page]", flush=True)
