"""Plain-Python workflow-engine approval handler and cloud plugin configuration (baseline for the
native `orvex_cloud.approval` Temporal handler and `orvex_cloud.temporal`)."""

import base64
import hashlib
import logging
import os
import time

from orvex_cloud.client import DEFAULT_BASE_URL, OrvexCloudClient  # noqa: F401 (patched in)
from orvex_cloud.enforcement import observe_first_from_env
from orvex_cloud.exceptions import OrvexCloudError

from .petition_py import build_approval_request_payload

logger = logging.getLogger("orvex_cloud.approval")
temporal_logger = logging.getLogger("orvex_cloud.temporal")


def _build_temporal_approval_idempotency_key(request, *, workflow_id="", workflow_run_id="", activity_id=""):
    tool = str(getattr(request, "tool", ""))
    source = "|".join([tool, workflow_id, workflow_run_id, activity_id])
    return "appr_" + hashlib.sha256(source.encode("utf-8")).hexdigest()


def _extract_temporal_heartbeat_request_id(details):
    if not details:
        return None
    payload = details[0] if isinstance(details, (list, tuple)) else details
    if isinstance(payload, dict):
        rid = payload.get("approval_request_id")
        if isinstance(rid, str) and rid:
            return rid
    rid_attr = getattr(payload, "approval_request_id", None)
    if isinstance(rid_attr, str) and rid_attr:
        return rid_attr
    return None


class TemporalCloudApprovalHandler:
    def __init__(
        self, api_key, signing_key, *, base_url=DEFAULT_BASE_URL, fast_poll_seconds=2.0, fast_poll_attempts=3
    ):
        self._api_key = api_key
        self._signing_key = signing_key
        self._holder = signing_key.public_key
        self._holder_bytes = signing_key.public_key.to_bytes()
        self._base_url = base_url
        self._fast_poll_seconds = fast_poll_seconds
        self._fast_poll_attempts = max(fast_poll_attempts, 1)

    @staticmethod
    def _extract_approval(data):
        from orvex_core import SignedApproval

        responses = data.get("responses", [])
        if not responses:
            return None
        for resp in responses:
            raw = resp.get("signed_approval", "")
            if not raw:
                continue
            try:
                return SignedApproval.from_bytes(base64.b64decode(raw))
            except Exception as exc:
                logger.warning("failed to decode signed_approval as base64: %s", exc)
            try:
                return SignedApproval.from_bytes(bytes.fromhex(raw))
            except Exception as exc:
                logger.warning("failed to decode signed_approval as hex: %s", exc)
        return None

    def __call__(self, request):
        from temporalio import activity
        from temporalio.exceptions import ApplicationError

        workflow_id = workflow_run_id = activity_id = ""
        heartbeat_request_id = None
        try:
            info = activity.info()
            activity_id = getattr(info, "activity_id", "") or ""
            workflow_id = getattr(info, "workflow_id", "") or ""
            workflow_run_id = getattr(info, "workflow_run_id", "") or ""
            heartbeat_request_id = _extract_temporal_heartbeat_request_id(
                getattr(info, "heartbeat_details", None)
            )
        except Exception:
            pass
        key = _build_temporal_approval_idempotency_key(
            request, workflow_id=workflow_id, workflow_run_id=workflow_run_id, activity_id=activity_id
        )
        payload = build_approval_request_payload(request, signing_key=self._signing_key, idempotency_key=key)

        def decide(data, status, request_id):
            try:
                activity.heartbeat({"approval_request_id": request_id, "approval_status": status})
            except Exception:
                pass
            if status == "approved":
                approval = self._extract_approval(data)
                if approval is None:
                    raise ApplicationError(
                        f"approved but missing SignedApproval payload for {request_id}",
                        type="ApprovalMalformedResponse",
                        non_retryable=True,
                    )
                return approval
            if status in ("denied", "rejected", "expired"):
                reason = data.get("denied_reason") or data.get("reason") or status
                raise ApplicationError(
                    f"approval {status} for {request_id}: {reason}", type="ApprovalDenied", non_retryable=True
                )
            return None

        with OrvexCloudClient(self._api_key, base_url=self._base_url, timeout=10.0) as client:
            request_id = heartbeat_request_id or ""
            data = None
            if request_id:
                try:
                    data = client.get_request(request_id)
                    logger.info(
                        "resuming approval request %s for %s from heartbeat", request_id, request.tool
                    )
                except OrvexCloudError as exc:
                    if exc.status_code == 404 or "404" in str(exc):
                        request_id, data = "", None
                    else:
                        raise ApplicationError(
                            f"approval poll failed for {request_id}: {exc}",
                            type="ApprovalTransportError",
                            non_retryable=False,
                        ) from exc
            if not request_id:
                try:
                    ar = client.create_request(**payload.to_create_request_kwargs())
                except OrvexCloudError as exc:
                    raise ApplicationError(
                        f"approval request submission failed: {exc}",
                        type="ApprovalTransportError",
                        non_retryable=False,
                    ) from exc
                request_id = str(ar.get("id") or ar.get("request_id") or "")
                if not request_id:
                    raise ApplicationError(
                        "approval response missing id field",
                        type="ApprovalMalformedResponse",
                        non_retryable=True,
                    )
                data = ar
                logger.info("approval request %s created for %s", request_id, request.tool)
            if data is not None:
                decided = decide(data, str(data.get("status", "")).lower(), request_id)
                if decided is not None:
                    return decided
            for i in range(self._fast_poll_attempts):
                time.sleep(self._fast_poll_seconds)
                try:
                    data = client.get_request(request_id)
                except OrvexCloudError as exc:
                    raise ApplicationError(
                        f"approval poll failed for {request_id}: {exc}",
                        type="ApprovalTransportError",
                        non_retryable=False,
                    ) from exc
                status = str(data.get("status", "")).lower()
                logger.info(
                    "approval poll %d/%d for %s: %s", i + 1, self._fast_poll_attempts, request_id, status
                )
                decided = decide(data, status, request_id)
                if decided is not None:
                    return decided
        raise ApplicationError(
            f"approval pending for {request_id}; will retry via Temporal",
            type="ApprovalPendingRetry",
            non_retryable=False,
        )


def _maybe_connect_from_env(signing_key=None):
    if not os.environ.get("ORVEX_CONNECT_TOKEN"):
        return
    from orvex_cloud.connect import connect

    pub = None
    if signing_key is not None:
        try:
            pub = signing_key.public_key.to_bytes().hex()
        except Exception:
            pub = None
    try:
        client = connect(public_key_hex=pub, claim=True, apply_env=True)
        closer = getattr(client, "close", None)
        if callable(closer):
            closer()
    except Exception as exc:
        temporal_logger.warning("ORVEX_CONNECT_TOKEN bootstrap failed: %s", exc)


def make_plugin_config_class(core):
    class OrvexPluginConfig(core):
        @classmethod
        def from_env(cls, **overrides):
            signing_key = overrides.pop("signing_key", None)
            if signing_key is None:
                raw = os.environ.get("ORVEX_ISSUER_KEY") or os.environ.get("ORVEX_SIGNING_KEY")
                if raw:
                    from orvex_core import SigningKey as _SK

                    stripped = raw.strip()
                    try:
                        signing_key = _SK.from_bytes(bytes.fromhex(stripped))
                    except ValueError:
                        signing_key = _SK.from_bytes(base64.b64decode(stripped))
            if signing_key is not None:
                overrides.setdefault("trusted_roots", [signing_key.public_key])
            _maybe_connect_from_env(signing_key)
            overrides.setdefault("dry_run", observe_first_from_env())
            if overrides.get("dry_run"):
                temporal_logger.info(
                    "orvex_cloud: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"
                )
            return cls(signing_key=signing_key, **overrides)

        def __post_init__(self):
            super().__post_init__()
            api_key = os.environ.get("ORVEX_API_KEY", "")
            cp_url = os.environ.get("ORVEX_CONTROL_PLANE_URL") or DEFAULT_BASE_URL  # noqa: F841 (wiring only)
            root_key_hex = os.environ.get("ORVEX_DASHBOARD_ROOT_KEY", "")
            if not api_key:
                temporal_logger.info("orvex_cloud: ORVEX_API_KEY not set, running in local mode")
            if root_key_hex:
                from orvex_core import PublicKey

                root_pk = PublicKey.from_bytes(bytes.fromhex(root_key_hex))
                existing = list(self.trusted_roots or [])
                if bytes(root_pk) not in {bytes(pk) for pk in existing}:
                    self.trusted_roots = existing + [root_pk]

    return OrvexPluginConfig
