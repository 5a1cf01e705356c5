"""A tool call gated by the warrant, approved by a human through Orvex Cloud (blocking handler).

python examples/blocking_handler.py     # a local control plane unless ORVEX_API_KEY is set
"""

import os

from _local import local_cloud, watch

from orvex.warrant import Warrant
from orvex_core import SigningKey

from orvex_cloud.approval import cloud_approval


def send_invoice(customer, amount):
    return f"invoice over {amount} EUR sent to {customer}"


def main():
    agent_key, issuer = SigningKey.generate(), SigningKey.generate()
    # Every call of send_invoice needs a human's approval, whatever its arguments.
    warrant = Warrant.issue(issuer, agent_key, ["send_invoice"], gates={"send_invoice": None})
    handler = cloud_approval(
        os.environ["ORVEX_API_KEY"],
        base_url=os.environ.get("ORVEX_CONTROL_PLANE_URL", "https://api.orvex.cloud"),
        poll_interval=0.5,
        timeout=600,
    )

    arguments = {"customer": "ACME GmbH", "amount": 1200}
    decision = warrant.check("send_invoice", arguments, signing_key=agent_key)
    if decision.needs_approval:
        watch(decision.approval_request)
        signed = handler(decision.approval_request)  # blocks until a reviewer decides
        decision = warrant.check("send_invoice", arguments, approvals=[signed])
        print(f"approved by {signed.approver_key.hex()[:16]}…")
    if not decision.allowed:
        raise SystemExit(decision.denial_reason)
    print(send_invoice(**arguments))


if __name__ == "__main__":
    with local_cloud():
        main()
