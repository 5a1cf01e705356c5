"""Model Context Protocol integration: approval gates, the approval-resolving client, the
observe-first verifier and tool-schema reporting."""

import asyncio as asyncio
import dataclasses as dataclasses
import logging as logging
import os as os
from typing import Any, Dict, List, Mapping, Optional, Set, Tuple, Union

from orvex_cloud.client import AsyncOrvexCloudClient as AsyncOrvexCloudClient
from orvex_cloud.enforcement import observe_first_from_env as observe_first_from_env
from orvex_cloud.exceptions import ApprovalDeniedError as ApprovalDeniedError
from orvex_cloud.exceptions import ApprovalExpiredError as ApprovalExpiredError
from orvex_cloud.exceptions import OrvexCloudError as OrvexCloudError
from orvex_cloud.exceptions import ToolportApprovalDenied as ToolportApprovalDenied
from orvex_cloud.exceptions import ToolportApprovalError as ToolportApprovalError
from orvex_cloud.exceptions import ToolportApprovalTimeout as ToolportApprovalTimeout

logger: logging.Logger
_CBOR_MAX_ITEMS: int

def _client_handle_response(resp: Any) -> Any: ...
def _cbor_whole_tool_gate_keys(data: Optional[bytes]) -> Set[str]: ...
def _is_tool_unconditionally_gated(tool_name: str) -> bool: ...
def _cbor_map_text_keys(data: Optional[bytes]) -> Set[str]: ...
def _extract_request_hash(exc: BaseException) -> bytes: ...
def _extract_warrant_meta_from_exc(exc: BaseException) -> Tuple[Any, Any]: ...
def _is_enforcement_denial(exc: BaseException) -> bool: ...
def _is_approval_gate_error(exc: BaseException) -> bool: ...
def _extract_approval_context(
    warrant_id: str, tool_name: str, arguments: Mapping[str, Any]
) -> Tuple[List[str], Optional[int], bytes, str, Any]: ...
def _extract_warrant_meta() -> Tuple[Any, bytes, Any]: ...
async def resolve_toolport_approval(
    *,
    api_key: str,
    warrant_id: str,
    tool: str,
    request_hash: bytes,
    holder_key: bytes = b"",
    args_canonical_cbor_b64: str = "",
    approval_context_attestation: Any = None,
    approver_keys: Optional[List[str]] = None,
    threshold: Optional[int] = None,
    base_url: str = ...,
    dashboard_url: str = "",
    poll_interval: float = 3.0,
    timeout: float = 300.0,
    metadata: Optional[Mapping[str, Any]] = None,
) -> Any: ...

class CloudToolportApprovalClient:
    def __init__(
        self,
        *args: Any,
        api_key: Optional[str] = None,
        base_url: str = "",
        poll_interval: float = 3.0,
        approval_timeout: float = 300.0,
        inject_warrant: bool = True,
        auto_report_schema: bool = False,
        dry_run: Optional[bool] = None,
        **kwargs: Any,
    ) -> None: ...
    async def __aenter__(self) -> CloudToolportApprovalClient: ...
    async def __aexit__(self, *args: Any) -> None: ...
    async def _report_schema_from_inner(self) -> None: ...
    async def call_tool(self, tool_name: str, arguments: Mapping[str, Any], **kwargs: Any) -> Any: ...
    async def _resolve_approval(
        self, tool_name: str, arguments: Mapping[str, Any], fallback_exc: Optional[BaseException] = None
    ) -> List[Any]: ...
    def __getattr__(self, name: str) -> Any: ...

SecureToolportClient = CloudToolportApprovalClient

def with_cloud_approval(
    client: Any,
    *,
    api_key: Optional[str] = None,
    base_url: str = "",
    poll_interval: float = 3.0,
    approval_timeout: float = 300.0,
) -> CloudToolportApprovalClient: ...

class CloudToolportVerifier:
    def __init__(self, verifier: Any, *, dry_run: Optional[bool] = None) -> None: ...
    def verify(self, *args: Any, **kwargs: Any) -> Any: ...
    def __getattr__(self, name: str) -> Any: ...

async def report_schema(
    server_url_or_tools: Union[List[Dict[str, Any]], str],
    *,
    api_key: Optional[str] = None,
    base_url: str = "",
    schema_type: str = "toolport",
) -> Dict[str, Any]: ...
def report_schema_sync(
    server_url_or_tools: Union[List[Dict[str, Any]], str],
    *,
    api_key: Optional[str] = None,
    base_url: str = "",
    schema_type: str = "toolport",
) -> Dict[str, Any]: ...
async def report_toolport_server(
    server_url: str,
    *,
    api_key: Optional[str] = None,
    base_url: str = "",
    auth: Optional[Mapping[str, Any]] = None,
    dry_run: bool = False,
    filter: Optional[List[str]] = None,
    combine_as: Optional[str] = None,
) -> Dict[str, Any]: ...
def report_toolport_server_sync(
    server_url: str,
    *,
    api_key: Optional[str] = None,
    base_url: str = "",
    auth: Optional[Mapping[str, Any]] = None,
    dry_run: bool = False,
    filter: Optional[List[str]] = None,
    combine_as: Optional[str] = None,
) -> Dict[str, Any]: ...
