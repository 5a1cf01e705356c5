"""Cloud approval handlers for the core library."""

import asyncio as asyncio
import base64 as base64
import hashlib as hashlib
import logging as logging
import time as time
from typing import Any, Awaitable, Callable, Dict, List, Mapping, Optional, Tuple

from orvex_cloud.client import AsyncOrvexCloudClient as AsyncOrvexCloudClient
from orvex_cloud.client import OrvexCloudClient as OrvexCloudClient
from orvex_cloud.exceptions import ApprovalDeniedError as ApprovalDeniedError
from orvex_cloud.exceptions import ApprovalExpiredError as ApprovalExpiredError
from orvex_cloud.exceptions import ApprovalTimeoutError as ApprovalTimeoutError
from orvex_cloud.exceptions import OrvexCloudError as OrvexCloudError
from orvex_cloud.petition import build_approval_request_payload as build_approval_request_payload

logger: logging.Logger

def __dir__() -> List[str]: ...

def cloud_approval(
    api_key: str,
    *,
    signing_key: Any = None,
    base_url: str = ...,
    poll_interval: float = 2.0,
    timeout: float = 300.0,
) -> Callable[[Any], Any]: ...
def async_cloud_approval(
    api_key: str,
    *,
    signing_key: Any = None,
    base_url: str = ...,
    poll_interval: float = 2.0,
    timeout: float = 300.0,
) -> Callable[[Any], Awaitable[Any]]: ...
def _poll_until_resolved(
    client: OrvexCloudClient, request_id: str, poll_interval: float, timeout: float
) -> Mapping[str, Any]: ...
async def _async_poll_until_resolved(
    client: AsyncOrvexCloudClient, request_id: str, poll_interval: float, timeout: float
) -> Mapping[str, Any]: ...
def _extract_signed_approvals(result: Mapping[str, Any]) -> Any: ...

class TemporalCloudApprovalHandler:
    _api_key: str
    _signing_key: Any
    _holder: Any
    _holder_bytes: bytes
    _base_url: str
    _fast_poll_seconds: float
    _fast_poll_attempts: int
    def __init__(
        self,
        api_key: str,
        signing_key: Any,
        *,
        base_url: str = ...,
        fast_poll_seconds: float = 2.0,
        fast_poll_attempts: int = 3,
    ) -> None: ...
    def __call__(self, request: Any) -> Any: ...
    def _build_attestation(self, request: Any) -> Tuple[str, Dict[str, Any]]: ...
    @staticmethod
    def _extract_approval(data: Mapping[str, Any]) -> Any: ...

def temporal_cloud_approval(
    api_key: str,
    signing_key: Any,
    *,
    base_url: str = ...,
    fast_poll_seconds: float = 2.0,
    fast_poll_attempts: int = 3,
) -> TemporalCloudApprovalHandler: ...
def _build_temporal_approval_idempotency_key(
    request: Any, *, workflow_id: str = "", workflow_run_id: str = "", activity_id: str = ""
) -> str: ...
def _extract_temporal_heartbeat_request_id(details: Any) -> Optional[str]: ...
