"""The workflow the Temporal integration tests run: one gated tool call as an activity.

Kept apart from the tests so the workflow sandbox imports only what a workflow may use."""

from datetime import timedelta
from typing import Any, Dict

from temporalio import workflow
from temporalio.common import RetryPolicy

TASK_QUEUE = "orvex-payments"


@workflow.defn
class TransferWorkflow:
    @workflow.run
    async def run(self, arguments: Dict[str, Any]) -> str:
        result: str = await workflow.execute_activity(
            "transfer",
            arguments,
            start_to_close_timeout=timedelta(seconds=60),
            retry_policy=RetryPolicy(
                initial_interval=timedelta(milliseconds=100),
                backoff_coefficient=1.0,
                maximum_attempts=20,
            ),
        )
        return result
