"""Plain-Python Quick Connect bootstrap and diagnostics (baseline for the native `orvex_cloud.connect`)."""

import base64
import json
import logging
import os

from orvex_cloud.client import DEFAULT_BASE_URL as _DEFAULT_API_BASE_URL
from orvex_cloud.client import AsyncOrvexCloudClient, OrvexCloudClient  # noqa: F401 (patched in)
from orvex_cloud.exceptions import AuthenticationError, OrvexCloudError

from .models_py import BootstrapCheck, BootstrapReport, ClaimAgentResult, ConnectConfig, ConnectTokenPayload
from .redaction_py import _CONNECT_PREFIX, _redact_urls, redact_text

logger = logging.getLogger("orvex_cloud.connect")

_ENV_CONNECT_TOKEN = "ORVEX_CONNECT_TOKEN"
_ENV_API_KEY = "ORVEX_API_KEY"
_ENV_CONTROL_PLANE_URL = "ORVEX_CONTROL_PLANE_URL"

_INCOMPLETE = "incomplete connect token: endpoint and api_key are required"
# Shorter values are not masked literally: no real credential is that short.
_MIN_MASKED_LENGTH = 8


def _require_text_or_none(value, function, name):
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{function}() argument '{name}' must be str or None, not {type(value).__name__}")


# ---- tokens and configuration ------------------------------------------------------------------


def parse_connect_token(token):
    if not isinstance(token, str):
        raise TypeError(f"connect token must be a str, not {type(token).__name__}")
    if not token.startswith(_CONNECT_PREFIX):
        raise OrvexCloudError(f"invalid connect token: expected prefix {_CONNECT_PREFIX!r}")
    encoded = token[len(_CONNECT_PREFIX) :].strip()
    try:
        raw = base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4))
    except Exception as exc:
        raise OrvexCloudError(f"invalid connect token encoding: {exc}") from exc
    try:
        data = json.loads(raw.decode("utf-8"))
    except Exception as exc:
        raise OrvexCloudError(f"invalid connect token JSON: {exc}") from exc
    try:
        payload = ConnectTokenPayload.from_dict(data)
    except Exception as exc:
        raise OrvexCloudError(f"invalid connect token JSON: {exc}") from exc
    if not payload.endpoint or not payload.api_key:
        raise OrvexCloudError(_INCOMPLETE)
    return payload


def connect_config_from_token(token):
    payload = parse_connect_token(token)
    base_url = payload.endpoint.rstrip("/")
    if not base_url:
        raise OrvexCloudError(_INCOMPLETE)
    return ConnectConfig(
        api_base_url=base_url,
        api_key=payload.api_key,
        agent_id=payload.agent_id or None,
        registration_token=payload.registration_token or None,
    )


def _check_env_value(value, name):
    if not isinstance(value, str):
        raise TypeError(f"config.{name} must be a str, not {type(value).__name__}")
    if b"\0" in os.fsencode(value):
        raise ValueError(f"config.{name} contains a null character")


def apply_connect_config(config, *, overwrite=False):
    entries = [
        (_ENV_API_KEY, config.api_key, "api_key"),
        (_ENV_CONTROL_PLANE_URL, config.api_base_url, "api_base_url"),
    ]
    if config.agent_id:
        entries.append(("ORVEX_AGENT_ID", config.agent_id, "agent_id"))
    for _, value, name in entries:
        _check_env_value(value, name)
    for variable, value, _ in entries:
        if overwrite or not os.environ.get(variable, ""):
            os.environ[variable] = value


# ---- agent claim -------------------------------------------------------------------------------


def claim_agent(client, *, agent_id, public_key_hex, registration_token):
    body = {"agent_id": agent_id, "public_key": public_key_hex, "registration_token": registration_token}
    resp = client._send("POST", "agents/claim", json=body)
    data = client._handle_response(resp)
    if not isinstance(data, dict):
        raise OrvexCloudError(
            f"Orvex Cloud answered POST /v1/agents/claim with {type(data).__name__}"
            " where a JSON object was expected",
            status_code=getattr(resp, "status_code", None),
            code="invalid_response",
            body=data,
        )
    result = ClaimAgentResult.from_dict(data)
    logger.info("agent claimed", extra={"agent_id": result.agent_id, "status": result.status})
    return result


def _already_claimed(exc):
    return exc.status_code == 409 or exc.code == "agent_not_pending"


def _claim_or_already_active(client, *, agent_id, public_key_hex, registration_token):
    try:
        return claim_agent(
            client, agent_id=agent_id, public_key_hex=public_key_hex, registration_token=registration_token
        )
    except OrvexCloudError as exc:
        if not _already_claimed(exc):
            raise
    logger.info("agent already claimed", extra={"agent_id": agent_id})
    return ClaimAgentResult.from_dict({"agent_id": agent_id, "status": "active"})


def _resolve_public_key_hex():
    explicit = os.environ.get("ORVEX_AGENT_PUBLIC_KEY", "")
    if explicit:
        return explicit.strip()
    signing_hex = os.environ.get("ORVEX_SIGNING_KEY") or os.environ.get("ORVEX_ISSUER_KEY", "")
    if not signing_hex:
        return None
    try:
        from orvex_core import SigningKey

        return SigningKey.from_hex(signing_hex.strip()).public_key.to_bytes().hex()
    except Exception as exc:
        logger.debug("could not derive public key from signing key: %s", exc)
        return None


# ---- doctor ------------------------------------------------------------------------------------


def doctor(token=None, *, api_key=None, base_url=None, public_key_hex=None, claim=False, apply_env=False):
    for name, value in (
        ("token", token),
        ("api_key", api_key),
        ("base_url", base_url),
        ("public_key_hex", public_key_hex),
    ):
        _require_text_or_none(value, "doctor", name)
    checks = []
    config = _resolve_doctor_config(token, api_key=api_key, base_url=base_url, checks=checks)
    secrets = _doctor_secrets(token, api_key, config)
    if not config.api_key:
        _scrub_checks(checks, secrets)
        return _report(config, checks)
    try:
        if apply_env:
            apply_connect_config(config)
        client = OrvexCloudClient(config.api_key, base_url=config.api_base_url)
    except Exception as exc:
        checks.append(
            BootstrapCheck(
                "config",
                "error",
                str(exc),
                "Check ORVEX_CONTROL_PLANE_URL and ORVEX_API_KEY, or generate a fresh Quick Connect "
                "token in Orvex Cloud.",
            )
        )
        _scrub_checks(checks, secrets)
        return _report(config, checks)
    try:
        _probe_health(client, checks)
        _probe_tenant(client, checks)
        _probe_approval_policies(client, checks)
        claimed = _probe_agent_claim(
            client, config, public_key_hex=public_key_hex, claim=claim, checks=checks
        )
    finally:
        client.close()
    _scrub_checks(checks, secrets)
    return _report(config, checks, claimed_agent=claimed)


def _doctor_secrets(token, api_key, config):
    """The credentials doctor() may meet, longest first (a secret holding another is masked whole)."""
    values = [
        token,
        os.environ.get(_ENV_CONNECT_TOKEN, ""),
        api_key,
        os.environ.get(_ENV_API_KEY, ""),
        getattr(config, "api_key", None),
        getattr(config, "registration_token", None),
    ]
    secrets = [v for v in values if isinstance(v, str) and len(v) >= _MIN_MASKED_LENGTH]
    return sorted(secrets, key=len, reverse=True)


def _scrub_checks(checks, secrets):
    """Every check's texts without those credentials, credential-shaped text or a URL password."""
    for check in checks:
        for field in ("message", "remediation"):
            text = getattr(check, field, None)
            if not isinstance(text, str) or not text:
                continue
            shown = text
            for secret in secrets:
                shown = shown.replace(secret, "<redacted>")
            shown = _redact_urls(redact_text(shown))
            if shown != text:
                setattr(check, field, shown)


def _resolve_doctor_config(token, *, api_key, base_url, checks):
    effective = token or os.environ.get(_ENV_CONNECT_TOKEN, "")
    if effective:
        try:
            config = connect_config_from_token(effective)
        except OrvexCloudError as exc:
            checks.append(
                BootstrapCheck(
                    "config", "error", str(exc), "Generate a fresh Quick Connect token in Orvex Cloud."
                )
            )
            return ConnectConfig(api_base_url=base_url or _DEFAULT_API_BASE_URL, api_key="")
        checks.append(BootstrapCheck("config", "ok", "Quick Connect token decoded.", ""))
        return config
    resolved_key = api_key or os.environ.get(_ENV_API_KEY, "")
    # An empty ORVEX_CONTROL_PLANE_URL counts as unset.
    resolved_url = (base_url or os.environ.get(_ENV_CONTROL_PLANE_URL, "") or _DEFAULT_API_BASE_URL).rstrip(
        "/"
    )
    resolved_url = resolved_url or _DEFAULT_API_BASE_URL
    if resolved_key:
        checks.append(
            BootstrapCheck("config", "ok", f"Using Orvex Cloud API at {_redact_urls(resolved_url)}.", "")
        )
    else:
        checks.append(
            BootstrapCheck(
                "config",
                "error",
                "No Orvex Cloud credential found.",
                f"Set {_ENV_CONNECT_TOKEN}, set {_ENV_API_KEY}, or pass api_key=.",
            )
        )
    return ConnectConfig(api_base_url=resolved_url, api_key=resolved_key)


def _probe_health(client, checks):
    try:
        health = client.health()
        message = f"Orvex Cloud health check returned {health.get('status', 'ok')}."
    except Exception as exc:
        checks.append(
            BootstrapCheck(
                "cloud_reachable",
                "error",
                str(exc),
                "Check ORVEX_CONTROL_PLANE_URL, network egress, TLS interception, and DNS.",
            )
        )
        return
    checks.append(BootstrapCheck("cloud_reachable", "ok", message, "", raw=health))


def _access_failure(checks, name, exc, fallback):
    if isinstance(exc, AuthenticationError):
        status = "error" if exc.status_code == 401 else "warning"
        checks.append(BootstrapCheck(name, status, str(exc), exc.remediation or fallback, raw=exc.body or {}))
    else:
        checks.append(BootstrapCheck(name, "warning", str(exc), exc.remediation, raw=exc.body or {}))


def _probe_tenant(client, checks):
    try:
        tenant = client.get_tenant()
    except OrvexCloudError as exc:
        _access_failure(
            checks,
            "tenant_access",
            exc,
            "Admin credentials can read tenant details; runtime credentials may not need this.",
        )
        return
    name = tenant.get("name") or tenant.get("slug") or tenant.get("id") or "tenant"
    checks.append(BootstrapCheck("tenant_access", "ok", f"Credential can read {name}.", "", raw=tenant))


def _probe_approval_policies(client, checks):
    try:
        policies = client.list_policies(limit=1)
    except OrvexCloudError as exc:
        _access_failure(
            checks,
            "approval_policy_access",
            exc,
            "Grant approval policy read/admin permissions only if this runtime needs to discover "
            "Cloud policies.",
        )
        return
    checks.append(
        BootstrapCheck(
            "approval_policy_access", "ok", "Credential can list approval policies.", "", raw=policies
        )
    )


def _probe_agent_claim(client, config, *, public_key_hex, claim, checks):
    if not config.is_agent_mode:
        checks.append(
            BootstrapCheck("agent_claim", "ok", "No agent claim required by this configuration.", "")
        )
        return None
    pub_hex = public_key_hex or _resolve_public_key_hex()
    if not pub_hex:
        checks.append(
            BootstrapCheck(
                "agent_claim",
                "warning",
                "Quick Connect token includes an agent binding, but no public key was available.",
                "Pass public_key_hex=, set ORVEX_AGENT_PUBLIC_KEY, "
                "or set ORVEX_SIGNING_KEY/ORVEX_ISSUER_KEY.",
            )
        )
        return None
    if not claim:
        checks.append(
            BootstrapCheck(
                "agent_claim",
                "warning",
                "Agent claim is ready but was not submitted because claim=False.",
                "Call doctor(..., claim=True) or connect(..., public_key_hex=...) "
                "when you are ready to claim the agent.",
            )
        )
        return None
    try:
        result = _claim_or_already_active(
            client,
            agent_id=config.agent_id or "",
            public_key_hex=pub_hex,
            registration_token=config.registration_token or "",
        )
    except OrvexCloudError as exc:
        checks.append(BootstrapCheck("agent_claim", "error", str(exc), exc.remediation, raw=exc.body or {}))
        return None
    checks.append(
        BootstrapCheck(
            "agent_claim", "ok", f"Claimed agent {result.agent_id or result.name}.", "", raw=result.raw
        )
    )
    return result


def _report(config, checks, claimed_agent=None):
    ok = not any(check.status == "error" for check in checks)
    return BootstrapReport(ok=ok, config=config, checks=checks, claimed_agent=claimed_agent)


# ---- connect -----------------------------------------------------------------------------------


def connect(token=None, *, public_key_hex=None, claim=True, apply_env=True, async_client=False, verify=False):
    _require_text_or_none(token, "connect", "token")
    _require_text_or_none(public_key_hex, "connect", "public_key_hex")
    effective = token or os.environ.get(_ENV_CONNECT_TOKEN, "")
    if not effective:
        raise OrvexCloudError(f"connect token required - set {_ENV_CONNECT_TOKEN} or pass token=")
    config = connect_config_from_token(effective)
    if verify:
        doctor(effective, public_key_hex=public_key_hex).raise_for_error()
    if apply_env:
        apply_connect_config(config)
    if claim and config.is_agent_mode:
        pub_hex = public_key_hex or _resolve_public_key_hex()
        if pub_hex:
            client = OrvexCloudClient(config.api_key, base_url=config.api_base_url)
            try:
                _claim_or_already_active(
                    client,
                    agent_id=config.agent_id or "",
                    public_key_hex=pub_hex,
                    registration_token=config.registration_token or "",
                )
            finally:
                client.close()
        else:
            logger.info(
                "connect token includes agent binding but no public key provided - skip claim "
                "(set public_key_hex= or ORVEX_SIGNING_KEY)"
            )
    cls = AsyncOrvexCloudClient if async_client else OrvexCloudClient
    return cls(config.api_key, base_url=config.api_base_url)
