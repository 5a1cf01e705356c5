"""Temporal integration, native against plain Python (bench/baseline/temporal_py.py) in the same
run: the activity's idempotency key, the heartbeat id, one handler attempt that resumes an approved
request inside the SDK's activity test environment (in-process client), and building the plugin
configuration from the environment (local mode, with a dashboard root key)."""

import base64
import dataclasses
import os

from _timing import compare
from baseline import temporal_py

from orvex.approval import ApprovalRequest
from orvex_core import SignedApproval, SigningKey

from orvex_cloud import approval


class InProcessClient:
    result = None

    def __init__(self, *args, **kwargs):
        pass

    def __enter__(self):
        return self

    def __exit__(self, *exc_info):
        return None

    def create_request(self, **body):
        return {"id": "apr_1", "status": "pending"}

    def get_request(self, request_id):
        return InProcessClient.result


def main():
    try:
        from temporalio.testing import ActivityEnvironment

        import orvex.temporal as core
    except ImportError:
        print("temporalio is not installed: skipped")
        return
    from orvex_cloud import temporal

    holder, approver = SigningKey.generate(), SigningKey.generate()
    request = ApprovalRequest.for_call(holder, warrant_id="w-1", tool="transfer", arguments={"amount": 5})
    signed = SignedApproval.create(approver, request.request_hash).to_bytes()
    InProcessClient.result = {
        "status": "approved",
        "responses": [{"signed_approval": base64.b64encode(signed).decode()}],
    }
    approval.OrvexCloudClient = temporal_py.OrvexCloudClient = InProcessClient

    ids = {"workflow_id": "wf-1", "workflow_run_id": "run-1", "activity_id": "3"}
    assert approval._build_temporal_approval_idempotency_key(
        request, **ids
    ) == temporal_py._build_temporal_approval_idempotency_key(request, **ids)
    compare(
        "idempotency key",
        lambda: approval._build_temporal_approval_idempotency_key(request, **ids),
        lambda: temporal_py._build_temporal_approval_idempotency_key(request, **ids),
    )
    details = [{"approval_request_id": "apr_1", "approval_status": "pending"}]
    compare(
        "heartbeat request id",
        lambda: approval._extract_temporal_heartbeat_request_id(details),
        lambda: temporal_py._extract_temporal_heartbeat_request_id(details),
        number=20000,
    )

    env = ActivityEnvironment()
    env.info = dataclasses.replace(ActivityEnvironment.default_info(), heartbeat_details=details)
    native = approval.temporal_cloud_approval("k", holder)
    python = temporal_py.TemporalCloudApprovalHandler("k", holder)
    assert env.run(native, request).to_bytes() == env.run(python, request).to_bytes() == signed
    compare(
        "handler attempt resuming an approved request",
        lambda: env.run(native, request),
        lambda: env.run(python, request),
        number=500,
    )

    python_config = temporal_py.make_plugin_config_class(core.OrvexPluginConfig)
    os.environ.pop("ORVEX_API_KEY", None)
    os.environ["ORVEX_SIGNING_KEY"] = holder.to_bytes().hex()
    os.environ["ORVEX_DASHBOARD_ROOT_KEY"] = approver.public_key.to_bytes().hex()
    try:
        assert temporal.OrvexPluginConfig.from_env().trusted_roots == python_config.from_env().trusted_roots
        compare(
            "plugin configuration from the environment",
            temporal.OrvexPluginConfig.from_env,
            python_config.from_env,
            number=500,
        )
    finally:
        del os.environ["ORVEX_SIGNING_KEY"], os.environ["ORVEX_DASHBOARD_ROOT_KEY"]


if __name__ == "__main__":
    main()
