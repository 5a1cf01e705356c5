"""Fuzz targets for the native parsers and walkers, and their two ways of running.

    python fuzz/targets.py TARGET [libFuzzer options] [CORPUS_DIR ...]   # fuzz (needs atheris)
    python fuzz/targets.py --replay TARGET PATH ...                     # run files, no engine

Each target takes the fuzzer's bytes, turns them into the input its function takes (bytes, text,
a nested value, a mapping, a request object) and checks what must hold for every input: the
function returns or raises only the errors it documents (never SystemError, the mark of a broken
C API call), and where a plain-Python rule exists the result equals it (`redact`, `redact_text`).
A failing check raises, which the engine reports as a crash with the input that caused it.

Fuzzing runs on a build with comparison tracing (`-C cmake.define.ORVEX_FUZZ=ON`, see
scripts/fuzz): the native comparisons then steer the engine's inputs. The package is imported only
after the engine's library has been made visible to the modules loaded later (`_load_modules`).
"""

from __future__ import annotations

import base64
import os
import re
import sys
import types
from pathlib import Path
from typing import Any, Callable, Dict, List

HERE = Path(__file__).resolve().parent
STAND_INS = HERE.parent / "stand_ins"
MAX_DEPTH = 12
MAX_ITEMS = 16

# Words the inputs are built from besides random bytes: field names the functions read and the
# prefixes and key names the redaction rules look for.
WORDS = [
    "api_key",
    "token",
    "Authorization",
    "registration_token",
    "client_secret",
    "x_token",
    "my_secret",
    "password",
    "Bearer ",
    "bearer\t",
    "ok_",
    "rt_",
    "orvex_qc_",
    "ok_abcdefgh12",
    "rt_ABCDEFGH-_9",
    "https://user:pw@host/",
    "e",
    "k",
    "a",
    "t",
    "v",
    "id",
    "status",
    "name",
    "agent_id",
    "responses",
    "signed_approval",
    "approver_key",
    "warrant_id",
    "tool",
    "policy_id",
    "threshold",
    "approved",
    "pending",
    "denied",
    "orvex.approval_gates",
    "args",
    "=",
    "-",
    "@",
]

_modules: Dict[str, Any] = {}


def _load_modules() -> Dict[str, Any]:
    """The package's modules, imported on first use. Under the engine, its library is made global
    first, so the traced build resolves its comparison hooks to it."""
    if _modules:
        return _modules
    if "atheris" in sys.modules:
        import ctypes

        import atheris.core_with_libfuzzer as core  # type: ignore[import-not-found]

        ctypes.CDLL(core.__file__, mode=os.RTLD_GLOBAL | os.RTLD_NOLOAD)
    if str(STAND_INS) not in sys.path:
        sys.path.insert(0, str(STAND_INS))
    from orvex_core import SigningKey

    from orvex_cloud import approval, connect, models, petition, redaction, toolport
    from orvex_cloud.exceptions import OrvexCloudError

    _modules.update(
        approval=approval,
        connect=connect,
        models=models,
        petition=petition,
        redaction=redaction,
        toolport=toolport,
        OrvexCloudError=OrvexCloudError,
        key=SigningKey.from_bytes(bytes(range(32))),
    )
    return _modules


class Input:
    """Reads structured values from the fuzzer's bytes; runs out into zeros, never fails."""

    def __init__(self, data: bytes) -> None:
        self.data, self.pos = data, 0

    def byte(self) -> int:
        if self.pos >= len(self.data):
            return 0
        self.pos += 1
        return self.data[self.pos - 1]

    def take(self, n: int) -> bytes:
        chunk = self.data[self.pos : self.pos + n]
        self.pos += len(chunk)
        return chunk

    def text(self) -> str:
        kind = self.byte() % 4
        if kind == 0:
            return WORDS[self.byte() % len(WORDS)]
        if kind == 1:
            return WORDS[self.byte() % len(WORDS)] + self.take(self.byte() % 24).decode("latin-1")
        return self.take(self.byte() % 40).decode("utf-8", "surrogateescape")

    def value(self, depth: int = 0) -> Any:
        kind = self.byte() % (11 if depth < MAX_DEPTH else 7)
        if kind == 0:
            return None
        if kind == 1:
            return bool(self.byte() & 1)
        if kind == 2:
            return int.from_bytes(self.take(self.byte() % 10), "little", signed=True)
        if kind == 3:
            return self.take(self.byte() % 40)
        if kind == 4:
            return float(int.from_bytes(self.take(2), "little")) / 7.0
        if kind in (5, 6):
            return self.text()
        items = self.byte() % MAX_ITEMS
        if kind == 7:
            return [self.value(depth + 1) for _ in range(items)]
        if kind == 8:
            return tuple(self.value(depth + 1) for _ in range(items))
        keys = [self.text() if self.byte() % 5 else self.value(MAX_DEPTH) for _ in range(items)]
        return {key if _hashable(key) else str(key): self.value(depth + 1) for key in keys}


def _hashable(value: Any) -> bool:
    try:
        hash(value)
    except TypeError:
        return False
    return True


def _no_broken_api_call(exc: BaseException) -> None:
    if isinstance(exc, SystemError) or not isinstance(exc, Exception):
        raise exc


# ---- plain-Python rules the native code must agree with -------------------------------------


def _oracle_text(redaction: Any, text: str) -> str:
    """The four published patterns one after the other, then the bearer-tail rule: what still
    follows a marker standing after "Bearer" and white space goes with it."""
    for pattern in redaction._TOKEN_PATTERNS:
        text = pattern.sub(redaction._REDACTED, text)
    marker = re.escape(redaction._REDACTED)
    tail = re.compile(rf"(?i)(bearer\s+(?-i:{marker}))(?:[A-Za-z0-9._~+/=-]|(?-i:{marker}))*")
    return tail.sub(r"\1", text)


def _oracle_secret_key(redaction: Any, key: str) -> bool:
    normal = key.lower().replace("-", "_")
    return normal in redaction._SECRET_KEYS or normal.endswith(("_token", "_secret", "_password", "_api_key"))


def _oracle(redaction: Any, value: Any, key: str = "") -> Any:
    if key and _oracle_secret_key(redaction, key):
        return redaction._REDACTED
    if isinstance(value, str):
        return _oracle_text(redaction, value)
    if isinstance(value, dict):
        return {str(k): _oracle(redaction, v, str(k)) for k, v in value.items()}
    if isinstance(value, list):
        return [_oracle(redaction, v) for v in value]
    if isinstance(value, tuple):
        return tuple(_oracle(redaction, v) for v in value)
    return value


def _same(a: Any, b: Any) -> bool:
    """Equal, with the same container types all the way down."""
    if type(a) is not type(b):
        return False
    if isinstance(a, dict):
        return list(a) == list(b) and all(_same(a[k], b[k]) for k in a)
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(_same(x, y) for x, y in zip(a, b))
    return a is b or a == b


# ---- the targets ------------------------------------------------------------------------------

TARGETS: Dict[str, Callable[[bytes], None]] = {}


def target(fn: Callable[[bytes], None]) -> Callable[[bytes], None]:
    TARGETS[fn.__name__] = fn
    return fn


def _cbor_reader(data: bytes, read: Callable[[bytes], Any]) -> None:
    try:
        keys = read(data)
    except ValueError:
        return
    assert isinstance(keys, set) and all(type(k) is str for k in keys), keys


@target
def cbor_map_text_keys(data: bytes) -> None:
    """The lenient CBOR reader: the text keys of a top-level map, or ValueError."""
    _cbor_reader(data, _load_modules()["toolport"]._cbor_map_text_keys)


@target
def cbor_whole_tool_gate_keys(data: bytes) -> None:
    """The strict CBOR reader of the approval-gate extension: a set of tool names, or ValueError."""
    _cbor_reader(data, _load_modules()["toolport"]._cbor_whole_tool_gate_keys)


@target
def connect_token(data: bytes) -> None:
    """The Quick Connect token parser: a payload, or OrvexCloudError."""
    m = _load_modules()
    if data[:1] == b"\x00":  # a well-formed envelope around arbitrary bytes
        token = m["connect"]._CONNECT_PREFIX + base64.urlsafe_b64encode(data[1:]).decode().rstrip("=")
    else:
        token = m["connect"]._CONNECT_PREFIX + data.decode("utf-8", "surrogateescape")
    try:
        payload = m["connect"].parse_connect_token(token)
    except m["OrvexCloudError"]:
        return
    assert payload.endpoint and payload.api_key
    repr(payload)


@target
def redact_text(data: bytes) -> None:
    """redact_text equals the module's published patterns applied in order."""
    redaction = _load_modules()["redaction"]
    text = Input(data).text() + data.decode("utf-8", "surrogateescape")
    assert redaction.redact_text(text) == _oracle_text(redaction, text), text


@target
def redact(data: bytes) -> None:
    """redact over a nested value equals the plain-Python walk, container types included."""
    redaction = _load_modules()["redaction"]
    value = Input(data).value()
    assert _same(redaction.redact(value), _oracle(redaction, value)), value


@target
def from_dict(data: bytes) -> None:
    """Each record's from_dict over an arbitrary mapping: a record (whose views work) or an error."""
    models = _load_modules()["models"]
    source = Input(data)
    mapping = source.value()
    if not isinstance(mapping, dict):
        mapping = {source.text(): mapping}
    for name in (
        "ConnectTokenPayload",
        "ClaimAgentResult",
        "ApprovalResponseRecord",
        "ApprovalRequestRecord",
        "ApprovalPolicyRecord",
    ):
        try:
            record = getattr(models, name).from_dict(mapping)
            repr(record)
            if hasattr(record, "redacted_dict"):
                record.redacted_dict()
        except Exception as exc:
            _no_broken_api_call(exc)


REQUEST_FIELDS = [
    "warrant_id",
    "tool",
    "arguments",
    "request_hash",
    "holder_key",
    "approval_context_attestation",
    "required_approvers",
    "min_approvals",
    "policy_id",
    "policy_ref",
    "ttl_seconds",
    "gate_ttl",
    "key_scope",
    "request_id",
]


@target
def approval_request_payload(data: bytes) -> None:
    """build_approval_request_payload over a request whose attributes hold arbitrary values."""
    m = _load_modules()
    source = Input(data)
    request = types.SimpleNamespace()
    for _ in range(source.byte() % (len(REQUEST_FIELDS) + 1)):
        setattr(request, REQUEST_FIELDS[source.byte() % len(REQUEST_FIELDS)], source.value())
    key = m["key"] if source.byte() & 1 else None
    try:
        payload = m["petition"].build_approval_request_payload(request, signing_key=key)
        payload.to_create_request_kwargs()
        repr(payload)
    except Exception as exc:
        _no_broken_api_call(exc)


@target
def signed_approvals(data: bytes) -> None:
    """Decoding the signed approvals of an approved request (hex or Base64, anything else)."""
    approval = _load_modules()["approval"]
    source = Input(data)
    responses: List[Any] = []
    for _ in range(source.byte() % 4):
        kind = source.byte() % 4
        raw = source.take(source.byte())
        value: Any = {0: raw.hex(), 1: base64.b64encode(raw).decode(), 2: source.text()}.get(kind)
        responses.append({"signed_approval": value} if kind < 3 else source.value())
    result = {"status": "approved", "responses": responses}
    try:
        approval._extract_signed_approvals(result)
    except Exception as exc:
        _no_broken_api_call(exc)


# ---- running ------------------------------------------------------------------------------------


def replay(name: str, paths: List[str]) -> int:
    """Runs every file under `paths` through the target; returns how many ran."""
    run = TARGETS[name]
    count = 0
    for path in map(Path, paths):
        for file in sorted(path.rglob("*")) if path.is_dir() else [path]:
            if file.is_file():
                run(file.read_bytes())
                count += 1
    return count


def main(argv: List[str]) -> None:
    if argv[:1] == ["--replay"]:
        print(f"{argv[1]}: {replay(argv[1], argv[2:])} inputs replayed")
        return
    import atheris  # type: ignore[import-not-found]

    name = argv[0]
    run = TARGETS[name]
    atheris.Setup([sys.argv[0], *argv[1:]], run)
    atheris.Fuzz()


if __name__ == "__main__":
    main(sys.argv[1:])
