"""A protocol client whose gated tool call waits for a human reviewer.

The warrant gates "transfer" as a whole, so the client asks Orvex Cloud for approval before the
call is sent, prints the dashboard link and waits; once a reviewer approves, the call runs once and
the tool server records one receipt.

    ORVEX_API_KEY=ok_... ORVEX_CONTROL_PLANE_URL=http://127.0.0.1:8700 \\
        python examples/toolport_client.py --approver <reviewer's public key, hex>

Runs against the stand-in core library and tool server of this repository (stand_ins/).
"""

import argparse
import asyncio
import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "stand_ins"))

from toolport_server import build_server  # noqa: E402

from orvex.decorators import bound_key, bound_warrant  # noqa: E402
from orvex.toolport import ToolportVerifier  # noqa: E402
from orvex.warrant import Warrant  # noqa: E402
from orvex_core import PublicKey, SigningKey  # noqa: E402

from orvex_cloud.toolport import SecureToolportClient  # noqa: E402  (the cloud-approving drop-in)


async def main(approver: str) -> None:
    issuer, agent = SigningKey.generate(), SigningKey.generate()
    warrant = Warrant.issue(
        issuer,
        agent,
        ["read", "transfer"],
        gates={"transfer": None},
        required_approvers=[PublicKey.from_hex(approver)],
    )
    verifier = ToolportVerifier([issuer.public_key])
    server = build_server(verifier)  # in-process here; a URL works the same way
    with bound_warrant(warrant), bound_key(agent):
        async with SecureToolportClient(server, poll_interval=0.5, dry_run=False) as client:
            result = await client.call_tool("transfer", {"amount": 250, "to": "acct-42"})
    print("result:", result.content[0].text)
    print("receipts:", len(verifier.receipts), "allowed:", all(r.allowed for r in verifier.receipts))


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description="Gated tool call approved by a reviewer in Orvex Cloud.")
    parser.add_argument("--approver", required=True, help="the reviewer's approver public key (hex)")
    asyncio.run(main(parser.parse_args().approver))
