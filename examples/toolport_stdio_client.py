"""A protocol client that starts its tool server as a child process (stdio); a gated call waits
for a human reviewer in Orvex Cloud.

The server is examples/toolport_stdio_server.py, started the way the SDK's own client starts one:
with `StdioServerParameters`. The warrant lets the agent read balances freely and gates
"transfer" as a whole, so the client asks Orvex Cloud for approval before the call is sent,
prints the reviewer's link and waits; once approved, the call reaches the server once, with the
signed approval, and the server's receipt goes to the control plane.

    python examples/toolport_stdio_client.py                  # a local control plane of its own
    ORVEX_API_KEY=ok_... ORVEX_CONTROL_PLANE_URL=http://127.0.0.1:8700 \\
        python examples/toolport_stdio_client.py --approver <approver public key, hex>
"""

import argparse
import asyncio
import os
import pathlib
import sys
import types

from _local import approver_key, local_cloud, watch
from mcp import StdioServerParameters

from orvex.decorators import bound_key, bound_warrant
from orvex.warrant import Warrant
from orvex_core import PublicKey, SigningKey

from orvex_cloud.toolport import SecureToolportClient  # the cloud-approving drop-in

SERVER = pathlib.Path(__file__).with_name("toolport_stdio_server.py")


async def main(approver_hex: str, deny: bool) -> None:
    issuer, agent = SigningKey.generate(), SigningKey.generate()
    warrant = Warrant.issue(
        issuer,
        agent,
        ["balance", "transfer"],
        gates={"transfer": None},
        required_approvers=[PublicKey.from_hex(approver_hex)],
    )
    server = StdioServerParameters(
        command=sys.executable,
        args=[str(SERVER), "--trusted-root", issuer.public_key.hex()],
        # The SDK hands a child only a few variables (PATH, HOME...); the server needs the Orvex ones.
        env={k: v for k, v in os.environ.items() if k.startswith(("ORVEX_", "PYTHON")) or k == "PATH"},
    )
    arguments = {"amount": 250, "to": "acct-42"}
    watch(types.SimpleNamespace(request_hash=warrant.request_hash("transfer", arguments)), deny=deny)
    with bound_warrant(warrant), bound_key(agent):
        async with SecureToolportClient(server, poll_interval=0.5, dry_run=False) as client:
            print("balance:", (await client.call_tool("balance", {"account": "acct-1"})).content[0].text)
            try:
                result = await client.call_tool("transfer", arguments)
            except RuntimeError as refused:  # ToolportApprovalDenied: tool, request_id, reason
                print(f"transfer refused by the reviewer: {getattr(refused, 'reason', refused)}")
                return
    print("transfer:", result.content[0].text)


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--approver", help="the reviewer's approver public key (hex); local: alice's")
    parser.add_argument("--deny", action="store_true", help="local only: the reviewer denies")
    parser.add_argument("--auto-approve", action="store_true", help="local only: decide without a person")
    options = parser.parse_args()
    with local_cloud():
        approver = options.approver or approver_key()
        if approver is None:
            raise SystemExit("--approver is required with a control plane of your own")
        asyncio.run(main(approver, options.deny))
