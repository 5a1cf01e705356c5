"""Plain-Python secret redaction (baseline for the native `orvex_cloud.redaction`): the host's `re`
passes and a Python walk of nested values."""

import re

_CONNECT_PREFIX = "orvex_qc_"
_CREDENTIAL_PREFIXES = ("ok_", "rt_")
_REDACTED = "<redacted>"
_SECRET_KEYS = {
    "api_key",
    "apikey",
    "authorization",
    "client_secret",
    "connect_token",
    "registration_token",
    "secret",
    "token",
    "password",
}
_TOKEN_PATTERNS = [
    re.compile(re.escape(_CONNECT_PREFIX) + r"[A-Za-z0-9_-]+"),
    *(re.compile(re.escape(prefix) + r"[A-Za-z0-9_-]{8,}") for prefix in _CREDENTIAL_PREFIXES),
    re.compile(r"Bearer\s+[A-Za-z0-9._~+/=-]+", re.IGNORECASE),
]
# Whatever of a credential still follows "Bearer <redacted>" goes too.
_BEARER_TAIL = re.compile(r"(?i)(bearer\s+(?-i:<redacted>))(?:[A-Za-z0-9._~+/=-]|(?-i:<redacted>))*")


# scheme://user:password@ anywhere in a text; the password may hold "@" but not "/", "?" or "#".
_URL_PASSWORD = re.compile(r"(?i)\b([a-z][a-z0-9+.\-]*://[^/?#@\s:]*):[^/?#\s]*@")


def _redact_urls(text):
    return _URL_PASSWORD.sub(r"\1:<redacted>@", text)


def _is_secret_key(key):
    normalized = key.lower().replace("-", "_")
    return normalized in _SECRET_KEYS or normalized.endswith(("_token", "_secret", "_password", "_api_key"))


def redact_text(value):
    for pattern in _TOKEN_PATTERNS:
        value = pattern.sub(_REDACTED, value)
    return _BEARER_TAIL.sub(r"\1", value)


def redact(value, *, key=""):
    if key and _is_secret_key(key):
        return _REDACTED
    if isinstance(value, str):
        return redact_text(value)
    if isinstance(value, dict):
        return {str(k): redact(v, key=str(k)) for k, v in value.items()}
    if isinstance(value, list):
        return [redact(v) for v in value]
    if isinstance(value, tuple):
        return tuple(redact(v) for v in value)
    return value


def redact_dict(value):
    return redact(value)


def redact_list(value):
    return redact(value)
