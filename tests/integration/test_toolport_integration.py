"""The protocol integration over real Model Context Protocol sessions (the `mcp` SDK) and real HTTP
against the local control plane: a reviewer approves gated tool calls while the client waits.
The last tests run the tool server as its own process and talk to it over streamable HTTP."""

import asyncio
import os
import subprocess
import sys
import threading
import time
import uuid
from pathlib import Path

import httpx
import pytest

pytest.importorskip("mcp")

from toolport_server import build_server  # noqa: E402

from orvex.decorators import bound_key, bound_warrant  # noqa: E402
from orvex.toolport import SecureToolportClient, ToolportVerifier  # noqa: E402
from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

from orvex_cloud import toolport  # noqa: E402
from orvex_cloud.client import OrvexCloudClient  # noqa: E402

ROOT = Path(__file__).resolve().parents[2]
POLL = 0.05


class Reviewer(threading.Thread):
    """Decides every pending request of one tool, as the reviewer `alice`, until `expected` are done."""

    def __init__(
        self, control_plane, reviewer_key, tool, *, deny=None, expected=1, create=None, timeout=30.0
    ):
        super().__init__(daemon=True)
        self.control_plane, self.reviewer_key, self.tool = control_plane, reviewer_key, tool
        self.deny, self.expected, self.create, self.timeout = deny, expected, create, timeout
        self.decided, self.error = [], None

    def run(self):
        client = OrvexCloudClient(self.reviewer_key, base_url=self.control_plane.url)
        try:
            if self.create is not None:
                time.sleep(0.3)  # the client is already probing
                api_key, body = self.create
                with OrvexCloudClient(api_key, base_url=self.control_plane.url) as agent:
                    agent.create_request(**body)
            deadline = time.monotonic() + self.timeout
            while len(self.decided) < self.expected and time.monotonic() < deadline:
                for item in client.list_requests(tool=self.tool, status="pending")["requests"]:
                    if self.deny is None:
                        client.approve_request(item["id"])
                    else:
                        client.deny_request(item["id"], reason=self.deny)
                    self.decided.append(item)
                time.sleep(0.02)
        except Exception as exc:  # surfaced by finish()
            self.error = exc
        finally:
            client.close()

    def finish(self):
        self.join(self.timeout)
        if self.error:
            raise self.error
        return self.decided


@pytest.fixture(scope="module")
def alice(control_plane):
    return control_plane.create_reviewer("alice")


@pytest.fixture
def keys():
    return SigningKey.generate(), SigningKey.generate()  # issuer, holder


@pytest.fixture
def tool_suffix():
    return uuid.uuid4().hex[:6]


def issue(keys, alice, gates, *, approvers=True, tools=("read", "transfer", "pay")):
    issuer, holder = keys
    listed = [PublicKey.from_hex(alice["approver"]["public_key"])] if approvers else []
    return Warrant.issue(issuer, holder, list(tools), gates=gates, required_approvers=listed)


def in_memory(keys, verifier=None):
    verifier = verifier or ToolportVerifier([keys[0].public_key])
    return build_server(verifier), verifier


def run(coro, warrant, holder):
    async def bound():
        with bound_warrant(warrant), bound_key(holder):
            return await coro()

    return asyncio.run(bound())


def wrapper(target, control_plane, api_key, **kwargs):
    kwargs.setdefault("dry_run", False)
    return toolport.CloudToolportApprovalClient(
        target, api_key=api_key, base_url=control_plane.url, poll_interval=POLL, approval_timeout=20, **kwargs
    )


def text_of(result):
    return result.content[0].text


def test_whole_tool_gate_is_approved_before_the_call(control_plane, api_key, alice, keys, capsys):
    server, verifier = in_memory(keys)
    warrant = issue(keys, alice, {"transfer": None})
    reviewer = Reviewer(control_plane, alice["api_key"], "transfer")
    reviewer.start()

    async def call():
        async with wrapper(server, control_plane, api_key) as client:
            return await client.call_tool("transfer", {"amount": 50, "to": "bob"})

    result = run(call, warrant, keys[1])
    (decided,) = reviewer.finish()
    assert text_of(result).startswith("transfer done")
    assert server.runs["transfer"] == 1
    (receipt,) = verifier.receipts
    assert (receipt.tool, receipt.allowed, receipt.approvals) == ("transfer", True, 1)
    assert receipt.request_hash == decided["request_hash"]
    assert (
        f"*** APPROVE HERE: https://app.orvex.cloud/approvals?request={decided['id']} ***"
        in capsys.readouterr().out
    )


def test_argument_gate_is_denied_by_the_server_then_approved_and_retried(control_plane, api_key, alice, keys):
    server, verifier = in_memory(keys)
    warrant = issue(keys, alice, {"pay": {"amount": {"gt": 100}}})
    reviewer = Reviewer(control_plane, alice["api_key"], "pay")
    reviewer.start()

    async def calls():
        async with wrapper(server, control_plane, api_key) as client:
            small = await client.call_tool("pay", {"amount": 5})
            large = await client.call_tool("pay", {"amount": 500})
            return small, large

    small, large = run(calls, warrant, keys[1])
    reviewer.finish()
    assert "5" in text_of(small) and "500" in text_of(large)
    assert server.runs["pay"] == 2
    assert [(r.allowed, r.approvals) for r in verifier.receipts] == [(True, 0), (False, 0), (True, 1)]


def test_externally_created_request_is_found_by_the_probe(control_plane, api_key, alice, keys):
    server, verifier = in_memory(keys)
    warrant = issue(keys, alice, {"transfer": None}, approvers=False)
    arguments = {"amount": 7, "to": "carol"}
    holder = keys[1]
    from orvex_core import py_build_approval_context_attestation

    args_b64, attestation = py_build_approval_context_attestation(
        holder, warrant.id, "transfer", arguments, holder.public_key
    )
    body = {
        "warrant_id": warrant.id,
        "tool": "transfer",
        "request_hash": warrant.request_hash("transfer", arguments),
        "holder_key": holder.public_key.to_bytes(),
        "args_canonical_cbor_b64": args_b64,
        "approval_context_attestation": attestation,
    }
    reviewer = Reviewer(control_plane, alice["api_key"], "transfer", create=(api_key, body))
    reviewer.start()

    async def call():
        async with wrapper(server, control_plane, api_key) as client:
            return await client.call_tool("transfer", arguments)

    run(call, warrant, holder)
    reviewer.finish()
    assert server.runs["transfer"] == 1 and [r.approvals for r in verifier.receipts] == [1]


def test_denied_approval_surfaces_and_nothing_runs(control_plane, api_key, alice, keys):
    server, verifier = in_memory(keys)
    warrant = issue(keys, alice, {"transfer": None})
    reviewer = Reviewer(control_plane, alice["api_key"], "transfer", deny="not today")
    reviewer.start()

    async def call():
        async with wrapper(server, control_plane, api_key) as client:
            return await client.call_tool("transfer", {"amount": 1, "to": "x"})

    with pytest.raises(RuntimeError, match="^Toolport tool 'transfer' approval denied: not today$"):
        run(call, warrant, keys[1])
    reviewer.finish()
    assert server.runs["transfer"] == 0 and verifier.receipts == []


def test_auto_report_schema_reports_the_servers_tools(control_plane, keys, alice):
    tenant = f"t-{uuid.uuid4().hex[:8]}"
    key = control_plane.create_api_key(tenant=tenant)["api_key"]
    server, _ = in_memory(keys)

    async def open_and_close():
        async with wrapper(server, control_plane, key, auto_report_schema=True) as client:
            return client

    run(open_and_close, issue(keys, alice, {}), keys[1])
    (report,) = control_plane.schemas(tenant=tenant)
    assert [t["name"] for t in report["report"]["tools"]] == ["read", "transfer", "pay"]
    assert report["report"]["tools"][1]["inputSchema"]["required"] == ["amount", "to"]


def test_observe_first_verifier_runs_a_denied_call_and_keeps_its_receipt(keys, alice):
    inner = ToolportVerifier([keys[0].public_key])
    server, _ = in_memory(keys, toolport.CloudToolportVerifier(inner, dry_run=True))
    warrant = issue(keys, alice, {}, tools=("read",))  # "pay" is not in the warrant

    async def call():
        async with SecureToolportClient(server) as client:
            return await client.call_tool("pay", {"amount": 3}, warrant_context=False)

    assert "pay done" in text_of(run(call, warrant, keys[1]))
    assert server.runs["pay"] == 1
    (receipt,) = inner.receipts
    assert receipt.allowed is False and "not authorized" in receipt.denial_reason


def test_enforcing_server_refuses_the_same_call(keys, alice):
    server, _ = in_memory(keys)
    warrant = issue(keys, alice, {}, tools=("read",))

    async def call():
        async with SecureToolportClient(server) as client:
            return await client.call_tool("pay", {"amount": 3}, warrant_context=False)

    from orvex.exceptions import ToolportToolCallError

    with pytest.raises(ToolportToolCallError) as info:
        run(call, warrant, keys[1])
    assert info.value.orvex["code"] == -32001 and server.runs["pay"] == 0


# ---- a tool server process over streamable HTTP --------------------------------------------------


@pytest.fixture
def server_process(keys):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "stand_ins"), str(ROOT), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen(
        [
            sys.executable,
            str(ROOT / "stand_ins" / "toolport_server.py"),
            "--trusted-root",
            keys[0].public_key.to_bytes().hex(),
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        line = proc.stdout.readline().strip()
        assert line.startswith("listening on "), line + proc.stderr.read()
        yield line.split()[-1]
    finally:
        proc.terminate()
        try:
            proc.wait(10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        proc.stdout.close()
        proc.stderr.close()


def test_end_to_end_over_streamable_http(control_plane, api_key, alice, keys, server_process):
    warrant = issue(keys, alice, {"transfer": None})
    reviewer = Reviewer(control_plane, alice["api_key"], "transfer")
    reviewer.start()

    async def call():
        async with wrapper(server_process, control_plane, api_key) as client:
            return await client.call_tool("transfer", {"amount": 9, "to": "dave"})

    result = run(call, warrant, keys[1])
    reviewer.finish()
    assert text_of(result).startswith("transfer done")
    base = server_process.rsplit("/mcp", 1)[0]
    assert httpx.get(base + "/runs").json() == {"runs": {"transfer": 1}}
    (receipt,) = httpx.get(base + "/receipts").json()["receipts"]
    assert (receipt["tool"], receipt["allowed"], receipt["approvals"]) == ("transfer", True, 1)


def test_control_plane_lists_a_live_tool_server(control_plane, server_process):
    tenant = f"t-{uuid.uuid4().hex[:8]}"
    key = control_plane.create_api_key(tenant=tenant)["api_key"]
    preview = toolport.report_toolport_server_sync(
        server_process, api_key=key, base_url=control_plane.url, dry_run=True, filter=["transfer", "nope"]
    )
    assert preview["templates_created"] == 0 and [p["name"] for p in preview["previews"]] == ["transfer"]
    assert preview["errors"] == [{"tool": "nope", "error": "not listed by the source"}]
    created = toolport.report_toolport_server_sync(server_process, api_key=key, base_url=control_plane.url)
    assert created["templates_created"] == 3 and len(created["template_ids"]) == 3 and created["errors"] == []
    combined = toolport.report_toolport_server_sync(
        server_process, api_key=key, base_url=control_plane.url, combine_as="bank"
    )
    assert combined["templates_created"] == 1
    reports = control_plane.schemas(tenant=tenant)
    assert [len(r["report"]["tools"]) for r in reports] == [3, 1]
    assert [t["name"] for t in reports[1]["report"]["tools"][0]["tools"]] == ["read", "transfer", "pay"]


def test_example_client_waits_for_the_reviewer(control_plane, api_key, alice):
    env = dict(os.environ, ORVEX_API_KEY=api_key, ORVEX_CONTROL_PLANE_URL=control_plane.url)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT), env.get("PYTHONPATH", "")])
    proc = subprocess.Popen(
        [
            sys.executable,
            str(ROOT / "examples" / "toolport_client.py"),
            "--approver",
            alice["approver"]["public_key"],
        ],
        env=env,
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        stdin=subprocess.DEVNULL,
        text=True,
    )
    try:
        banner = ""
        while "APPROVE HERE" not in banner:
            banner = proc.stdout.readline()
            assert banner, proc.stderr.read()
        request_id = banner.split("request=")[1].split()[0]
        with OrvexCloudClient(alice["api_key"], base_url=control_plane.url) as reviewer:
            reviewer.approve_request(request_id)
        out, err = proc.communicate(timeout=30)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.communicate()
    assert proc.returncode == 0, err
    assert "result: transfer done" in out and "receipts: 1 allowed: True" in out


@pytest.fixture
def document_server():
    """Serves JSON documents on a loopback port: {path: document}."""
    import http.server
    import json

    documents = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = json.dumps(documents.get(self.path)).encode()
            self.send_response(200 if self.path in documents else 404)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=httpd.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{httpd.server_address[1]}", documents
    finally:
        httpd.shutdown()
        httpd.server_close()


def test_schema_ingestion_from_lists_and_documents(control_plane, document_server):
    from orvex_cloud.exceptions import OrvexCloudError

    base, documents = document_server
    key = control_plane.create_api_key(tenant=f"t-{uuid.uuid4().hex[:8]}")["api_key"]
    documents["/tools.json"] = {"tools": [{"name": "lookup", "inputSchema": {"type": "object"}}]}
    documents["/openapi.json"] = {
        "paths": {
            "/accounts/{id}": {
                "get": {
                    "operationId": "getAccount",
                    "parameters": [{"name": "id", "schema": {"type": "string"}}],
                }
            }
        }
    }
    report = toolport.report_schema_sync
    sent = report(
        [{"name": "a", "inputSchema": {}}, {"inputSchema": {}}], api_key=key, base_url=control_plane.url
    )
    assert sent["templates_created"] == 1 and sent["errors"] == [
        {"index": 1, "error": 'a tool needs a non-empty "name"'}
    ]
    fetched = report(base + "/tools.json", api_key=key, base_url=control_plane.url)
    assert fetched["templates_created"] == 1
    openapi = report(base + "/openapi.json", api_key=key, base_url=control_plane.url, schema_type="openapi")
    assert openapi["templates_created"] == 1
    for bad in (
        dict(server_url_or_tools=base + "/missing.json"),
        dict(server_url_or_tools=[], schema_type="x"),
    ):
        with pytest.raises(OrvexCloudError):
            report(api_key=key, base_url=control_plane.url, **bad)


def test_probe_without_a_request_hash_still_finds_the_request(control_plane, api_key, keys):
    holder = keys[1]
    warrant_id, tool = f"w-{uuid.uuid4().hex[:8]}", f"t-{uuid.uuid4().hex[:8]}"
    from orvex_core import py_build_approval_context_attestation

    args_b64, attestation = py_build_approval_context_attestation(
        holder, warrant_id, tool, {}, holder.public_key
    )
    with OrvexCloudClient(api_key, base_url=control_plane.url) as agent:
        created = agent.create_request(
            warrant_id=warrant_id,
            tool=tool,
            request_hash=bytes.fromhex(attestation["request_hash"]),
            holder_key=holder.public_key.to_bytes(),
            args_canonical_cbor_b64=args_b64,
            approval_context_attestation=attestation,
        )
        listed = agent.list_requests(warrant_id=warrant_id, tool=tool, request_hash="")["requests"]
        assert [r["id"] for r in listed] == [created["id"]]
        assert agent.list_requests(warrant_id=warrant_id, tool="other", request_hash="")["requests"] == []


# ---- a server of the SDK's high-level API: over stdio, and guarded in-process ----------------------


def stdio_server(keys, control_plane, api_key):
    """The example server (MCPServer + the core OrvexMiddleware, receipts uploaded) as a child process."""
    from mcp import StdioServerParameters

    env = {k: v for k, v in os.environ.items() if not k.startswith("ORVEX_")}
    env.update(ORVEX_API_KEY=api_key, ORVEX_CONTROL_PLANE_URL=control_plane.url)
    env["PYTHONPATH"] = os.pathsep.join([str(ROOT / "stand_ins"), str(ROOT), env.get("PYTHONPATH", "")])
    script = str(ROOT / "examples" / "toolport_stdio_server.py")
    return StdioServerParameters(
        command=sys.executable, args=[script, "--trusted-root", keys[0].public_key.hex()], env=env
    )


def uploaded(control_plane, warrant):
    return [r["receipt"] for r in control_plane.receipts() if r["receipt"].get("warrant_id") == warrant.id]


@pytest.mark.parametrize("deny", [None, "wrong account"])
def test_stdio_child_server_gated_call_approved_or_denied(control_plane, api_key, alice, keys, deny):
    warrant = issue(keys, alice, {"transfer": None}, tools=("balance", "transfer"))
    reviewer = Reviewer(control_plane, alice["api_key"], "transfer", deny=deny)
    reviewer.start()

    async def call():
        async with wrapper(stdio_server(keys, control_plane, api_key), control_plane, api_key) as client:
            read = await client.call_tool("balance", {"account": "acct-1"})
            try:
                return text_of(read), text_of(
                    await client.call_tool("transfer", {"amount": 7, "to": "acct-9"})
                )
            except RuntimeError as refused:
                return text_of(read), refused

    read, outcome = run(call, warrant, keys[1])
    (decided,) = reviewer.finish()
    assert read == "acct-1: 1200 EUR"
    receipts = uploaded(control_plane, warrant)
    if deny is None:
        assert outcome == "sent 7 EUR to acct-9"
        assert [(r["tool"], r["allowed"], r["approvals"]) for r in receipts] == [
            ("balance", True, 0),
            ("transfer", True, 1),
        ]
        assert receipts[1]["request_hash"] == decided["request_hash"]
    else:
        from orvex_cloud.exceptions import ToolportApprovalDenied

        assert type(outcome) is ToolportApprovalDenied
        assert (outcome.tool, outcome.request_id, outcome.reason) == ("transfer", decided["id"], deny)
        assert [r["tool"] for r in receipts] == ["balance"]  # the denied transfer never reached the server


def test_high_level_server_guarded_by_protect_refuses_unapproved_calls(control_plane, api_key, alice, keys):
    """`protect(server, verifier)` guards a server that exists; an un-approved gated call and a tool
    outside the warrant are refused, and each refusal's receipt reaches the control plane."""
    from mcp.server.mcpserver import MCPServer

    from orvex.exceptions import ToolportToolCallError
    from orvex.toolport import protect

    from orvex_cloud.providers import CloudReceiptSink

    ran = []
    server = MCPServer("guarded")

    @server.tool()
    def transfer(amount: int) -> str:
        ran.append(amount)
        return "moved"

    @server.tool()
    def wipe() -> str:
        ran.append("wipe")
        return "wiped"

    sink = CloudReceiptSink(OrvexCloudClient(api_key, base_url=control_plane.url))
    verifier = toolport.CloudToolportVerifier(
        ToolportVerifier([keys[0].public_key], receipt_sink=sink), dry_run=False
    )
    assert protect(server, verifier) is server
    warrant = issue(keys, alice, {"transfer": None}, tools=("transfer",))

    async def call(tool, arguments):
        async with SecureToolportClient(server) as client:
            return await client.call_tool(tool, arguments, warrant_context=False)

    codes = []
    for tool, arguments in (("transfer", {"amount": 5}), ("wipe", {})):
        with pytest.raises(ToolportToolCallError) as info:
            run(lambda tool=tool, arguments=arguments: call(tool, arguments), warrant, keys[1])
        codes.append(info.value.orvex["code"])
    sink.close()
    assert codes == [-32002, -32001] and ran == []
    receipts = uploaded(control_plane, warrant)
    assert [(r["tool"], r["allowed"]) for r in receipts] == [("transfer", False), ("wipe", False)]
