"""Bootstrap an agent process from one Quick Connect token, and check its set-up.

ORVEX_CONNECT_TOKEN=orvex_qc_... python examples/quick_connect.py
python examples/quick_connect.py        # a local control plane mints a token
"""

import os

from _local import local_cloud

from orvex_core import SigningKey

from orvex_cloud.connect import connect, doctor


def main():
    # The agent's key; its public half is what the claim registers.
    os.environ.setdefault("ORVEX_SIGNING_KEY", SigningKey.generate().to_bytes().hex())

    report = doctor()  # reads ORVEX_CONNECT_TOKEN; never prints a credential
    for check in report.checks:
        print(f"{check.status:<8} {check.name:<24} {check.message}")
    report.raise_for_error()

    with connect() as client:  # applies the token to the environment and claims the agent
        tenant = client.get_tenant()
        print(f"connected to {os.environ['ORVEX_CONTROL_PLANE_URL']}, tenant {tenant['name']}")
        print(f"agent: {os.environ.get('ORVEX_AGENT_ID')}")


if __name__ == "__main__":
    with local_cloud(connect_token=True):
        main()
