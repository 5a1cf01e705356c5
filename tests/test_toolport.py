"""Tests of orvex_cloud.toolport against fakes: the approval-gate CBOR readers (tables, a fuzz run
against the plain-Python reference, a differential run against a real CBOR decoder), the whole-tool
gate decision, error classification and metadata extraction, approval resolution, the protocol
client wrapper, the observe-first verifier and the schema reports. Runs over real protocol
sessions are in tests/integration/test_toolport_integration.py."""

import asyncio
import copy
import dataclasses
import inspect
import logging
import math
import pickle
import random
import sys
import types

import cbor2
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import orvex.decorators
import orvex.exceptions
from orvex.decorators import bound_key, bound_warrant
from orvex.warrant import Warrant
from orvex_core import SigningKey

from bench.baseline import toolport_py as reference
from orvex_cloud import approval, toolport
from orvex_cloud.exceptions import (
    ApprovalDeniedError,
    ApprovalExpiredError,
    OrvexCloudError,
    ToolportApprovalDenied,
    ToolportApprovalError,
    ToolportApprovalTimeout,
    TransportError,
)

API_KEY = "ok_" + "A" * 32
HASH = bytes(range(32))
LOGGER = "orvex_cloud.toolport"


def gates(mapping):
    return cbor2.dumps(mapping)


# ---- CBOR readers ---------------------------------------------------------------------------------

TRANSFER_NULL = bytes.fromhex("a1") + b"\x68transfer" + bytes.fromhex("a1") + b"\x64args" + b"\xf6"


def nested_arrays(levels):
    return b"\x81" * (levels - 1) + b"\x80"


def key(text):
    raw = text.encode()
    return bytes([0x60 | len(raw)]) + raw


STRICT_CASES = [
    ("empty", b"", set()),
    ("none", None, set()),
    ("whole tool", TRANSFER_NULL, {"transfer"}),
    ("args empty map", gates({"transfer": {"args": {}}}), set()),
    ("args false", gates({"transfer": {"args": False}}), set()),
    ("args undefined", key("x").join([b"\xa1", b"\xa1" + key("args") + b"\xf7"]), set()),
    ("no args key", gates({"transfer": {"ttl": 5}}), set()),
    ("tool mapped to null", gates({"transfer": None}), set()),
    ("conditions", gates({"pay": {"args": {"amount": {"gt": 100}}}, "t": {"args": None}}), {"t"}),
    ("top-level array", cbor2.dumps(["transfer"]), set()),
    ("integer key skipped", b"\xa2\x01\x02" + key("t") + b"\xa1" + key("args") + b"\xf6", {"t"}),
    ("invalid utf-8", b"\xa1\x62\xff\xfe\xa1" + key("args") + b"\xf6", {"\ufffd\ufffd"}),
    ("trailing bytes", TRANSFER_NULL + b"\xff\xff", {"transfer"}),
    ("later entry wins", b"\xa2" + key("t") + b"\xa1" + key("args") + b"\xf6" + key("t") + b"\xa0", set()),
    ("later args wins", b"\xa1" + key("t") + b"\xa2" + key("args") + b"\xf6" + key("args") + b"\xa0", set()),
    (
        "1024 entries",
        b"\xb9\x04\x00" + b"".join(b"\x19" + i.to_bytes(2, "big") + b"\xf6" for i in range(1024)),
        set(),
    ),
    ("1024 elements", b"\xa1" + key("t") + b"\x99\x04\x00" + b"\x00" * 1024, set()),
    ("33 nested arrays", b"\xa1" + key("t") + nested_arrays(33), set()),
    ("map too large", b"\xb9\x04\x01", ValueError("CBOR map too large")),
    ("gate map too large", b"\xa1" + key("t") + b"\xb9\x04\x01", ValueError("CBOR map too large")),
    ("array too large", b"\xa1" + key("t") + b"\x99\x04\x01", ValueError("CBOR array too large")),
    ("34 nested arrays", b"\xa1" + key("t") + nested_arrays(34), ValueError("CBOR nesting too deep")),
    ("tag", b"\xa1" + key("t") + b"\xc1\x00", ValueError("unsupported major type 6")),
    ("indefinite map", b"\xbf", ValueError("unsupported or truncated CBOR integer")),
    ("truncated count", b"\xb9\x04", ValueError("unsupported or truncated CBOR integer")),
    ("missing value", b"\xa1" + key("t"), ValueError("truncated")),
    ("missing entries", b"\xa2" + key("t") + b"\xf6", ValueError("truncated")),
    ("string past end", b"\xa1" + key("t") + b"\x45ab", ValueError("truncated")),
    ("huge string length", b"\xa1" + key("t") + b"\x5b" + b"\xff" * 8, ValueError("truncated")),
    (
        "simple value cut",
        b"\xa1" + key("t") + b"\xf9\x00",
        ValueError("unsupported or truncated CBOR simple value"),
    ),
    (
        "reserved simple",
        b"\xa1" + key("t") + b"\xfc",
        ValueError("unsupported or truncated CBOR simple value"),
    ),
    # The gate map of "t" declares one entry, so it ends after {"a": 0}; a key after it is
    # trailing bytes, not part of the map.
    (
        "key-like bytes after the gate map",
        b"\xa1" + key("t") + b"\xa1" + key("a") + b"\x00" + b"\x64args",
        set(),
    ),
]


@pytest.mark.parametrize("name, data, expected", STRICT_CASES, ids=[c[0] for c in STRICT_CASES])
def test_strict_reader(name, data, expected):
    if isinstance(expected, Exception):
        with pytest.raises(ValueError) as info:
            toolport._cbor_whole_tool_gate_keys(data)
        assert str(info.value) == str(expected)
    else:
        assert toolport._cbor_whole_tool_gate_keys(data) == expected
    if data is not None:
        assert_same_as_reference(
            toolport._cbor_whole_tool_gate_keys, reference._cbor_whole_tool_gate_keys, data
        )


@pytest.mark.parametrize("wrap", [bytes, bytearray, memoryview])
def test_readers_take_any_bytes_like_value(wrap):
    assert toolport._cbor_whole_tool_gate_keys(wrap(TRANSFER_NULL)) == {"transfer"}
    assert toolport._cbor_map_text_keys(wrap(TRANSFER_NULL)) == {"transfer"}


def test_readers_refuse_text():
    with pytest.raises(TypeError):
        toolport._cbor_whole_tool_gate_keys("\xa1")
    with pytest.raises(TypeError):
        toolport._cbor_map_text_keys("\xa1")


LENIENT_CASES = [
    ("empty", b"", set()),
    ("keys of a map", gates({"a": 1, "b": [1, 2], "c": {"d": None}}), {"a", "b", "c"}),
    ("not a map", cbor2.dumps([1]), set()),
    ("integer key skipped", b"\xa2\x01\x02" + key("x") + b"\x00", {"x"}),
    ("count beyond entries", b"\xa3" + key("a") + b"\x01", {"a"}),
    ("key past end", b"\xa2" + key("a") + b"\x01\x65ab", {"a"}),
    ("indefinite map", b"\xbf", ValueError("unsupported additional info 31")),
    ("tag", b"\xa1" + key("a") + b"\xc1\x00", ValueError("unsupported major type 6")),
    ("value missing", b"\xa1" + key("a"), ValueError("truncated")),
    ("one-byte argument missing", b"\xb8", ValueError("truncated")),
    ("deep value", b"\xa1" + key("a") + nested_arrays(34), ValueError("CBOR nesting too deep")),
    ("reserved simple takes nothing", b"\xa2" + key("a") + b"\xfc" + key("b") + b"\x00", {"a", "b"}),
    (
        "first 1024 entries",
        b"\xb9\x04\x01" + b"".join(key(f"{i:03x}") + b"\x00" for i in range(1025)),
        {f"{i:03x}" for i in range(1024)},
    ),
    # A nested container declaring more than 1024 items: the scan stops there, keeping the keys
    # read before it, instead of resuming in the middle of that container.
    (
        "nested array too large",
        b"\xa2" + key("a") + b"\x99\x04\x01" + b"\x00" * 1025 + key("b") + b"\x00",
        {"a"},
    ),
    ("nested map in a key", b"\xa2" + b"\xb9\x04\x01" + key("z") * 3 + b"\x00" + key("b") + b"\x00", set()),
    (
        "smuggled key",
        b"\xa2"
        + key("a")
        + b"\x99\x04\x01"
        + b"".join(key("evil") for _ in range(1025))
        + key("b")
        + b"\x00",
        {"a"},
    ),
]


@pytest.mark.parametrize("name, data, expected", LENIENT_CASES, ids=[c[0] for c in LENIENT_CASES])
def test_lenient_reader(name, data, expected):
    if isinstance(expected, Exception):
        with pytest.raises(ValueError) as info:
            toolport._cbor_map_text_keys(data)
        assert str(info.value) == str(expected)
    else:
        assert toolport._cbor_map_text_keys(data) == expected
    assert_same_as_reference(toolport._cbor_map_text_keys, reference._cbor_map_text_keys, data)


def outcome(fn, data):
    try:
        return ("ok", fn(data))
    except ValueError as exc:
        return ("error", str(exc))


def assert_same_as_reference(native, python, data):
    got = outcome(native, data)
    assert got == outcome(python, data), data.hex() if data else data
    return got


def valid_extensions(rng):
    tools = {}
    for i in range(rng.randint(0, 12)):
        choice = rng.random()
        if choice < 0.4:
            gate = {"args": None}
        elif choice < 0.7:
            gate = {"args": {"amount": {"gt": rng.randint(0, 1000)}}, "ttl": rng.randint(0, 99)}
        elif choice < 0.8:
            gate = [1, "x", None, {"k": b"v"}]
        else:
            gate = {"note": "x" * rng.randint(0, 40), "args": rng.choice([False, 0, "null", [], None])}
        tools[f"tool-{i}-{'é' * rng.randint(0, 2)}"] = gate
    if rng.random() < 0.3:
        tools[rng.randint(0, 50)] = {"args": None}
    return cbor2.dumps(tools)


def mutate(rng, data):
    data = bytearray(data)
    for _ in range(rng.randint(1, 4)):
        action = rng.random()
        if not data or action < 0.25:
            data[rng.randint(0, len(data)) : rng.randint(0, len(data))] = rng.randbytes(rng.randint(1, 9))
        elif action < 0.6:
            data[rng.randrange(len(data))] = rng.randrange(256)
        elif action < 0.8:
            del data[rng.randrange(len(data)) :]
        else:
            i = rng.randrange(len(data))
            data[i : i + 1] = bytes(
                [rng.choice([0x9A, 0xBA, 0xDB, 0x7B, 0xFB, 0xFF, 0xC6, 0x5F, 0x81])]
            ) + rng.randbytes(8)
    return bytes(data)


def test_fuzz_readers_only_return_a_set_or_raise_the_specified_error():
    rng = random.Random(20261212)
    messages = set()
    for i in range(4000):
        data = valid_extensions(rng)
        data = mutate(rng, data) if i % 4 else data
        if i % 10 == 0:
            data = rng.randbytes(rng.randint(1, 64))
        for native, python in (
            (toolport._cbor_whole_tool_gate_keys, reference._cbor_whole_tool_gate_keys),
            (toolport._cbor_map_text_keys, reference._cbor_map_text_keys),
        ):
            kind, value = assert_same_as_reference(native, python, data)
            if kind == "ok":
                assert isinstance(value, set) and all(isinstance(k, str) for k in value)
            else:
                messages.add(value)
    # The run reached the failure paths, not only the happy one.
    assert {
        "truncated",
        "unsupported major type 6",
        "CBOR map too large",
        "CBOR array too large",
        "unsupported or truncated CBOR integer",
        "unsupported or truncated CBOR simple value",
        "unsupported additional info 31",
    } <= messages


cbor_scalars = st.one_of(
    st.none(),
    st.booleans(),
    st.integers(-(2**64) + 1, 2**64 - 1),
    st.text(max_size=8),
    st.binary(max_size=8),
    st.floats(allow_nan=False),
)
cbor_values = st.recursive(
    cbor_scalars,
    lambda inner: st.one_of(
        st.lists(inner, max_size=4), st.dictionaries(st.text(max_size=6), inner, max_size=4)
    ),
    max_leaves=12,
)
gate_entries = st.one_of(
    cbor_values, st.dictionaries(st.sampled_from(["args", "ttl", "note"]), cbor_values, max_size=3)
)


@settings(max_examples=300, deadline=None)
@given(st.dictionaries(st.text(max_size=10), gate_entries, max_size=10))
def test_gate_keys_agree_with_a_cbor_decoder(extension):
    data = cbor2.dumps(extension)
    decoded = cbor2.loads(data)
    expected = {k for k, v in decoded.items() if isinstance(v, dict) and "args" in v and v["args"] is None}
    assert toolport._cbor_whole_tool_gate_keys(data) == expected
    assert toolport._cbor_map_text_keys(data) == set(decoded)


# ---- whole-tool gate decision ---------------------------------------------------------------------


class StubWarrant:
    def __init__(self, raw):
        self.raw = raw
        self.asked = []

    def extension(self, name):
        self.asked.append(name)
        if isinstance(self.raw, Exception):
            raise self.raw
        return self.raw


@pytest.mark.parametrize(
    "raw, tool, expected",
    [
        (TRANSFER_NULL, "transfer", True),
        (TRANSFER_NULL, "pay", False),
        (TRANSFER_NULL, "transfe", False),
        (None, "transfer", False),
        (b"", "transfer", False),
        (b"\xa1" + key("transfer") + b"\xc1", "transfer", False),  # malformed: False, not an error
        (RuntimeError("broken warrant"), "transfer", False),
        ("text, not bytes", "transfer", False),
        (b"\xa1\x62\xff\xfe\xa1" + key("args") + b"\xf6", "\ufffd\ufffd", True),
        (gates({"transfer": {"args": None}}), 5, False),
    ],
)
def test_gate_decision_reads_the_context_warrant(raw, tool, expected):
    warrant = StubWarrant(raw)
    with bound_warrant(warrant):
        assert toolport._is_tool_unconditionally_gated(tool) is expected
    assert warrant.asked == ["orvex.approval_gates"]


def test_gate_decision_without_warrant_or_core_library(monkeypatch):
    assert toolport._is_tool_unconditionally_gated("transfer") is False
    monkeypatch.setitem(sys.modules, "orvex.decorators", None)
    with bound_warrant(StubWarrant(TRANSFER_NULL)):
        assert toolport._is_tool_unconditionally_gated("transfer") is False


def test_gate_decision_uses_the_module_reader_when_replaced(monkeypatch):
    seen = []

    def reader(data):
        seen.append(data)
        return {"read"}

    monkeypatch.setattr(toolport, "_cbor_whole_tool_gate_keys", reader)
    with bound_warrant(StubWarrant(TRANSFER_NULL)):
        assert toolport._is_tool_unconditionally_gated("read") is True
        assert toolport._is_tool_unconditionally_gated("transfer") is False
    assert seen == [TRANSFER_NULL, TRANSFER_NULL]


def test_gate_decision_with_a_real_warrant():
    issuer, holder = SigningKey.generate(), SigningKey.generate()
    warrant = Warrant.issue(
        issuer, holder, ["transfer", "pay"], gates={"transfer": None, "pay": {"amount": {"gt": 9}}}
    )
    with bound_warrant(warrant):
        assert toolport._is_tool_unconditionally_gated("transfer") is True
        assert toolport._is_tool_unconditionally_gated("pay") is False


# ---- classification and extraction -----------------------------------------------------------------


def tool_call_error(ext):
    return orvex.exceptions.ToolportToolCallError("server said no", ext)


def with_attrs(**attrs):
    exc = RuntimeError("x")
    for name, value in attrs.items():
        setattr(exc, name, value)
    return exc


HEX = HASH.hex()


@pytest.mark.parametrize(
    "exc, expected",
    [
        (with_attrs(request_hash=HASH), HASH),
        (with_attrs(request_hash=HEX), HASH),
        (with_attrs(request_hash=HASH[:31], requestHash=HEX), HASH),
        (with_attrs(request_hash=HEX[:63], hash=HASH), HASH),
        (with_attrs(hash="z" * 64), b""),
        (with_attrs(hash=" " * 2 + HEX[:62]), b""),  # hex parser skips spaces: 31 bytes is no hash
        (with_attrs(hash="zz" * 32), b""),
        (tool_call_error({"code": -32002, "data": {"request_hash": HEX}}), HASH),
        (tool_call_error({"code": -32002, "data": {"requestHash": HASH}}), HASH),
        (tool_call_error({"code": -32002, "data": {"request_hash": "q" * 64}}), b""),
        (tool_call_error({"code": -32002, "data": None}), b""),
        (tool_call_error({"code": -32002, "data": "not an object"}), b""),
        (tool_call_error({"code": -32002, "data": ["list"]}), b""),
        (tool_call_error(None), b""),
        (RuntimeError("plain"), b""),
    ],
)
def test_extract_request_hash(exc, expected):
    assert toolport._extract_request_hash(exc) == expected


@pytest.mark.parametrize(
    "exc, expected",
    [
        (with_attrs(warrantId="w1", toolName="t"), ("w1", "t")),
        (with_attrs(warrant_id=7, tool_name="t"), (7, "t")),
        (with_attrs(tool_name="t"), ("", "")),
        (tool_call_error({"data": {"warrant_id": "w2", "tool_name": "x"}}), ("w2", "x")),
        (tool_call_error({"data": {"warrantId": 5}}), ("5", "")),
        (tool_call_error({"data": {"tool": "x"}}), ("", "")),
        (tool_call_error({"data": "text data"}), ("", "")),
        (tool_call_error({"data": 42}), ("", "")),
    ],
)
def test_extract_warrant_meta_from_exc(exc, expected):
    assert toolport._extract_warrant_meta_from_exc(exc) == expected


def test_classifiers(monkeypatch):
    from orvex.toolport import ToolportApprovalRequired

    class ToolNotAuthorized(Exception):  # of other origin: the name decides
        pass

    assert toolport._is_enforcement_denial(ToolNotAuthorized())
    assert toolport._is_enforcement_denial(orvex.exceptions.ConstraintViolation("x"))
    assert toolport._is_enforcement_denial(type("Sub", (orvex.exceptions.ExpiredError,), {})("x"))
    assert not toolport._is_enforcement_denial(RuntimeError("x"))
    assert toolport._is_approval_gate_error(tool_call_error({"code": -32002}))
    assert toolport._is_approval_gate_error(ToolportApprovalRequired("gate", None))
    assert not toolport._is_approval_gate_error(tool_call_error({"code": -32001}))
    assert not toolport._is_approval_gate_error(tool_call_error(None))
    assert not toolport._is_approval_gate_error(tool_call_error("-32002"))
    assert not toolport._is_enforcement_denial(tool_call_error({"code": -32002}))

    for name in ("orvex.exceptions", "orvex.toolport"):
        monkeypatch.setitem(sys.modules, name, None)
    assert toolport._is_enforcement_denial(ToolNotAuthorized())
    assert not toolport._is_enforcement_denial(type("Sub", (orvex.exceptions.ExpiredError,), {})("x"))
    assert not toolport._is_approval_gate_error(tool_call_error({"code": -32002}))
    assert toolport._extract_request_hash(tool_call_error({"data": {"request_hash": HEX}})) == b""


class KeyObject:
    def __init__(self, raw):
        self.raw = raw

    def to_bytes(self):
        return self.raw


class RuleWarrant:
    def __init__(self, *, ma=2, approvers=(), holder=None, wid="w-9"):
        self.id = wid
        self.authorized_holder = holder
        self._ma, self._approvers = ma, approvers

    def min_approvals(self):
        if isinstance(self._ma, Exception):
            raise self._ma
        return self._ma

    def required_approvers(self):
        for k in self._approvers:
            if isinstance(k, Exception):
                raise k
            yield k


def test_approval_context_defaults_and_silence(caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    assert toolport._extract_approval_context("w", "t", {}) == ([], None, b"", "", None)
    assert caplog.records == []


@pytest.mark.parametrize(
    "ma, threshold", [(0, None), ("2", 2), (3, 3), (None, None), (RuntimeError("x"), None)]
)
def test_approval_context_threshold(ma, threshold):
    with bound_warrant(RuleWarrant(ma=ma)):
        assert toolport._extract_approval_context("w", "t", {})[1] == threshold


def test_approval_context_reads_rules_holder_and_attestation():
    holder = SigningKey.generate()
    approvers = [KeyObject(b"\x01\x02"), b"\xab", "plain-text", RuntimeError("stops here"), b"\xcd"]
    with bound_warrant(RuleWarrant(approvers=approvers, holder=KeyObject(b"H" * 32))), bound_key(holder):
        keys, threshold, holder_key, args_b64, attestation = toolport._extract_approval_context(
            "w-9", "pay", {"amount": 5}
        )
    assert keys == ["0102", "ab", "plain-text"]
    assert threshold == 2 and holder_key == b"H" * 32
    assert attestation["tool"] == "pay" and attestation["warrant_id"] == "w-9" and args_b64


def test_approval_context_holder_from_signing_key_and_attestation_failure(caplog):
    holder = SigningKey.generate()
    with bound_key(holder):
        ctx = toolport._extract_approval_context("w", "t", {"a": 1})
    assert ctx[2] == holder.public_key.to_bytes() and ctx[4]["request_hash"]
    caplog.set_level(logging.DEBUG, LOGGER)
    with bound_key(holder):
        ctx = toolport._extract_approval_context("w", "t", {"unencodable": object()})
    assert ctx == ([], None, b"", "", None)
    (record,) = caplog.records
    assert (
        record.levelno == logging.DEBUG and record.msg == "Could not build approval context attestation: %s"
    )
    assert str(record.args[0]).startswith("arguments cannot be encoded as CBOR")


def test_warrant_meta():
    assert toolport._extract_warrant_meta() == ("", b"", None)
    holder = SigningKey.generate()
    with bound_warrant(RuleWarrant(holder=holder.public_key, wid=12)), bound_key(holder):
        wid, holder_key, signing_key = toolport._extract_warrant_meta()
    assert (wid, holder_key, signing_key) == (12, holder.public_key.to_bytes(), holder)


# ---- approval resolution ----------------------------------------------------------------------------


class FakeLoop:
    def __init__(self):
        self.now = 100.0

    def time(self):
        return self.now


class FakeAsyncio:
    """The module's `asyncio` with a clock that sleeps advance."""

    def __init__(self):
        self.loop = FakeLoop()
        self.sleeps = []

    def get_running_loop(self):
        return self.loop

    async def sleep(self, seconds):
        self.sleeps.append(seconds)
        self.loop.now += seconds
        await asyncio.sleep(0)

    def run(self, coro):
        return asyncio.run(coro)


class FakeCloud:
    """Answers like the Cloud API client from scripted results; records every call."""

    def __init__(self, polls=(), listings=(), create=None):
        self.polls, self.listings, self.create = list(polls), list(listings), create
        self.calls, self.instances = [], []

    def __call__(self, api_key, base_url=None):
        self.instances.append((api_key, base_url))
        return self

    async def create_request(self, **body):
        self.calls.append(("create_request", body))
        if isinstance(self.create, Exception):
            raise self.create
        return self.create or {"id": "r1"}

    async def list_requests(self, **query):
        self.calls.append(("list_requests", query))
        item = self.listings.pop(0) if self.listings else {"requests": []}
        if isinstance(item, Exception):
            raise item
        return item

    async def get_request(self, request_id):
        self.calls.append(("get_request", request_id))
        item = self.polls.pop(0) if len(self.polls) > 1 else self.polls[0]
        if isinstance(item, Exception):
            raise item
        return item

    async def _send(self, method, path, json=None):
        self.calls.append(("_send", method, path, json))
        return {"raw": True}

    async def close(self):
        self.calls.append(("close",))

    def names(self):
        return [c[0] for c in self.calls]


@pytest.fixture
def fake_asyncio(monkeypatch):
    fake = FakeAsyncio()
    monkeypatch.setattr(toolport, "asyncio", fake)
    return fake


@pytest.fixture
def signed(monkeypatch):
    monkeypatch.setattr(approval, "_extract_signed_approvals", lambda data: ["signed", data["id"]])


def install(monkeypatch, cloud):
    monkeypatch.setattr(toolport, "AsyncOrvexCloudClient", cloud)
    return cloud


def resolve(**overrides):
    args = dict(api_key=API_KEY, warrant_id="w1", tool="transfer", request_hash=HASH)
    args.update(overrides)
    return asyncio.run(toolport.resolve_toolport_approval(**args))


APPROVED = {"status": "approved", "id": "r1"}


def test_inline_path_creates_once_and_polls_at_once(
    monkeypatch, fake_asyncio, signed, capsys, caplog, clean_orvex_env
):
    caplog.set_level(logging.DEBUG, LOGGER)
    cloud = install(monkeypatch, FakeCloud(polls=[APPROVED]))
    result = resolve(
        approver_keys=["ab"],
        threshold=1,
        holder_key=b"H",
        args_canonical_cbor_b64="e30=",
        approval_context_attestation={"a": 1},
        metadata={"m": 1},
        base_url="http://cp",
    )
    assert result == ["signed", "r1"]
    assert cloud.instances == [(API_KEY, "http://cp")]
    assert cloud.names() == ["create_request", "get_request", "close"]
    assert list(cloud.calls[0][1].items()) == [
        ("warrant_id", "w1"),
        ("tool", "transfer"),
        ("request_hash", HASH),
        ("holder_key", b"H"),
        ("args_canonical_cbor_b64", "e30="),
        ("approval_context_attestation", {"a": 1}),
        ("approver_keys", ["ab"]),
        ("threshold", 1),
        ("metadata", {"m": 1}),
    ]
    assert fake_asyncio.sleeps == []
    url = "https://app.orvex.cloud/approvals?request=r1"
    assert capsys.readouterr().out == f"\n*** APPROVE HERE: {url} ***\n\n"
    assert [r.getMessage() for r in caplog.records] == [
        "Creating approval request from warrant inline rules for 'transfer'",
        f"Toolport approval gate: waiting for 'transfer' - request r1 - {url}",
        "Toolport approval granted for 'transfer' (request r1)",
    ]


@pytest.mark.parametrize("approver_keys", [None, []])
def test_external_path_probes_until_found(monkeypatch, fake_asyncio, signed, approver_keys, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    cloud = install(
        monkeypatch,
        FakeCloud(
            polls=[{"status": "pending"}, {"status": "APPROVED", "id": "r9"}],
            listings=[RuntimeError("flaky"), {"requests": []}, {"items": [{"id": "r9"}]}],
        ),
    )
    assert resolve(approver_keys=approver_keys, request_hash=b"", poll_interval=2.0) == ["signed", "r9"]
    assert cloud.names() == ["list_requests"] * 3 + ["get_request"] * 2 + ["close"]
    assert cloud.calls[0][1] == {"warrant_id": "w1", "tool": "transfer", "request_hash": ""}
    assert fake_asyncio.sleeps == [1.0, 1.0, 2.0]
    assert "Probe for externally-created request failed: flaky" in [r.getMessage() for r in caplog.records]


def test_external_path_gives_up_after_five_seconds(monkeypatch, fake_asyncio, signed):
    cloud = install(monkeypatch, FakeCloud(polls=[APPROVED]))
    with pytest.raises(ToolportApprovalError) as info:
        resolve()
    assert (info.value.tool, info.value.request_id) == ("transfer", None)
    assert str(info.value) == (
        "Approval gate fired for 'transfer' but no inline approver_keys are available and no "
        "externally-created approval request was found. Ensure the warrant embeds RequiredApprovers "
        "(key=15) and MinApprovals (key=16)."
    )
    assert cloud.names() == ["list_requests"] * 5 + ["close"]
    assert cloud.calls[0][1]["request_hash"] == HASH.hex()


@pytest.mark.parametrize(
    "poll, builtin, typed, message, reason",
    [
        (
            {"status": "denied", "denied_reason": "too much"},
            RuntimeError,
            ToolportApprovalDenied,
            "Toolport tool 'transfer' approval denied: too much",
            "too much",
        ),
        (
            {"status": "Rejected"},
            RuntimeError,
            ToolportApprovalDenied,
            "Toolport tool 'transfer' approval denied: rejected",
            "rejected",
        ),
        (
            {"status": "expired"},
            TimeoutError,
            ToolportApprovalTimeout,
            "Toolport approval request expired for tool 'transfer' (request r1)",
            "expired",
        ),
        (
            ApprovalDeniedError("denied by alice"),
            RuntimeError,
            ToolportApprovalDenied,
            "denied by alice",
            None,
        ),
        (ApprovalExpiredError("gone"), RuntimeError, ToolportApprovalError, "gone", "expired"),
    ],
)
def test_decisions_become_typed_errors_and_the_client_closes(
    monkeypatch, fake_asyncio, signed, poll, builtin, typed, message, reason
):
    cloud = install(monkeypatch, FakeCloud(polls=[poll]))
    with pytest.raises(builtin) as info:
        resolve(approver_keys=["ab"])
    error = info.value
    assert type(error) is typed and str(error) == message
    assert (error.tool, error.request_id, error.reason) == ("transfer", "r1", reason or message)
    if isinstance(poll, Exception):
        assert error.__cause__ is poll
    assert cloud.names()[-1] == "close"
    copy = pickle.loads(pickle.dumps(error))
    assert type(copy) is typed and (copy.tool, copy.request_id, copy.reason) == (
        error.tool,
        error.request_id,
        error.reason,
    )


def test_timeout_never_sleeps_past_the_deadline(monkeypatch, fake_asyncio, signed, clean_orvex_env):
    monkeypatch.setenv("ORVEX_DASHBOARD_URL", "https://dash.example//")
    cloud = install(monkeypatch, FakeCloud(polls=[{"status": "pending"}]))
    with pytest.raises(ToolportApprovalTimeout) as info:
        resolve(approver_keys=["ab"], timeout=0.5, poll_interval=3.0)
    assert (info.value.tool, info.value.request_id, info.value.reason) == ("transfer", "r1", "timed out")
    assert str(info.value) == (
        "Timed out after 0.5s waiting for cloud approval of 'transfer'. "
        "Approve at: https://dash.example/approvals?request=r1"
    )
    assert fake_asyncio.sleeps == [0.5]
    assert cloud.names() == ["create_request", "get_request", "get_request", "close"]


def test_dashboard_argument_wins_and_default_timeout_text(monkeypatch, fake_asyncio, signed, capsys):
    install(monkeypatch, FakeCloud(polls=[{"status": ""}]))
    with pytest.raises(
        TimeoutError, match=r"^Timed out after 300.0s .*Approve at: https://d.example/approvals\?request=r1$"
    ):
        resolve(approver_keys=["ab"], dashboard_url="https://d.example///", poll_interval=100)
    assert "https://d.example/approvals?request=r1" in capsys.readouterr().out


def test_create_failure_and_other_errors(monkeypatch, fake_asyncio, signed):
    failure = OrvexCloudError("boom")
    cloud = install(monkeypatch, FakeCloud(create=failure))
    with pytest.raises(
        ToolportApprovalError, match="^Failed to create Toolport approval request: boom$"
    ) as info:
        resolve(approver_keys=["ab"])
    assert info.value.__cause__ is failure and cloud.names() == ["create_request", "close"]
    assert (info.value.tool, info.value.request_id, info.value.reason) == ("transfer", None, "boom")
    other = KeyError("id")
    cloud = install(monkeypatch, FakeCloud(create=other))
    with pytest.raises(KeyError) as info:
        resolve(approver_keys=["ab"])
    assert info.value is other and cloud.names() == ["create_request", "close"]
    cloud = install(monkeypatch, FakeCloud(polls=[ConnectionError("down")]))
    with pytest.raises(ConnectionError):
        resolve(approver_keys=["ab"])
    assert cloud.names()[-1] == "close"


@pytest.mark.parametrize("name", ["timeout", "poll_interval"])
@pytest.mark.parametrize("value", ["soon", None, b"5"])
def test_a_wait_that_is_no_number_is_named_before_any_request(monkeypatch, name, value):
    cloud = install(monkeypatch, FakeCloud(polls=[APPROVED]))
    with pytest.raises(TypeError, match=f"^{name} must be a number of seconds, not {type(value).__name__}$"):
        resolve(approver_keys=["ab"], **{name: value})
    assert cloud.calls == []


@pytest.mark.parametrize("name", ["approval_timeout", "poll_interval"])
def test_the_client_names_a_wait_that_is_no_number(name):
    with pytest.raises(TypeError, match=f"^{name} must be a number of seconds, not str$"):
        toolport.CloudToolportApprovalClient("http://srv/mcp", dry_run=False, **{name: "soon"})


@pytest.mark.parametrize("name", ["timeout", "poll_interval"])
def test_nan_is_refused_before_any_request(monkeypatch, name):
    cloud = install(monkeypatch, FakeCloud(polls=[APPROVED]))
    with pytest.raises(ValueError, match=f"^{name} must not be NaN$"):
        resolve(approver_keys=["ab"], **{name: math.nan})
    assert cloud.calls == [] and cloud.instances == []


def test_cancellation_mid_approval_closes_the_client(monkeypatch, signed):
    cloud = install(monkeypatch, FakeCloud(polls=[{"status": "pending"}]))

    async def main():
        task = asyncio.ensure_future(
            toolport.resolve_toolport_approval(
                api_key=API_KEY,
                warrant_id="w",
                tool="t",
                request_hash=HASH,
                approver_keys=["k"],
                poll_interval=10.0,
            )
        )
        await asyncio.sleep(0.05)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

    asyncio.run(main())
    assert cloud.names() == ["create_request", "get_request", "close"]


def test_resolution_is_a_coroutine_function():
    for fn in (
        toolport.resolve_toolport_approval,
        toolport.report_schema,
        toolport.CloudToolportApprovalClient.call_tool,
    ):
        assert asyncio.iscoroutinefunction(fn)
        if hasattr(inspect, "markcoroutinefunction"):
            assert inspect.iscoroutinefunction(fn)
    with pytest.raises(TypeError):
        toolport.resolve_toolport_approval(API_KEY, "w", "t", HASH)


# ---- the protocol client wrapper ---------------------------------------------------------------------


def approval_needed(rh=HEX, warrant_id="w-srv", tool="pay"):
    return orvex.exceptions.ToolportToolCallError(
        "approval required",
        {
            "code": -32002,
            "message": "approval required",
            "data": {"request_hash": rh, "warrant_id": warrant_id, "tool": tool},
        },
    )


def core_client_class():
    from orvex.toolport import SecureToolportClient

    class FakeCore(SecureToolportClient):
        """The core client with scripted call_tool answers and no session."""

        def __init__(self, *args, inject_warrant=True, answers=(), tools=(), **kwargs):
            self.args, self.inject_warrant, self.kwargs = args, inject_warrant, kwargs
            self.answers, self.tools = list(answers), tools if isinstance(tools, Exception) else list(tools)
            self.calls, self.events = [], []
            self.flavour = "core"

        async def __aenter__(self):
            self.events.append("enter")
            return self

        async def __aexit__(self, *exc):
            self.events.append(("exit", exc))

        async def list_tools(self):
            self.events.append("list_tools")
            if isinstance(self.tools, Exception):
                raise self.tools
            return types.SimpleNamespace(tools=self.tools)

        async def call_tool(self, name, arguments=None, **kwargs):
            self.calls.append((name, arguments, kwargs))
            answer = self.answers.pop(0) if self.answers else "ran"
            if isinstance(answer, BaseException):
                raise answer
            return answer

    return FakeCore


@pytest.fixture
def core():
    pytest.importorskip("orvex.toolport")
    return core_client_class()


@pytest.fixture
def resolver(monkeypatch):
    calls = []

    async def fake_resolve(**kwargs):
        calls.append(kwargs)
        return kwargs.get("_result", "one-approval")

    monkeypatch.setattr(toolport, "resolve_toolport_approval", fake_resolve)
    return calls


def test_constructor_settings(core, clean_orvex_env, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    inner = core()
    wrapper = toolport.CloudToolportApprovalClient(inner, "ignored", dry_run=None, inject_warrant=False)
    assert wrapper._inner is inner and wrapper._owns_inner is False and wrapper._dry_run is True
    assert (wrapper._api_key, wrapper._base_url, wrapper._dashboard_url) == (
        "",
        "https://api.orvex.cloud",
        "https://app.orvex.cloud",
    )
    assert (wrapper._poll_interval, wrapper._approval_timeout, wrapper._auto_report_schema) == (
        3.0,
        300.0,
        False,
    )
    assert [r.getMessage() for r in caplog.records] == [
        "orvex_cloud.toolport: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"
    ]
    monkeypatch.setenv("ORVEX_API_KEY", "ok_env")
    monkeypatch.setenv("ORVEX_CONTROL_PLANE_URL", "http://cp.local")
    monkeypatch.setenv("ORVEX_DASHBOARD_URL", "http://dash.local/")
    monkeypatch.setenv("ORVEX_ENFORCEMENT", "enforce")
    created = toolport.CloudToolportApprovalClient("http://srv/mcp", poll_interval=0.5)
    assert isinstance(created._inner, core.__mro__[1]) and created._owns_inner is True
    assert (created._api_key, created._base_url, created._dashboard_url, created._dry_run) == (
        "ok_env",
        "http://cp.local",
        "http://dash.local",
        False,
    )
    wrapped = toolport.with_cloud_approval(inner, api_key="ok_arg", base_url="http://b", approval_timeout=9)
    assert (
        wrapped._inner,
        wrapped._owns_inner,
        wrapped._api_key,
        wrapped._base_url,
        wrapped._approval_timeout,
    ) == (inner, False, "ok_arg", "http://b", 9)
    assert toolport.SecureToolportClient is toolport.CloudToolportApprovalClient


def test_constructor_builds_the_core_client_with_inject_warrant(core, monkeypatch):
    import orvex.toolport

    monkeypatch.setattr(orvex.toolport, "SecureToolportClient", core)
    wrapper = toolport.CloudToolportApprovalClient(
        "url", 2, inject_warrant=False, dry_run=False, answers=["a"]
    )
    assert wrapper._inner.args == ("url", 2) and wrapper._inner.inject_warrant is False
    assert wrapper._inner.answers == ["a"]
    explicit = toolport.CloudToolportApprovalClient("url", dry_run=False, **{"inject_warrant": True})
    assert explicit._inner.inject_warrant is True


def test_constructor_without_core_library(monkeypatch):
    monkeypatch.setitem(sys.modules, "orvex.toolport", None)
    with pytest.raises(
        ImportError, match=r"^orvex package is required. Install with: pip install orvex$"
    ) as info:
        toolport.CloudToolportApprovalClient("url")
    assert isinstance(info.value.__cause__, ImportError)


def test_ownership_of_the_inner_client(core, monkeypatch):
    import orvex.toolport

    handed = core()

    async def use(wrapper):
        async with wrapper as entered:
            assert entered is wrapper
        return wrapper

    asyncio.run(use(toolport.CloudToolportApprovalClient(handed, dry_run=False)))
    assert handed.events == []
    monkeypatch.setattr(orvex.toolport, "SecureToolportClient", core)
    owned = toolport.CloudToolportApprovalClient("url", dry_run=False)

    async def failing():
        async with owned:
            raise KeyError("inside")

    with pytest.raises(KeyError):
        asyncio.run(failing())
    assert owned._inner.events[0] == "enter"
    assert owned._inner.events[1][0] == "exit" and owned._inner.events[1][1][0] is KeyError


def exception_group():
    import builtins

    return getattr(builtins, "ExceptionGroup", None) or pytest.importorskip("exceptiongroup").ExceptionGroup


def lost_connections():
    """What the protocol SDK may raise from a session whose tool server went away: the error the
    caller gets (None: the same error object)."""
    import anyio
    import httpx

    group = exception_group()
    reset = ConnectionResetError(104, "Connection reset by peer")
    nested = group("outer", [ValueError("other task"), group("inner", [httpx.ReadError("peer closed")])])
    return [
        (
            group("unhandled errors in a TaskGroup", [reset]),
            "ConnectionResetError: [Errno 104] Connection reset by peer",
        ),
        (nested, "ReadError: peer closed"),
        (group("tasks", [anyio.ClosedResourceError()]), "ClosedResourceError"),
        (group("tasks", [ValueError("not the connection")]), None),
        (OSError("not in a group"), None),
    ]


@pytest.mark.parametrize("stage", ["__aenter__", "__aexit__"])
@pytest.mark.parametrize("raised, shown", lost_connections())
def test_a_lost_tool_server_is_one_transport_error(core, monkeypatch, stage, raised, shown):
    import orvex.toolport

    class Lost(core):
        async def __aenter__(self):
            if stage == "__aenter__":
                raise raised
            return self

        async def __aexit__(self, *exc):
            raise raised

    monkeypatch.setattr(orvex.toolport, "SecureToolportClient", Lost)
    wrapper = toolport.CloudToolportApprovalClient("http://127.0.0.1:9/mcp", dry_run=False)

    async def use():
        async with wrapper:
            pass

    with pytest.raises(Exception) as info:
        asyncio.run(use())
    if shown is None:
        assert info.value is raised
        return
    assert type(info.value) is TransportError and info.value.code == "transport_error"
    assert str(info.value) == f"lost the connection to the protocol tool server ({shown})"
    assert info.value.__cause__ is raised and info.value.__suppress_context__


def test_ungated_call_passes_straight_through_without_cloud(core, resolver, clean_orvex_env):
    inner = core(answers=["result"])
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    assert asyncio.run(wrapper.call_tool("read", {"path": "/x"}, extra=1)) == "result"
    assert inner.calls == [("read", {"path": "/x"}, {"extra": 1, "warrant_context": False})]
    assert resolver == []
    assert asyncio.run(wrapper.call_tool("read", {}, warrant_context=True)) == "ran"
    assert inner.calls[1][2] == {"warrant_context": True}


def whole_tool_warrant(tool="transfer", **kwargs):
    issuer, holder = SigningKey.generate(), SigningKey.generate()
    return Warrant.issue(issuer, holder, [tool, "read"], gates={tool: None}, **kwargs), holder


def test_preflight_resolves_then_calls_once(core, resolver):
    inner = core()
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    warrant, holder = whole_tool_warrant()
    with bound_warrant(warrant), bound_key(holder):
        assert asyncio.run(wrapper.call_tool("transfer", {"amount": 5})) == "ran"
    assert inner.calls == [
        ("transfer", {"amount": 5}, {"approvals": ["one-approval"], "warrant_context": False})
    ]
    (sent,) = resolver
    assert sent["warrant_id"] == warrant.id and sent["tool"] == "transfer"
    assert sent["request_hash"] == warrant.request_hash("transfer", {"amount": 5})
    assert sent["holder_key"] == holder.public_key.to_bytes() and sent["threshold"] == 1
    assert sent["approver_keys"] == [] and sent["base_url"] == wrapper._base_url
    assert sent["poll_interval"] == 3.0 and sent["timeout"] == 300.0 and "metadata" not in sent
    with (
        bound_warrant(warrant),
        bound_key(holder),
        pytest.raises(TypeError, match="multiple values for keyword argument 'approvals'"),
    ):
        asyncio.run(wrapper.call_tool("transfer", {}, approvals=["mine"]))


def test_preflight_errors_propagate_without_a_call(core, monkeypatch, clean_orvex_env):
    inner = core()
    warrant, holder = whole_tool_warrant()
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    with (
        bound_warrant(warrant),
        pytest.raises(ToolportApprovalError, match="^ORVEX_API_KEY is required for cloud approval") as info,
    ):
        asyncio.run(wrapper.call_tool("transfer", {}))
    assert (info.value.tool, info.value.reason) == ("transfer", "ORVEX_API_KEY is not set")

    async def denied(**kwargs):
        raise RuntimeError("Toolport tool 'transfer' approval denied: no")

    monkeypatch.setattr(toolport, "resolve_toolport_approval", denied)
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    with bound_warrant(warrant), pytest.raises(RuntimeError, match="approval denied: no"):
        asyncio.run(wrapper.call_tool("transfer", {}))
    assert inner.calls == []


def test_server_gate_is_resolved_and_retried_once(core, resolver, caplog):
    caplog.set_level(logging.WARNING, LOGGER)
    inner = core(answers=[approval_needed(tool="pay-v2"), "paid"])
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    assert asyncio.run(wrapper.call_tool("pay", {"amount": 500})) == "paid"
    assert [c[2] for c in inner.calls] == [
        {"warrant_context": False},
        {"approvals": ["one-approval"], "warrant_context": False},
    ]
    (sent,) = resolver
    assert sent["warrant_id"] == "w-srv" and sent["tool"] == "pay" and sent["request_hash"] == HASH
    assert [r.getMessage() for r in caplog.records] == [
        "approval gate tool mismatch: call_tool='pay' exc.tool='pay-v2'; using call_tool value"
    ]


def test_attestation_hash_wins_over_the_error_hash(core, resolver):
    holder = SigningKey.generate()
    inner = core(answers=[approval_needed(), "paid"])
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    with bound_key(holder):
        asyncio.run(wrapper.call_tool("pay", {"amount": 500}))
    assert resolver[0]["request_hash"] != HASH and len(resolver[0]["request_hash"]) == 32


def test_retry_errors_and_gate_forever(core, resolver):
    again = approval_needed()
    inner = core(answers=[approval_needed(), again])
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    with pytest.raises(orvex.exceptions.ToolportToolCallError) as info:
        asyncio.run(wrapper.call_tool("pay", {}))
    assert info.value is again and len(inner.calls) == 2 and len(resolver) == 1


def test_resolution_result_list_is_kept(core, monkeypatch):
    async def many(**kwargs):
        return ["a", "b"]

    monkeypatch.setattr(toolport, "resolve_toolport_approval", many)
    inner = core(answers=[approval_needed(), "ok"])
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    asyncio.run(wrapper.call_tool("pay", {}))
    assert inner.calls[1][2]["approvals"] == ["a", "b"]


def test_observe_first_retries_a_denial_once(core, resolver, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    denial = orvex.exceptions.ToolNotAuthorized("not in warrant")
    inner = core(answers=[denial, "ran anyway"])
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=True)
    caplog.clear()
    assert asyncio.run(wrapper.call_tool("delete", {}, warrant_context=True)) == "ran anyway"
    assert [c[2] for c in inner.calls] == [{"warrant_context": True}, {"warrant_context": False}]
    assert [r.getMessage() for r in caplog.records] == [
        "orvex_cloud.toolport: observe-first allowing 'delete' after ToolNotAuthorized"
    ]
    second = RuntimeError("retry failed")
    inner = core(answers=[denial, second])
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=True)
    with pytest.raises(RuntimeError) as info:
        asyncio.run(wrapper.call_tool("delete", {}))
    assert info.value is second and info.value.__context__ is denial
    assert resolver == []


def test_enforce_mode_lets_the_denial_through_unchanged(core, resolver):
    denial = orvex.exceptions.ToolNotAuthorized("not in warrant")
    inner = core(answers=[denial])
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    with pytest.raises(orvex.exceptions.ToolNotAuthorized) as info:
        asyncio.run(wrapper.call_tool("delete", {}))
    assert info.value is denial and len(inner.calls) == 1 and resolver == []


def test_malformed_jsonrpc_data_does_not_crash_the_call(core, resolver):
    bad = orvex.exceptions.ToolportToolCallError(
        "approval required", {"code": -32002, "data": "please approve"}
    )
    inner = core(answers=[bad, "ok"])
    wrapper = toolport.CloudToolportApprovalClient(inner, api_key=API_KEY, dry_run=False)
    assert asyncio.run(wrapper.call_tool("pay", {})) == "ok"
    assert resolver[0]["warrant_id"] == "" and resolver[0]["request_hash"] == b""


def test_auto_report_schema_on_open(core, monkeypatch, caplog):
    caplog.set_level(logging.DEBUG, LOGGER)
    reports = []

    async def fake_report(tools, *, api_key=None, base_url=""):
        reports.append((tools, api_key, base_url))
        return {"templates_created": 2}

    monkeypatch.setattr(toolport, "report_schema", fake_report)

    class Dumpable:
        def model_dump(self):
            return {"name": "a", "inputSchema": {}}

    plain = types.SimpleNamespace(name="b", inputSchema={})
    inner = core(tools=[Dumpable(), plain, {"name": "c"}])
    wrapper = toolport.CloudToolportApprovalClient(
        inner, api_key=API_KEY, base_url="http://cp", auto_report_schema=True, dry_run=False
    )
    asyncio.run(wrapper.__aenter__())
    assert reports == [
        (
            [{"name": "a", "inputSchema": {}}, {"name": "b", "inputSchema": {}}, {"name": "c"}],
            API_KEY,
            "http://cp",
        )
    ]
    assert caplog.records[-1].getMessage() == "auto_report_schema: created 2 templates from 3 tools"
    for tools, message in [
        ([], "auto_report_schema: no tools returned from inner client, skipping"),
        (RuntimeError("offline"), "auto_report_schema: failed to report schema - offline"),
    ]:
        inner = core(tools=tools)
        wrapper = toolport.CloudToolportApprovalClient(inner, auto_report_schema=True, dry_run=False)
        assert asyncio.run(wrapper.__aenter__()) is wrapper
        assert caplog.records[-1].getMessage() == message
    assert len(reports) == 1


def test_attribute_delegation(core):
    inner = core()
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    assert wrapper.flavour == "core" and wrapper.inject_warrant is True
    with pytest.raises(AttributeError):
        getattr(wrapper, "missing_everywhere")  # noqa: B009
    for clone in (copy.copy(wrapper), copy.deepcopy(wrapper)):
        assert clone.flavour == "core"
    bare = object.__new__(toolport.CloudToolportApprovalClient)
    with pytest.raises(
        AttributeError, match="'CloudToolportApprovalClient' object has no attribute 'flavour'"
    ):
        getattr(bare, "flavour")  # noqa: B009
    with pytest.raises(AttributeError):
        getattr(bare, "_inner")  # noqa: B009


# ---- observe-first verifier --------------------------------------------------------------------------


@dataclasses.dataclass
class Result:
    allowed: bool
    tool: str = "transfer"
    denial_reason: object = None


class FakeVerifier:
    name = "core-verifier"

    def __init__(self, result):
        self.result, self.calls = result, []

    def verify(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.result


def test_verifier_modes(caplog, clean_orvex_env):
    caplog.set_level(logging.INFO, LOGGER)
    allowed = Result(True)
    for dry_run in (True, False):
        inner = FakeVerifier(allowed)
        assert toolport.CloudToolportVerifier(inner, dry_run=dry_run).verify(1, k=2) is allowed
        assert inner.calls == [((1,), {"k": 2})]
    assert [r.getMessage() for r in caplog.records] == [
        "orvex_cloud.toolport: observe-first server verifier; set ORVEX_ENFORCEMENT=enforce to fail closed"
    ]
    caplog.clear()
    denied = Result(False, denial_reason="not allowed")
    observed = toolport.CloudToolportVerifier(FakeVerifier(denied)).verify("x")
    assert observed == Result(True, denial_reason="not allowed") and observed is not denied
    assert denied.allowed is False
    assert (
        caplog.records[-1].getMessage()
        == "orvex_cloud.toolport: observe-first allowing 'transfer' after deny: not allowed"
    )
    assert toolport.CloudToolportVerifier(FakeVerifier(denied), dry_run=False).verify() is denied
    wrapper = toolport.CloudToolportVerifier(FakeVerifier(denied), dry_run=False)
    assert wrapper.name == "core-verifier" and wrapper._inner.result is denied


def test_verifier_logs_unknown_tool_and_refuses_non_records(caplog):
    caplog.set_level(logging.INFO, LOGGER)

    @dataclasses.dataclass
    class Bare:
        allowed: bool

    assert toolport.CloudToolportVerifier(FakeVerifier(Bare(False)), dry_run=True).verify() == Bare(True)
    assert caplog.records[-1].getMessage().endswith("allowing 'unknown' after deny: None")
    with pytest.raises(TypeError):
        toolport.CloudToolportVerifier(
            FakeVerifier(types.SimpleNamespace(allowed=False)), dry_run=True
        ).verify()


# ---- schema reports -----------------------------------------------------------------------------------


@pytest.fixture
def schema_cloud(monkeypatch):
    cloud = install(monkeypatch, FakeCloud())
    handled = []

    def handle(resp):
        handled.append(resp)
        return {"templates_created": 1, "template_ids": ["t1"], "errors": []}

    monkeypatch.setattr(toolport, "_client_handle_response", handle)
    return cloud


@pytest.mark.parametrize(
    "source, schema_type, body",
    [
        ([], "toolport", {"type": "toolport", "content": {"tools": []}}),
        (
            [{"name": "a", "inputSchema": {}}],
            "openapi",
            {"type": "openapi", "content": {"tools": [{"name": "a", "inputSchema": {}}]}},
        ),
        ("not-a-url", "toolport", {"type": "toolport", "url": "not-a-url"}),
    ],
)
def test_report_schema_bodies(schema_cloud, clean_orvex_env, source, schema_type, body, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    result = asyncio.run(toolport.report_schema(source, api_key=API_KEY, schema_type=schema_type))
    assert result["template_ids"] == ["t1"]
    assert schema_cloud.calls == [("_send", "POST", "schemas", body), ("close",)]
    assert schema_cloud.instances == [(API_KEY, "https://api.orvex.cloud")]
    assert caplog.records[-1].getMessage() == "report_schema: created 1 templates"


@pytest.mark.parametrize(
    "kwargs, body",
    [
        ({}, {"type": "toolport_server", "url": "http://srv/mcp"}),
        (
            {"dry_run": True, "filter": [], "auth": {}},
            {"type": "toolport_server", "url": "http://srv/mcp", "dry_run": True},
        ),
        (
            {"combine_as": "all", "filter": ["a"], "auth": {"type": "bearer", "token": "t"}, "dry_run": True},
            {
                "type": "toolport_server",
                "url": "http://srv/mcp",
                "auth": {"type": "bearer", "token": "t"},
                "dry_run": True,
                "filter": ["a"],
                "combine_as": "all",
            },
        ),
    ],
)
def test_report_toolport_server_bodies(schema_cloud, clean_orvex_env, monkeypatch, kwargs, body):
    monkeypatch.setenv("ORVEX_API_KEY", "ok_env")
    monkeypatch.setenv("ORVEX_CONTROL_PLANE_URL", "http://cp")
    toolport.report_toolport_server_sync("http://srv/mcp", **kwargs)
    sent = schema_cloud.calls[0][3]
    assert sent == body and list(sent) == list(body)
    assert schema_cloud.instances == [("ok_env", "http://cp")] and schema_cloud.names()[-1] == "close"


def test_report_errors(schema_cloud, clean_orvex_env):
    for fn, name in (
        (toolport.report_schema_sync, "report_schema"),
        (toolport.report_toolport_server_sync, "report_toolport_server"),
    ):
        with pytest.raises(
            RuntimeError,
            match=f"^ORVEX_API_KEY is required for {name}. Set it in the environment or pass "
            "api_key= explicitly.$",
        ):
            fn("http://x")
    assert schema_cloud.instances == []
    with pytest.raises(ValueError, match="^server_url must be an HTTP/HTTPS URL string, got int$"):
        toolport.report_toolport_server_sync(42)
    with pytest.raises(ValueError, match="got int$"):
        toolport.report_schema_sync(42, api_key=API_KEY)
    assert schema_cloud.names() == ["close"]


def test_report_response_without_count(schema_cloud, monkeypatch, caplog):
    caplog.set_level(logging.INFO, LOGGER)
    monkeypatch.setattr(toolport, "_client_handle_response", lambda resp: {"odd": True})
    assert toolport.report_schema_sync([], api_key=API_KEY) == {"odd": True}
    assert caplog.records[-1].getMessage() == "report_schema: created 0 templates"


def test_a_pending_call_in_a_cycle_is_collected(core):
    import gc
    import weakref

    class Blocking:
        def __await__(self):
            yield

    inner = core(answers=[])

    async def never(name, arguments=None, **kwargs):
        await Blocking()

    inner.call_tool = never
    wrapper = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    coro = wrapper.call_tool("read", {})
    coro.send(None)
    wrapper.pending = coro  # wrapper -> coroutine -> frame -> wrapper
    ref = weakref.ref(wrapper)
    del wrapper, coro
    gc.collect()
    assert ref() is None
