"""Plain-Python records (baseline for the native `orvex_cloud.models`): the same dataclasses, defaults,
masked representations, `from_dict` readers and redacted views."""

import reprlib
from dataclasses import dataclass, field
from typing import Any, Dict, List, Optional

from .redaction_py import _redact_urls, redact_dict, redact_text

_REDACTED = "<redacted>"


def _masked(value):
    return repr(_REDACTED) if value else repr(value)


def _hex_or_text(value):
    return value.hex() if isinstance(value, (bytes, bytearray)) else str(value)


# ---- bootstrap records -------------------------------------------------------------------------


@dataclass(frozen=True)
class ConnectTokenPayload:
    """Decoded Quick Connect token payload."""

    endpoint: str
    api_key: str
    agent_id: str = ""
    registration_token: str = ""
    version: int = 1

    @reprlib.recursive_repr()
    def __repr__(self):
        return (
            f"{self.__class__.__qualname__}(endpoint={_redact_urls(self.endpoint)!r}, "
            f"api_key={_masked(self.api_key)}, "
            f"agent_id={self.agent_id!r}, registration_token={_masked(self.registration_token)}, "
            f"version={self.version!r})"
        )

    @classmethod
    def from_dict(cls, data):
        version = int(data.get("v", 1))
        endpoint = data.get("e")
        api_key = data.get("k")
        agent_id = data.get("a")
        registration_token = data.get("t")
        return cls(
            endpoint="" if endpoint is None else str(endpoint),
            api_key="" if api_key is None else str(api_key),
            agent_id=str(agent_id) if agent_id else "",
            registration_token=str(registration_token) if registration_token else "",
            version=version,
        )


@dataclass
class ConnectConfig:
    """Resolved configuration from a Quick Connect token."""

    api_base_url: str
    api_key: str
    agent_id: Optional[str] = None
    registration_token: Optional[str] = None

    @reprlib.recursive_repr()
    def __repr__(self):
        return (
            f"{self.__class__.__qualname__}(api_base_url={_redact_urls(self.api_base_url)!r}, "
            f"api_key={_masked(self.api_key)}, "
            f"agent_id={self.agent_id!r}, registration_token={_masked(self.registration_token)})"
        )

    @property
    def is_agent_mode(self):
        return bool(self.agent_id) and bool(self.registration_token)

    def redacted_dict(self):
        return {
            "api_base_url": _redact_urls(self.api_base_url),
            "api_key": _REDACTED if self.api_key else "",
            "agent_id": self.agent_id,
            "registration_token": _REDACTED if self.registration_token else None,
        }


@dataclass
class BootstrapCheck:
    """A single Quick Connect / SDK bootstrap verification check."""

    name: str
    status: str
    message: str
    remediation: str = ""
    raw: Dict[str, Any] = field(default_factory=dict, repr=False)

    @property
    def ok(self):
        return self.status == "ok"

    @property
    def warning(self):
        return self.status == "warning"

    def redacted_dict(self):
        return {
            "name": self.name,
            "status": self.status,
            "message": redact_text(self.message),
            "remediation": redact_text(self.remediation),
            "raw": redact_dict(self.raw),
        }


@dataclass
class ClaimAgentResult:
    """Result of POST /v1/agents/claim."""

    agent_id: str
    name: str
    status: str
    key_id: str = ""
    registered_at: Optional[str] = None
    raw: Dict[str, Any] = field(default_factory=dict, repr=False)

    @classmethod
    def from_dict(cls, data):
        agent_id = data.get("id")
        if agent_id is None:
            agent_id = data.get("agent_id")
            agent_id = "" if agent_id is None else agent_id
        return cls(
            agent_id=str(agent_id),
            name=str(data.get("name", "")),
            status=str(data.get("status", "")),
            key_id=str(data.get("key_id", "")),
            registered_at=data.get("registered_at"),
            raw=dict(data),
        )

    def redacted_dict(self):
        return {
            "agent_id": self.agent_id,
            "name": self.name,
            "status": self.status,
            "key_id": self.key_id,
            "registered_at": self.registered_at,
            "raw": redact_dict(self.raw),
        }


@dataclass
class BootstrapReport:
    """Result from ``orvex_cloud.doctor()``."""

    ok: bool
    config: ConnectConfig
    checks: List[BootstrapCheck]
    claimed_agent: Optional[ClaimAgentResult] = None

    def raise_for_error(self):
        for check in self.checks:
            if check.status == "error":
                raise RuntimeError(f"{check.name}: {check.message}")
        return self

    def redacted_dict(self):
        return {
            "ok": self.ok,
            "config": self.config.redacted_dict(),
            "checks": [check.redacted_dict() for check in self.checks],
            "claimed_agent": self.claimed_agent.redacted_dict() if self.claimed_agent else None,
        }


# ---- approval records --------------------------------------------------------------------------


@dataclass
class ApprovalResponseRecord:
    """A single approver response on an approval request."""

    approver_key: str
    signed_approval: str
    external_id: str = ""
    received_at: Optional[str] = None

    @classmethod
    def from_dict(cls, data):
        external_id = data.get("external_id", "")
        return cls(
            approver_key=_hex_or_text(data.get("approver_key", "")),
            signed_approval=_hex_or_text(data.get("signed_approval", "")),
            external_id=str(external_id) if external_id else "",
            received_at=data.get("received_at"),
        )


@dataclass
class ApprovalRequestRecord:
    """Approval request returned by the Orvex Cloud API."""

    id: str
    status: str
    warrant_id: str
    tool: str
    policy_id: Optional[str] = None
    threshold: Optional[int] = None
    denied_reason: Optional[str] = None
    expires_at: Optional[str] = None
    responses: List[ApprovalResponseRecord] = field(default_factory=list)
    raw: Dict[str, Any] = field(default_factory=dict, repr=False)

    @classmethod
    def from_dict(cls, data):
        responses = [
            ApprovalResponseRecord.from_dict(item)
            for item in (data.get("responses") or [])
            if isinstance(item, dict)
        ]
        return cls(
            id=str(data.get("id", "")),
            status=str(data.get("status", "")),
            warrant_id=str(data.get("warrant_id", "")),
            tool=str(data.get("tool", "")),
            policy_id=data.get("policy_id") or None,
            threshold=data.get("threshold"),
            denied_reason=data.get("denied_reason"),
            expires_at=data.get("expires_at"),
            responses=responses,
            raw=dict(data),
        )


@dataclass
class ApprovalPolicyRecord:
    """Approval policy returned by the Orvex Cloud API."""

    id: str
    name: str
    tool_pattern: str
    threshold: int
    approver_keys: List[str]
    ttl_seconds: int = 300
    enabled: bool = True
    raw: Dict[str, Any] = field(default_factory=dict, repr=False)

    @classmethod
    def from_dict(cls, data):
        return cls(
            id=str(data.get("id", "")),
            name=str(data.get("name", "")),
            tool_pattern=str(data.get("tool_pattern", "")),
            threshold=int(data.get("threshold", 1)),
            approver_keys=[_hex_or_text(key) for key in (data.get("approver_keys") or [])],
            ttl_seconds=int(data.get("ttl_seconds", 300)),
            enabled=bool(data.get("enabled", True)),
            raw=dict(data),
        )
