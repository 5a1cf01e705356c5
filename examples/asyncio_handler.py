"""Gated tool calls approved through Orvex Cloud on the caller's event loop (asyncio handler).

Two calls wait for their approvals at once; the loop stays free while they do.

    python examples/asyncio_handler.py      # a local control plane unless ORVEX_API_KEY is set
"""

import asyncio
import os

from _local import local_cloud, watch

from orvex.approval import ApprovalDenied
from orvex.warrant import Warrant
from orvex_core import SigningKey

from orvex_cloud.approval import async_cloud_approval


async def deploy(service, version):
    await asyncio.sleep(0.1)
    return f"{service} {version} deployed"


async def gated(warrant, agent_key, handler, tool, arguments):
    decision = warrant.check(tool, arguments, signing_key=agent_key)
    if decision.needs_approval:
        watch(decision.approval_request)
        try:
            signed = await handler(decision.approval_request)
        except ApprovalDenied as denied:
            return f"{tool} denied: {denied.reason}"
        decision = warrant.check(tool, arguments, approvals=[signed])
    if not decision.allowed:
        return f"{tool} refused: {decision.denial_reason}"
    return await deploy(**arguments)


async def main():
    agent_key, issuer = SigningKey.generate(), SigningKey.generate()
    warrant = Warrant.issue(issuer, agent_key, ["deploy"], gates={"deploy": None})
    handler = async_cloud_approval(
        os.environ["ORVEX_API_KEY"],
        base_url=os.environ.get("ORVEX_CONTROL_PLANE_URL", "https://api.orvex.cloud"),
        poll_interval=0.5,
        timeout=600,
    )
    results = await asyncio.gather(
        gated(warrant, agent_key, handler, "deploy", {"service": "billing", "version": "2.4.1"}),
        gated(warrant, agent_key, handler, "deploy", {"service": "search", "version": "1.9.0"}),
    )
    for line in results:
        print(line)


if __name__ == "__main__":
    with local_cloud():
        asyncio.run(main())
