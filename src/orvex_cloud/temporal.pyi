"""Temporal workers wired to Orvex Cloud."""

import logging as logging
import os as os
from typing import Any, Callable, Iterable, Optional, Sequence, TypeVar

from orvex_cloud.enforcement import observe_first_from_env as observe_first_from_env

_C = TypeVar("_C", bound="OrvexPluginConfig")

logger: logging.Logger

def _redact_urls(text: str) -> str: ...

class OrvexPluginConfig:
    """The core library's plugin configuration, wired to Orvex Cloud from the environment."""

    signing_key: Any
    approval_handler: Optional[Callable[[Any], Any]]
    control_plane: Any
    trusted_roots: Optional[Sequence[Any]]
    dry_run: bool
    activity_fns: Sequence[Callable[..., Any]]
    on_denial: str
    def __init__(self, *args: Any, **kwargs: Any) -> None: ...
    @classmethod
    def from_env(cls: type[_C], *args: Any, **overrides: Any) -> _C: ...

class OrvexPlugin:
    """The core library's Temporal worker plugin."""

    def __init__(self, *args: Any, **kwargs: Any) -> None: ...

def _load_signing_key_from_env(hex_key: str) -> Any: ...
def _load_signing_key_from_secret_manager(secret_id: str, gcp_project: str) -> Any: ...
def _resolve_signing_key(signing_key_hex: str, worker_secret_id: str, gcp_project: str) -> Any: ...
def _maybe_connect_from_env(signing_key: Any = None) -> None: ...
def _make_cloud_plugin_config_class() -> type: ...
def configure_temporal_worker(
    activity_fns: Iterable[Callable[..., Any]],
    *,
    api_key: Optional[str] = None,
    signing_key: Any = None,
    control_plane_url: Optional[str] = None,
    dashboard_root_key_hex: Optional[str] = None,
    authorizer_name: str = "temporal-worker",
    fast_poll_seconds: float = 2.0,
    fast_poll_attempts: int = 3,
) -> OrvexPlugin: ...
