"""Bounds on what the control plane takes from agents, and the decoders that hold to them.

Everything an agent sends is hostile until read: a request body is cut at `MAX_BODY_BYTES`,
JSON is parsed with a bound on nesting and on the number of values, and the arguments' CBOR
is decoded by a small decoder of its own (not a general CBOR library) that counts every value
it yields, including each use of a shared value (tags 28/29), against `CborLimits`. A few
bytes of `a = [a, a]` shared k times name 2^k values; counted per use, they are refused after
reading a handful of items instead of being expanded.
"""

from __future__ import annotations

import json
import math
import struct
from dataclasses import dataclass
from typing import Any, Dict, List, Optional, Tuple

# Every endpoint: a larger body is answered with 413 before it is read whole.
MAX_BODY_BYTES = 4 * 1024 * 1024
# JSON from agents: nesting and values (objects, arrays and scalars alike).
MAX_JSON_DEPTH = 64
MAX_JSON_VALUES = 200_000


class LimitExceeded(ValueError):
    """Input past one of the bounds: `what` is "bytes", "nodes" or "depth"."""

    def __init__(self, what: str, limit: int) -> None:
        super().__init__(f"more than {limit} {what}" if what != "depth" else f"nested deeper than {limit}")
        self.what = what
        self.limit = limit


class MalformedCbor(ValueError):
    """Bytes that are not one well-formed CBOR item."""


# -- JSON -------------------------------------------------------------------------------------


def check_json(value: Any, *, max_depth: int = MAX_JSON_DEPTH, max_values: int = MAX_JSON_VALUES) -> None:
    """LimitExceeded when decoded JSON nests deeper than `max_depth` or holds more values than
    `max_values`. Iterative, so a deep value cannot exhaust the stack here."""
    count = 0
    stack: List[Tuple[Any, int]] = [(value, 1)]
    while stack:
        item, depth = stack.pop()
        count += 1
        if count > max_values:
            raise LimitExceeded("values", max_values)
        if isinstance(item, (dict, list)):
            if depth > max_depth:
                raise LimitExceeded("depth", max_depth)
            children = item.values() if isinstance(item, dict) else item
            stack.extend((child, depth + 1) for child in children)


def loads_json(raw: bytes) -> Any:
    """JSON text within the bounds; ValueError (LimitExceeded for the bounds) otherwise."""
    try:
        value = json.loads(raw)
    except RecursionError as exc:  # the parser's own stack ran out long before any legitimate depth
        raise LimitExceeded("depth", MAX_JSON_DEPTH) from exc
    check_json(value)
    return value


# -- CBOR -------------------------------------------------------------------------------------


@dataclass(frozen=True)
class CborLimits:
    """`nodes`: values yielded, each use of a shared value counted again; `depth`: nesting of
    arrays, maps and tags; `bytes`: the encoded size, and separately the text and byte-string
    contents yielded (also counted per use)."""

    nodes: int = 20_000
    depth: int = 64
    bytes: int = 1024 * 1024


ARGUMENT_LIMITS = CborLimits()


class Tagged:
    """A tagged value without a meaning here; shown as the tag and its content."""

    __slots__ = ("tag", "value")

    def __init__(self, tag: int, value: Any) -> None:
        self.tag = tag
        self.value = value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Tagged) and (self.tag, self.value) == (other.tag, other.value)

    def __hash__(self) -> int:
        return hash(self.tag)

    def __repr__(self) -> str:
        return f"Tagged({self.tag}, {self.value!r})"


class Simple:
    """A simple value other than false, true and null (`undefined` is simple value 23)."""

    __slots__ = ("value",)

    def __init__(self, value: int) -> None:
        self.value = value

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Simple) and self.value == other.value

    def __hash__(self) -> int:
        return hash(self.value)

    def __repr__(self) -> str:
        return "undefined" if self.value == 23 else f"simple({self.value})"


_BREAK = object()
_PENDING = object()  # a shared value still being decoded: a reference to it is a cycle
_SHAREABLE, _SHAREDREF = 28, 29
_BIGNUM_MAX_BYTES = 64  # larger bignums stay tagged byte strings (no huge int arithmetic)


class _Decoder:
    def __init__(self, data: bytes, limits: CborLimits) -> None:
        self.data = data
        self.pos = 0
        self.limits = limits
        self.nodes = 0
        self.content = 0
        # Shared values by index: (value, nodes, content bytes) as counted when first decoded.
        self.shared: List[Tuple[Any, int, int]] = []

    # Each decode returns (value, nodes, content bytes): what a later reference to it costs.

    def _count(self, nodes: int, content: int) -> None:
        self.nodes += nodes
        self.content += content
        if self.nodes > self.limits.nodes:
            raise LimitExceeded("nodes", self.limits.nodes)
        if self.content > self.limits.bytes:
            raise LimitExceeded("bytes", self.limits.bytes)

    def _take(self, n: int) -> bytes:
        if n > len(self.data) - self.pos:
            raise MalformedCbor(f"truncated: {n} bytes wanted at offset {self.pos}")
        chunk = self.data[self.pos : self.pos + n]
        self.pos += n
        return chunk

    def _head(self) -> Tuple[int, int, Optional[int]]:
        """(major type, additional info, argument; None for an indefinite length)."""
        initial = self._take(1)[0]
        major, info = initial >> 5, initial & 0x1F
        if info < 24:
            return major, info, info
        if info <= 27:
            size = 1 << (info - 24)
            return major, info, int.from_bytes(self._take(size), "big")
        if info == 31 and major in (2, 3, 4, 5, 7):
            return major, info, None
        raise MalformedCbor(f"reserved additional information {info} at offset {self.pos - 1}")

    def item(self, depth: int) -> Tuple[Any, int, int]:
        major, info, arg = self._head()
        if major == 0:
            self._count(1, 0)
            return arg, 1, 0
        if major == 1:
            self._count(1, 0)
            assert arg is not None
            return -1 - arg, 1, 0
        if major in (2, 3):
            return self._string(major, arg)
        if major in (4, 5):
            if depth >= self.limits.depth:
                raise LimitExceeded("depth", self.limits.depth)
            return self._array(arg, depth) if major == 4 else self._map(arg, depth)
        if major == 6:
            if depth >= self.limits.depth:
                raise LimitExceeded("depth", self.limits.depth)
            assert arg is not None
            return self._tag(arg, depth)
        return self._simple(info, arg)

    def _string(self, major: int, length: Optional[int]) -> Tuple[Any, int, int]:
        if length is None:
            chunks = []
            while True:
                chunk_major, _, chunk_length = self._head_or_break()
                if chunk_major is None:
                    break
                if chunk_major != major or chunk_length is None:
                    raise MalformedCbor("an indefinite-length string holds a chunk of another kind")
                chunks.append(self._take(chunk_length))
            raw = b"".join(chunks)
        else:
            raw = self._take(length)
        self._count(1, len(raw))
        if major == 2:
            return raw, 1, len(raw)
        try:
            return raw.decode("utf-8"), 1, len(raw)
        except UnicodeDecodeError as exc:
            raise MalformedCbor(f"a text string is not UTF-8: {exc}") from exc

    def _head_or_break(self) -> Tuple[Optional[int], int, Optional[int]]:
        if self.pos < len(self.data) and self.data[self.pos] == 0xFF:
            self.pos += 1
            return None, 0, None
        return self._head()

    def _children(self, count: Optional[int], depth: int):  # type: ignore[no-untyped-def]
        """Items of a container: `count` of them, or up to the break code."""
        if count is not None and count > len(self.data) - self.pos:
            raise MalformedCbor(f"a container announces {count} items in {len(self.data) - self.pos} bytes")
        n = 0
        while count is None or n < count:
            if count is None and self.pos < len(self.data) and self.data[self.pos] == 0xFF:
                self.pos += 1
                return
            yield self.item(depth + 1)
            n += 1

    def _array(self, count: Optional[int], depth: int) -> Tuple[Any, int, int]:
        self._count(1, 0)
        values: List[Any] = []
        nodes, content = 1, 0
        for value, n, c in self._children(count, depth):
            values.append(value)
            nodes += n
            content += c
        return values, nodes, content

    def _map(self, count: Optional[int], depth: int) -> Tuple[Any, int, int]:
        self._count(1, 0)
        entries: Dict[Any, Any] = {}
        nodes, content = 1, 0
        children = self._children(None if count is None else 2 * count, depth)
        for key, kn, kc in children:
            try:
                value, vn, vc = next(children)
            except StopIteration:
                raise MalformedCbor("a map ends between a key and its value") from None
            shown = _key_text(key)
            if shown in entries:
                # Two values under one name: the page could show one while the tool reads the other.
                raise MalformedCbor(f"the map key {shown!r} appears twice")
            entries[shown] = value
            nodes += kn + vn
            content += kc + vc
        return entries, nodes, content

    def _tag(self, tag: int, depth: int) -> Tuple[Any, int, int]:
        if tag == _SHAREABLE:
            index = len(self.shared)
            self.shared.append((_PENDING, 0, 0))
            decoded = self.item(depth + 1)
            self.shared[index] = decoded
            return decoded
        if tag == _SHAREDREF:
            major, _, ref = self._head()  # the index itself is no value of the arguments
            if major != 0 or ref is None or ref >= len(self.shared):
                raise MalformedCbor(f"a shared reference names no shared value: {ref!r}")
            value, nodes, content = self.shared[ref]
            if value is _PENDING:
                # A value that contains itself has no end: larger than any limit.
                raise LimitExceeded("nodes", self.limits.nodes)
            self._count(nodes, content)  # each use counts as the whole value again
            return value, nodes, content
        value, nodes, content = self.item(depth + 1)
        if tag in (2, 3) and isinstance(value, bytes) and len(value) <= _BIGNUM_MAX_BYTES:
            number = int.from_bytes(value, "big")
            return (number if tag == 2 else -1 - number), nodes, content
        self._count(1, 0)
        return Tagged(tag, value), nodes + 1, content

    def _simple(self, info: int, arg: Optional[int]) -> Tuple[Any, int, int]:
        if arg is None:
            raise MalformedCbor(f"an unexpected break code at offset {self.pos - 1}")
        self._count(1, 0)
        if info == 25:
            return struct.unpack(">e", arg.to_bytes(2, "big"))[0], 1, 0
        if info == 26:
            return struct.unpack(">f", arg.to_bytes(4, "big"))[0], 1, 0
        if info == 27:
            return struct.unpack(">d", arg.to_bytes(8, "big"))[0], 1, 0
        return {20: False, 21: True, 22: None}.get(arg, Simple(arg)), 1, 0


def _key_text(key: Any) -> str:
    """A map key as the name shown for it."""
    if isinstance(key, str):
        return key
    return json.dumps(jsonable(key), ensure_ascii=False, sort_keys=True)


def decode_cbor(data: bytes, limits: CborLimits = ARGUMENT_LIMITS) -> Any:
    """One CBOR item within `limits`: maps (keys as text), lists, text, bytes, ints, floats,
    booleans, None, `Tagged` and `Simple`. LimitExceeded or MalformedCbor otherwise."""
    if len(data) > limits.bytes:
        raise LimitExceeded("bytes", limits.bytes)
    decoder = _Decoder(data, limits)
    value, _, _ = decoder.item(0)
    if decoder.pos != len(data):
        raise MalformedCbor(f"{len(data) - decoder.pos} bytes follow the value")
    return value


def jsonable(value: Any) -> Any:
    """A decoded value as JSON data for display: bytes as 0x-hex, tags and simple values as text.
    Only for values from `decode_cbor`, whose size (shared values included) is already bounded."""
    if isinstance(value, bytes):
        return "0x" + value.hex()
    if isinstance(value, dict):
        return {k: jsonable(v) for k, v in value.items()}
    if isinstance(value, list):
        return [jsonable(v) for v in value]
    if isinstance(value, Tagged):
        return {f"tag {value.tag}": jsonable(value.value)}
    if isinstance(value, Simple):
        return repr(value)
    if isinstance(value, float) and not math.isfinite(value):
        return repr(value)
    return value
