"""Orvex Cloud for the graph agent framework: cloud approval handler and drop-in classes."""

import asyncio as asyncio
import logging as logging
import os as os
from typing import Any, Awaitable, Callable, Optional, Type

from orvex_cloud.client import AsyncOrvexCloudClient as AsyncOrvexCloudClient
from orvex_cloud.enforcement import observe_first_from_env as observe_first_from_env
from orvex_cloud.exceptions import ApprovalDeniedError as ApprovalDeniedError
from orvex_cloud.exceptions import ApprovalExpiredError as ApprovalExpiredError
from orvex_cloud.exceptions import ApprovalTimeoutError as ApprovalTimeoutError
from orvex_cloud.petition import build_approval_request_payload as build_approval_request_payload

logger: logging.Logger

def nodeflow_cloud_approval(
    api_key: str,
    *,
    signing_key: Any = None,
    base_url: str = ...,
    dashboard_url: str = "",
    poll_interval: float = 3.0,
    timeout: Optional[float] = None,
) -> Callable[[Any], Awaitable[Any]]: ...
def _get_idempotency_key(request: Any) -> Optional[str]: ...
def _auto_approval_handler(**overrides: Any) -> Optional[Callable[[Any], Awaitable[Any]]]: ...
def _is_denial_tool_message(result: Any) -> bool: ...
def _observe_or_result(result: Any, request: Any, handler: Callable[[Any], Any], dry_run: Any) -> Any: ...
async def _observe_or_result_async(
    result: Any, request: Any, handler: Callable[[Any], Any], dry_run: Any
) -> Any: ...
def _make_cloud_middleware_class() -> Type[Any]: ...
def _make_cloud_tool_node_class() -> Type[Any]: ...

# Subclasses of the core adapter's classes when it can be imported (decided at import), else stubs
# whose constructors raise the installation hint; typed here by what callers may rely on.
class OrvexMiddleware:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

class OrvexToolNode:
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
