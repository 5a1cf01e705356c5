"""What the reviewer pages show of a request's arguments, worked out once when it is created.

The canonical CBOR is decoded within `limits.ARGUMENT_LIMITS`, values under secret-looking
names are masked with the package's own redaction rules (the name stays, so the reviewer sees
which arguments exist), and the result is kept as text beside the request. A page only reads
that text: however the arguments were built, showing them costs the same.
"""

from __future__ import annotations

import base64
import binascii
import json
from dataclasses import dataclass
from typing import Any, Optional

from local_control_plane.limits import (
    ARGUMENT_LIMITS,
    LimitExceeded,
    MalformedCbor,
    Simple,
    Tagged,
    decode_cbor,
    jsonable,
)
from orvex_cloud.redaction import redact

MAX_SHOWN = 20_000


@dataclass(frozen=True)
class ArgumentsView:
    text: str  # indented JSON, masked and cut at MAX_SHOWN characters, or a note why not
    metadata_is_args: bool  # the request's metadata says nothing the arguments do not


def _as_metadata(value: Any) -> Any:
    """The decoded arguments as a client sends them in `metadata` (bytes as plain hex)."""
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, dict):
        return {k: _as_metadata(v) for k, v in value.items()}
    if isinstance(value, list):
        return [_as_metadata(v) for v in value]
    if isinstance(value, (Tagged, Simple)):
        return jsonable(value)
    return value


def _canonical_json(value: Any) -> str:
    return json.dumps(value, sort_keys=True, ensure_ascii=False, allow_nan=True)


def describe(args_b64: str, metadata: Optional[Any] = None) -> ArgumentsView:
    try:
        raw = base64.b64decode(args_b64, validate=True)
    except (binascii.Error, ValueError):
        return ArgumentsView(_cut(f"(not readable as base64) {args_b64}"), False)
    try:
        decoded = decode_cbor(raw, ARGUMENT_LIMITS)
    except LimitExceeded:
        return ArgumentsView(f"arguments too large to display: {len(raw)} bytes", False)
    except MalformedCbor as exc:
        return ArgumentsView(_cut(f"(not readable as CBOR: {exc}) {args_b64}"), False)
    text = json.dumps(redact(jsonable(decoded)), indent=2, ensure_ascii=False)
    same = metadata is not None and _canonical_json(metadata) == _canonical_json(_as_metadata(decoded))
    return ArgumentsView(_cut(text), same)


def _cut(text: str) -> str:
    if len(text) <= MAX_SHOWN:
        return text
    return text[:MAX_SHOWN] + f"\n… ({len(text) - MAX_SHOWN} more characters)"
