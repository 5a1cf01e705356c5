"""A Temporal worker whose gated activity waits for a human's approval in Orvex Cloud.

The worker's whole Orvex set-up comes from the environment, through the drop-in plugin
configuration: `OrvexPluginConfig.from_env()` loads the worker's signing key (ORVEX_SIGNING_KEY),
runs Quick Connect when ORVEX_CONNECT_TOKEN is set (API key, control-plane URL, agent claim) and
wires the workflow-engine approval handler, the control plane and the cloud receipt sink.

The activity `transfer` is gated by the warrant as a whole: every call needs one approval by the
approver named on the command line. While nobody has decided, each activity attempt polls a few
times and is then retried by Temporal, resuming the same approval request. The activity
heartbeats at every poll, so with a heartbeat timeout a worker that dies mid-approval is noticed
within that time and the next attempt, on any worker, resumes the request (without one, Temporal
waits for the start-to-close timeout).

    ORVEX_CONNECT_TOKEN=orvex_qc_... ORVEX_SIGNING_KEY=<64 hex digits> ORVEX_ENFORCEMENT=enforce \\
    TEMPORAL_ADDRESS=127.0.0.1:7233 \\
        python examples/temporal_worker.py --approver <approver public key, hex> --amount 250

It runs one worker, starts one workflow under a warrant it issues with the worker's key, prints
the workflow's result and exits. (Issuing warrants is the core library's business; this example
issues one itself so that it runs on its own.) `--worker-only` runs just a worker of the task
queue until it is stopped: start one in another shell, stop the first process while the approval
waits, and the second worker carries the activity on.
"""

from __future__ import annotations

import argparse
import asyncio
import concurrent.futures
import os
import sys
import uuid
from datetime import timedelta
from typing import Any, Dict

from temporalio import activity, workflow
from temporalio.client import Client
from temporalio.common import RetryPolicy
from temporalio.worker import Worker

with workflow.unsafe.imports_passed_through():
    from orvex.temporal import OrvexPlugin, warrant_memo
    from orvex.warrant import Warrant
    from orvex_core import PublicKey

    from orvex_cloud.temporal import OrvexPluginConfig

TASK_QUEUE = "orvex-example-payments"


@activity.defn
def transfer(arguments: Dict[str, Any]) -> str:
    """The gated tool: runs only once a reviewer has approved this very call."""
    return f"sent {arguments['amount']} to {arguments['to']}"


@workflow.defn
class PaymentWorkflow:
    @workflow.run
    async def run(self, arguments: Dict[str, Any]) -> str:
        result: str = await workflow.execute_activity(
            transfer,
            arguments,
            start_to_close_timeout=timedelta(minutes=1),
            # The approval handler heartbeats every two seconds while it polls: a worker that dies
            # mid-approval is noticed after five, not after the start-to-close minute.
            heartbeat_timeout=timedelta(seconds=5),
            # Each attempt short-polls (about six seconds) and asks for a retry while pending.
            retry_policy=RetryPolicy(initial_interval=timedelta(seconds=1), backoff_coefficient=1.0),
        )
        return result


def worker(client: Client, config: OrvexPluginConfig, executor: concurrent.futures.Executor) -> Worker:
    return Worker(
        client,
        task_queue=TASK_QUEUE,
        workflows=[PaymentWorkflow],
        activities=[transfer],
        activity_executor=executor,
        plugins=[OrvexPlugin(config)],
    )


def configured() -> OrvexPluginConfig:
    config = OrvexPluginConfig.from_env()
    if config.signing_key is None:
        raise SystemExit("set ORVEX_SIGNING_KEY (or ORVEX_ISSUER_KEY) to the worker's key")
    return config


async def serve() -> None:
    """A worker of the task queue, until the process is stopped."""
    config = configured()
    client = await Client.connect(os.environ.get("TEMPORAL_ADDRESS", "localhost:7233"))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as executor:
            async with worker(client, config, executor):
                print("worker running", flush=True)
                await asyncio.Event().wait()
    finally:
        if config.control_plane is not None:
            config.control_plane.close()


async def main(approver_hex: str, amount: int, recipient: str) -> str:
    config = configured()
    approver = PublicKey.from_bytes(bytes.fromhex(approver_hex))
    warrant = Warrant.issue(
        config.signing_key,
        config.signing_key,
        ["transfer"],
        gates={"transfer": None},
        required_approvers=[approver],
    )
    client = await Client.connect(os.environ.get("TEMPORAL_ADDRESS", "localhost:7233"))
    try:
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as executor:
            async with worker(client, config, executor):
                print("waiting for a reviewer to approve the transfer in Orvex Cloud...", flush=True)
                return await client.execute_workflow(
                    PaymentWorkflow.run,
                    {"amount": amount, "to": recipient},
                    id=f"payment-{uuid.uuid4().hex}",
                    task_queue=TASK_QUEUE,
                    memo=warrant_memo(warrant),
                )
    finally:
        if config.control_plane is not None:
            config.control_plane.close()  # closes the receipt sink's client


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--approver", help="the approver's public key (hex)")
    parser.add_argument("--amount", type=int, default=100)
    parser.add_argument("--to", default="acct-42")
    parser.add_argument(
        "--worker-only", action="store_true", help="run a worker of the task queue, start nothing"
    )
    options = parser.parse_args()
    if options.worker_only:
        asyncio.run(serve())
    elif options.approver is None:
        parser.error("--approver is required (unless --worker-only)")
    else:
        print(asyncio.run(main(options.approver, options.amount, options.to)))
    sys.exit(0)
