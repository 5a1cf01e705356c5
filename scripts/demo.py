"""An agent bootstrapped from a Quick Connect token whose gated tool calls wait for a human,
who approves them on the local reviewer page.

Starts the local control plane (SQLite in a temporary folder) on a free loopback port with two
reviewers, alice and bob, mints a Quick Connect token for a new agent, lets the agent check its
set-up with doctor() and claim itself with connect(). Then the agent calls two tools that its
warrant gates as a whole: `transfer_funds` (one approval) and `rotate_credentials` (two
approvers, 2-of-2). Each call stops at the gate, prints the "APPROVE HERE" banner with the link
to the reviewer page (ORVEX_DASHBOARD_URL points at the local server), waits for the decision,
and with the signed approvals runs the tool and prints its result and the receipt.

Interactive by default: open the link, sign in with the printed login and press Approve (or
Deny, with a reason). When standard input is not a terminal, or with --auto-approve, a reviewer
signs in on the page and presses Approve after a short pause, so the demo finishes unattended.
"""

import argparse
import asyncio
import datetime
import json
import logging
import os
import pathlib
import secrets
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "stand_ins"), str(ROOT)]

from orvex.approval import ApprovalDenied  # noqa: E402
from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

from local_control_plane.harness import LocalControlPlane  # noqa: E402
from local_control_plane.page_reviewer import ReviewerPage  # noqa: E402
from orvex_cloud import approval  # noqa: E402
from orvex_cloud.client import AsyncOrvexCloudClient, OrvexCloudClient  # noqa: E402
from orvex_cloud.connect import connect, doctor  # noqa: E402
from orvex_cloud.providers import CloudReceiptSink  # noqa: E402

INTERACTIVE_TIMEOUT = 15 * 60.0
AUTO_TIMEOUT = 60.0


# -- the agent's tools ---------------------------------------------------------------


def transfer_funds(to, amount):
    return {"transfer_id": "trf_" + secrets.token_hex(4), "to": to, "amount": amount, "status": "sent"}


def rotate_credentials(system):
    return {"system": system, "new_key_id": "key_" + secrets.token_hex(4), "old_key": "revoked"}


TOOLS = {"transfer_funds": transfer_funds, "rotate_credentials": rotate_credentials}


# -- the reviewer --------------------------------------------------------------------


def approve_on_the_page(base_url, request_id, logins, pause):
    """The unattended reviewer: each login in turn signs in on the reviewer page and presses
    Approve (the page's own form, with its token), after a short pause."""
    for login in logins:
        time.sleep(pause)
        with ReviewerPage(base_url) as page:
            page.sign_in(login["username"], login["password"])
            page.approve(request_id)
        print(f"reviewer {login['username']}: signed in on the reviewer page and pressed Approve", flush=True)


# -- the agent -----------------------------------------------------------------------


async def find_request(api_key, base_url, request_hash, waiting):
    """The id of the approval request the handler created for this call."""
    async with AsyncOrvexCloudClient(api_key, base_url=base_url) as client:
        while True:
            found = (await client.list_requests(request_hash=request_hash.hex()))["requests"]
            if found:
                return found[0]["id"]
            if waiting.done():
                waiting.result()  # the handler failed before the request showed up: say why
            await asyncio.sleep(0.05)


async def gated_call(agent, warrant, tool, arguments):
    """Runs `tool` as the warrant allows: at its approval gate, waits for the reviewers first."""
    decision = warrant.check(tool, arguments, signing_key=agent["key"])
    approvals, request_id = [], None
    if decision.needs_approval:
        request = decision.approval_request
        needed = request.min_approvals or 1
        print(f"\nagent: {tool}({json.dumps(arguments)}) needs {needed} approval(s); asking Orvex Cloud")
        handler = approval.async_cloud_approval(
            agent["api_key"], base_url=agent["base_url"], poll_interval=0.5, timeout=agent["timeout"]
        )
        waiting = asyncio.ensure_future(handler(request))
        request_id = await find_request(agent["api_key"], agent["base_url"], request.request_hash, waiting)
        dashboard = os.environ["ORVEX_DASHBOARD_URL"].rstrip("/")
        print(f"\n*** APPROVE HERE: {dashboard}/approvals?request={request_id} ***\n", flush=True)
        logins = [agent["logins"][key.hex()] for key in warrant.approvers]
        if agent["auto"]:
            print(f"(unattended: a reviewer presses Approve on the page in {agent['pause']:g} s)")
            loop = asyncio.get_running_loop()
            reviewer = loop.run_in_executor(
                None, approve_on_the_page, agent["cp_url"], request_id, logins, agent["pause"]
            )
        else:
            names = " and then ".join(f"{a['username']} (password {a['password']})" for a in logins)
            print(f"Open the link in a browser, sign in as {names}, and press Approve (or Deny).")
            print("The agent waits here for the decision; Ctrl-C stops the demo.", flush=True)
        try:
            signed = await waiting
        finally:
            if agent["auto"]:
                await reviewer
        approvals = signed if isinstance(signed, list) else [signed]
        decision = warrant.check(tool, arguments, approvals=approvals)
        if not decision.allowed:
            raise SystemExit(f"agent: the approvals do not satisfy the warrant: {decision.denial_reason}")
        print(f"agent: {len(approvals)} signed approval(s) verified against the request hash; calling {tool}")

    result = TOOLS[tool](**arguments)
    print(f"agent: {tool} returned {json.dumps(result)}")
    receipt = {
        "kind": "tool_call",
        "decision": "allowed",
        "tool": tool,
        "arguments": arguments,
        "warrant_id": warrant.id,
        "approval_request_id": request_id,
        "request_hash": warrant.request_hash(tool, arguments).hex(),
        "approvals": [
            {
                "approver": agent["names"].get(a.approver_key.to_bytes().hex(), "?"),
                "approver_key": a.approver_key.to_bytes().hex(),
                "approved_at": a.approved_at,
            }
            for a in approvals
        ],
        "result": result,
        "at": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
    }
    with CloudReceiptSink(OrvexCloudClient(agent["api_key"], base_url=agent["base_url"])) as sink:
        sink.emit(receipt)
    print("receipt (uploaded to the control plane):")
    print(json.dumps(receipt, indent=2))
    return result


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument(
        "--auto-approve", action="store_true", help="a reviewer approves on the page by itself"
    )
    parser.add_argument(
        "--interactive",
        action="store_true",
        help="wait for a person even when standard input is not a terminal",
    )
    parser.add_argument("--pause", type=float, default=1.5, help="seconds the unattended reviewer waits")
    args = parser.parse_args(argv)
    auto = args.auto_approve or (not args.interactive and not sys.stdin.isatty())

    # The demo's agent talks to the local control plane only, whatever the shell has set.
    for name in ("ORVEX_CONNECT_TOKEN", "ORVEX_API_KEY", "ORVEX_CONTROL_PLANE_URL", "ORVEX_AGENT_ID"):
        os.environ.pop(name, None)
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s", stream=sys.stdout)
    for noisy in ("httpx", "orvex_cloud.providers"):
        logging.getLogger(noisy).setLevel(logging.WARNING)
    with tempfile.TemporaryDirectory() as tmp, LocalControlPlane(pathlib.Path(tmp) / "cp.sqlite3") as cp:
        logins = {name: cp.create_login(name, tenant="demo") for name in ("alice", "bob")}
        os.environ["ORVEX_DASHBOARD_URL"] = cp.url  # approval links open the local reviewer page
        print(f"local control plane at {cp.url} (SQLite in {tmp})")
        for login in logins.values():
            print(f"reviewer {login['username']}: sign in with password {login['password']}")

        # Bootstrap: one token carries the endpoint, the API key and the agent binding.
        token = cp.mint_connect_token(agent=True, tenant="demo")["token"]
        agent_key = SigningKey.generate()
        public_key_hex = agent_key.public_key.to_bytes().hex()
        report = doctor(token, public_key_hex=public_key_hex)
        for check in report.checks:
            print(f"doctor: {check.status:<8} {check.name:<24} {check.message}")
        with connect(token, public_key_hex=public_key_hex):
            print(f"agent: claimed {os.environ['ORVEX_AGENT_ID']}; settings applied to the environment")

        keys = {name: login["approver"]["public_key"] for name, login in logins.items()}
        agent = {
            "key": agent_key,
            "api_key": os.environ["ORVEX_API_KEY"],
            "base_url": os.environ["ORVEX_CONTROL_PLANE_URL"],
            "cp_url": cp.url,
            "auto": auto,
            "pause": args.pause,
            "timeout": AUTO_TIMEOUT if auto else INTERACTIVE_TIMEOUT,
            "logins": {keys[name]: login for name, login in logins.items()},
            "names": {key: name for name, key in keys.items()},
        }
        issuer = SigningKey.generate()

        def warrant(tool, *approvers):
            return Warrant.issue(
                issuer,
                agent_key,
                [tool],
                gates={tool: None},  # the whole tool is gated, whatever the arguments
                approvers=[PublicKey.from_hex(keys[a]) for a in approvers],
                approvals_needed=len(approvers),
            )

        calls = [
            (warrant("transfer_funds", "alice"), "transfer_funds", {"to": "acct-42", "amount": 250}),
            (warrant("rotate_credentials", "alice", "bob"), "rotate_credentials", {"system": "prod-db"}),
        ]
        try:
            for call in calls:
                asyncio.run(gated_call(agent, *call))
        except ApprovalDenied as exc:
            print(f"agent: the call was denied: {exc.reason}")
            return 1
        except KeyboardInterrupt:
            print("\nstopped")
            return 130
        stored = len(cp.receipts(tenant="demo"))
        print(f"\ndone: both gated calls ran after approval; the control plane holds {stored} receipts")
        return 0


if __name__ == "__main__":
    sys.exit(main())
