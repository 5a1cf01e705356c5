"""A small Model Context Protocol tool server guarded by the stand-in verifier (tests and demo).

Tools: "read" (never gated by the warrants the tests issue), "transfer" and "pay" (the tests gate
them as a whole or by argument). Every run of a tool is counted in `runs`.

Run as a program it serves the protocol over streamable HTTP on a free loopback port, prints
"listening on http://127.0.0.1:PORT/mcp" and also answers GET /receipts (the verifier's receipts)
and GET /runs (how often each tool ran):

    python stand_ins/toolport_server.py --trusted-root HEX [--observe]
"""

from __future__ import annotations

import argparse
import asyncio
import socket
from collections import Counter
from typing import Any, Dict, List, Optional

TOOLS: List[Dict[str, Any]] = [
    {
        "name": "read",
        "description": "Read a document.",
        "inputSchema": {"type": "object", "properties": {"path": {"type": "string"}}, "required": ["path"]},
    },
    {
        "name": "transfer",
        "description": "Move money between accounts.",
        "inputSchema": {
            "type": "object",
            "properties": {"amount": {"type": "number"}, "to": {"type": "string"}},
            "required": ["amount", "to"],
        },
    },
    {
        "name": "pay",
        "description": "Pay an invoice.",
        "inputSchema": {
            "type": "object",
            "properties": {"amount": {"type": "number"}},
            "required": ["amount"],
        },
    },
]


def build_server(verifier: Any, runs: Optional[Counter] = None) -> Any:
    """An `mcp` low-level server whose tools run only for calls `verifier` allows."""
    import mcp_types as types
    from mcp.server import Server

    from orvex.toolport import require_verified

    counts = runs if runs is not None else Counter()

    async def list_tools(ctx: Any, params: Any) -> Any:
        return types.ListToolsResult(
            tools=[
                types.Tool(name=t["name"], description=t["description"], input_schema=t["inputSchema"])
                for t in TOOLS
            ]
        )

    async def call_tool(ctx: Any, params: Any) -> Any:
        counts[params.name] += 1
        text = f"{params.name} done: {dict(params.arguments or {})}"
        return types.CallToolResult(content=[types.TextContent(type="text", text=text)])

    server = Server(
        "orvex-stand-in-tools", on_list_tools=list_tools, on_call_tool=require_verified(verifier, call_tool)
    )
    server.runs = counts
    return server


def _app(server: Any, verifier: Any) -> Any:
    from starlette.requests import Request
    from starlette.responses import JSONResponse
    from starlette.routing import Route

    from orvex.toolport import receipt_dict

    async def receipts(request: Request) -> JSONResponse:
        return JSONResponse({"receipts": [receipt_dict(r) for r in verifier.receipts]})

    async def runs(request: Request) -> JSONResponse:
        return JSONResponse({"runs": dict(server.runs)})

    return server.streamable_http_app(
        custom_starlette_routes=[Route("/receipts", receipts), Route("/runs", runs)]
    )


async def _serve(trusted_root: str, observe: bool) -> None:
    import uvicorn

    from orvex.toolport import ToolportVerifier
    from orvex_core import PublicKey

    verifier: Any = ToolportVerifier([PublicKey.from_hex(trusted_root)])
    if observe:
        from orvex_cloud.toolport import CloudToolportVerifier

        verifier = CloudToolportVerifier(verifier, dry_run=True)
    server = build_server(verifier)
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM, socket.IPPROTO_TCP)
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    sock.bind(("127.0.0.1", 0))
    port = sock.getsockname()[1]
    config = uvicorn.Config(_app(server, verifier), log_level="warning", lifespan="on")
    print(f"listening on http://127.0.0.1:{port}/mcp", flush=True)
    await uvicorn.Server(config).serve(sockets=[sock])


def main(argv: Optional[List[str]] = None) -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trusted-root", required=True, help="issuer public key (hex)")
    parser.add_argument("--observe", action="store_true", help="observe-first: denied calls still run")
    args = parser.parse_args(argv)
    asyncio.run(_serve(args.trusted_root, args.observe))


if __name__ == "__main__":
    main()
