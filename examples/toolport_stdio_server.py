"""A protocol tool server written with the SDK's high-level API (MCPServer), guarded by the core
library's verifier, observe-first or enforcing through Orvex Cloud, its receipts uploaded.

Three lines make the difference from a plain server: the core verifier trusting the warrant
issuer, wrapped in `CloudToolportVerifier` (observe-first unless enforcing) with a
`CloudReceiptSink` that uploads every receipt to the control plane, and the core library's
`OrvexMiddleware` given to `MCPServer(middleware=[...])`, which verifies each tools/call before
the tool runs. It speaks over standard input and output, so a client starts it as a child process
(examples/toolport_stdio_client.py does):

    python examples/toolport_stdio_server.py --trusted-root <issuer public key, hex> [--observe]

Receipts go to ORVEX_CONTROL_PLANE_URL when ORVEX_API_KEY is set. Nothing but the protocol may be
written to standard output here; logs go to standard error.
"""

import argparse
import logging
import os
import sys

import _local  # noqa: F401  (puts the repository's stand-in core library on the import path)
from mcp.server.mcpserver import MCPServer

from orvex.toolport import OrvexMiddleware, ToolportVerifier
from orvex_core import PublicKey

from orvex_cloud.client import OrvexCloudClient
from orvex_cloud.providers import CloudReceiptSink
from orvex_cloud.toolport import CloudToolportVerifier


def build_server(trusted_root: str, *, observe: bool = False) -> MCPServer:
    api_key = os.environ.get("ORVEX_API_KEY")
    sink = None
    if api_key:
        sink = CloudReceiptSink(OrvexCloudClient(api_key, base_url=os.environ.get("ORVEX_CONTROL_PLANE_URL")))
    core = ToolportVerifier([PublicKey.from_hex(trusted_root)], receipt_sink=sink)
    verifier = CloudToolportVerifier(core, dry_run=observe)
    server = MCPServer("payments", middleware=[OrvexMiddleware(verifier)])

    @server.tool()
    def balance(account: str) -> str:
        """Read an account's balance."""
        return f"{account}: 1200 EUR"

    @server.tool()
    def transfer(amount: int, to: str) -> str:
        """Move money to another account."""
        return f"sent {amount} EUR to {to}"

    return server


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--trusted-root", required=True, help="the warrant issuer's public key (hex)")
    parser.add_argument("--observe", action="store_true", help="observe-first: denied calls still run")
    options = parser.parse_args()
    logging.basicConfig(stream=sys.stderr, level=logging.WARNING)
    build_server(options.trusted_root, observe=options.observe).run("stdio")
