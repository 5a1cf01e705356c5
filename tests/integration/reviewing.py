"""Helpers for the reviewer-page tests: an agent waiting on a gated call, and its dashboard link."""

import threading
import time

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import approval
from orvex_cloud.client import OrvexCloudClient


def gated_request(tool, arguments=None, *, approvers=(), min_approvals=None, ttl_seconds=None):
    """The approval request the core library builds for a gated call of `tool`.
    `approvers`: reviewer credentials (as create_reviewer/create_login return them)."""
    keys = [bytes.fromhex(a["approver"]["public_key"]) for a in approvers] or None
    return ApprovalRequest.for_call(
        SigningKey.generate(),
        warrant_id="wrt_reviewer_pages",
        tool=tool,
        arguments={"amount": 250, "to": "acct-42"} if arguments is None else arguments,
        required_approvers=keys,
        min_approvals=min_approvals,
        ttl_seconds=ttl_seconds,
    )


class WaitingAgent(threading.Thread):
    """An agent whose gated call waits in the blocking handler; prints the dashboard link of its
    request, as the protocol integration does, once the request exists."""

    def __init__(self, control_plane, api_key, request, *, timeout=60.0):
        super().__init__(daemon=True)
        self.control_plane, self.api_key, self.request, self.timeout = (
            control_plane,
            api_key,
            request,
            timeout,
        )
        self.result = self.error = None
        self.start()

    def run(self):
        handler = approval.cloud_approval(
            self.api_key, base_url=self.control_plane.url, poll_interval=0.1, timeout=self.timeout
        )
        try:
            self.result = handler(self.request)
        except Exception as exc:  # read by finish()
            self.error = exc

    def request_id(self):
        """The id of the request the handler created (found by its request hash)."""
        deadline = time.monotonic() + 10
        with OrvexCloudClient(self.api_key, base_url=self.control_plane.url) as client:
            while time.monotonic() < deadline:
                found = client.list_requests(request_hash=self.request.request_hash.hex())["requests"]
                if found:
                    return found[0]["id"]
                time.sleep(0.05)
        raise AssertionError("the agent created no approval request")

    def link(self):
        link = f"{self.control_plane.url}/approvals?request={self.request_id()}"
        print(f"\n*** APPROVE HERE: {link} ***\n", flush=True)
        return link

    def finish(self):
        """The handler's result; its error raised here."""
        self.join(self.timeout + 5)
        assert not self.is_alive(), "the agent is still waiting"
        if self.error is not None:
            raise self.error
        return self.result


def create_pending(control_plane, api_key, request):
    """Creates the request as the handler would, without waiting on it; returns its id."""
    from orvex_cloud.petition import build_approval_request_payload

    payload = build_approval_request_payload(request)
    with OrvexCloudClient(api_key, base_url=control_plane.url) as client:
        return client.create_request(**payload.to_create_request_kwargs())["id"]


def status_of(control_plane, api_key, request_id):
    with OrvexCloudClient(api_key, base_url=control_plane.url) as client:
        return client.get_request(request_id)
