"""An agent bootstrapped from a Quick Connect token calls the tools of a Model Context Protocol
tool server through the protocol client; its gated calls wait for a human, who approves them on
the local reviewer page.

Starts the local control plane (SQLite in a temporary folder) on a free loopback port with two
reviewers, alice and bob, mints a Quick Connect token for a new agent, lets the agent check its
set-up with doctor() and claim itself with connect(). The agent then opens a protocol session to
the stand-in tool server (a real `mcp` server, in-process, whose verifier checks every call's
warrant and signed approvals) through `orvex_cloud.toolport.SecureToolportClient` and calls two
tools that its warrants gate as a whole: "transfer" (one approver, alice) and "pay" (two
approvers, 2-of-2). For each call the client asks Orvex Cloud for approval before sending it,
prints the "APPROVE HERE" banner with the link to the reviewer page (ORVEX_DASHBOARD_URL points
at the local server) and waits for the decision; with the signed approvals the call goes to the
server once, and the demo prints the tool's result and the receipt.

Interactive by default: open the link, sign in with the printed login and press Approve (or
Deny, with a reason). When standard input is not a terminal, or with --auto-approve, a reviewer
signs in on the page and presses Approve after a short pause, so the demo finishes unattended.
Needs the protocol SDK `mcp` (CPython 3.10+), which `bash scripts/demo` installs into .venv.
"""

import argparse
import asyncio
import datetime
import json
import logging
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "stand_ins"), str(ROOT)]

from toolport_server import build_server  # noqa: E402

from orvex.decorators import bound_key, bound_warrant  # noqa: E402
from orvex.toolport import ToolportVerifier, receipt_dict  # noqa: E402
from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

from local_control_plane.harness import LocalControlPlane  # noqa: E402
from local_control_plane.page_reviewer import ReviewerPage  # noqa: E402
from orvex_cloud.client import AsyncOrvexCloudClient, OrvexCloudClient  # noqa: E402
from orvex_cloud.connect import connect, doctor  # noqa: E402
from orvex_cloud.providers import CloudReceiptSink  # noqa: E402
from orvex_cloud.toolport import SecureToolportClient  # noqa: E402  (the cloud-approving client)

UTC = datetime.timezone.utc
INTERACTIVE_TIMEOUT = 15 * 60.0
AUTO_TIMEOUT = 60.0
NO_SDK = (
    "The demo's agent is a Model Context Protocol client and needs the protocol SDK `mcp`, "
    "which runs on CPython 3.10 or newer ({error}). Run it with `bash scripts/demo`, which "
    "installs the SDK into .venv, or install the test requirements of pyproject.toml on "
    "CPython 3.10+."
)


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


async def watch_request(agent, request_hash, logins):
    """Finds the approval request the protocol client created for this call (by its request
    hash) and, unattended, has the reviewers approve it on the page. Returns the request's id."""
    async with AsyncOrvexCloudClient(agent["api_key"], base_url=agent["base_url"]) as client:
        while True:
            found = (await client.list_requests(request_hash=request_hash.hex()))["requests"]
            if found:
                break
            await asyncio.sleep(0.05)
    request_id = found[0]["id"]
    if agent["auto"]:
        print(f"(unattended: a reviewer presses Approve on the page in {agent['pause']:g} s)", flush=True)
        loop = asyncio.get_running_loop()
        await loop.run_in_executor(
            None, approve_on_the_page, agent["cp_url"], request_id, logins, agent["pause"]
        )
    return request_id


# -- the agent -----------------------------------------------------------------------


async def gated_call(agent, server, warrant, tool, arguments):
    """Calls `tool` on the tool server through the protocol client, under `warrant`."""
    logins = [agent["logins"][key.to_bytes().hex()] for key in warrant.required_approvers()]
    needed = warrant.min_approvals() or 1
    who = " and ".join(login["username"] for login in logins)
    print(
        f"\nagent: calling {tool}({json.dumps(arguments)}) on the tool server; the warrant gates "
        f"{tool} as a whole, so the protocol client first asks Orvex Cloud for {needed} approval(s) ({who})",
        flush=True,
    )
    if not agent["auto"]:
        names = " and then ".join(f"{a['username']} (password {a['password']})" for a in logins)
        print(f"Open the link below in a browser, sign in as {names}, and press Approve (or Deny).")
        print("The agent waits there for the decision; Ctrl-C stops the demo.", flush=True)

    async def call():
        with bound_warrant(warrant), bound_key(agent["key"]):
            async with SecureToolportClient(
                server, poll_interval=0.5, approval_timeout=agent["timeout"], dry_run=False
            ) as client:
                return await client.call_tool(tool, arguments)

    calling = asyncio.ensure_future(call())
    watcher = asyncio.ensure_future(watch_request(agent, warrant.request_hash(tool, arguments), logins))
    try:
        await asyncio.wait({calling, watcher}, return_when=asyncio.FIRST_EXCEPTION)
        if watcher.done() and watcher.exception() is not None:
            raise watcher.exception()  # the unattended reviewer failed: say why, not a timeout later
        result = await calling
        request_id = await watcher
    finally:
        for task in (calling, watcher):
            task.cancel()
        await asyncio.gather(calling, watcher, return_exceptions=True)

    text = "".join(getattr(part, "text", "") for part in result.content)
    print(f"agent: {tool} returned: {text}")
    served = receipt_dict(agent["verifier"].receipts[-1])
    async with AsyncOrvexCloudClient(agent["api_key"], base_url=agent["base_url"]) as cloud:
        decided = await cloud.get_request(request_id)
    receipt = {
        "kind": "tool_call",
        "id": served["id"],
        "decision": "allowed" if served["allowed"] else "denied",
        "tool": tool,
        "arguments": arguments,
        "warrant_id": served["warrant_id"],
        "approval_request_id": request_id,
        "request_hash": served["request_hash"],
        "approvals": [
            {
                "approver": agent["names"].get(r["approver_key"], "?"),
                "approver_key": r["approver_key"],
                "approved_at": r["approved_at"],
            }
            for r in decided["responses"]
        ],
        "result": text,
        "at": datetime.datetime.fromtimestamp(served["at"], UTC).isoformat(timespec="seconds"),
    }
    with CloudReceiptSink(OrvexCloudClient(agent["api_key"], base_url=agent["base_url"])) as sink:
        sink.emit(receipt)
    print("receipt (the tool server's, uploaded to the control plane):")
    print(json.dumps(receipt, indent=2), flush=True)
    return text


def tool_server(issuer):
    """The stand-in tool server, in-process: its verifier trusts the demo's warrant issuer and
    reports every decision it makes."""

    def report(receipt):
        outcome = "ran" if receipt.allowed else f"refused ({receipt.denial_reason})"
        print(
            f"tool server: {receipt.tool} {outcome}; the call carried {receipt.approvals} signed "
            "approval(s), verified against its request hash",
            flush=True,
        )

    verifier = ToolportVerifier([issuer.public_key], receipt_sink=report)
    return build_server(verifier), verifier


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
    try:
        import mcp  # noqa: F401
    except ImportError as exc:
        print(NO_SDK.format(error=f"{exc}; this is CPython {sys.version.split()[0]}"), file=sys.stderr)
        return 2

    # The demo's agent talks to the local control plane only, whatever the shell has set.
    for name in ("ORVEX_CONNECT_TOKEN", "ORVEX_API_KEY", "ORVEX_CONTROL_PLANE_URL", "ORVEX_AGENT_ID"):
        os.environ.pop(name, None)
    logging.basicConfig(level=logging.INFO, format="%(name)s: %(message)s", stream=sys.stdout)
    for noisy in ("httpx", "mcp", "orvex_cloud.providers"):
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

        issuer = SigningKey.generate()
        server, verifier = tool_server(issuer)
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
            "verifier": verifier,
        }

        def warrant(tool, *approvers):
            return Warrant.issue(
                issuer,
                agent_key,
                [tool],
                gates={tool: None},  # the whole tool is gated, whatever the arguments
                required_approvers=[PublicKey.from_hex(keys[a]) for a in approvers],
                min_approvals=len(approvers),
            )

        calls = [
            (warrant("transfer", "alice"), "transfer", {"amount": 250, "to": "acct-42"}),
            (warrant("pay", "alice", "bob"), "pay", {"amount": 12000}),
        ]
        try:
            for call in calls:
                asyncio.run(gated_call(agent, server, *call))
        except (RuntimeError, TimeoutError) as exc:  # a denial, an expiry or the deadline
            print(f"agent: the call did not run: {exc}")
            return 1
        except KeyboardInterrupt:
            print("\nstopped")
            return 130
        stored = len(cp.receipts(tenant="demo"))
        print(f"\ndone: both gated calls ran after approval; the control plane holds {stored} receipts")
        return 0


if __name__ == "__main__":
    sys.exit(main())
