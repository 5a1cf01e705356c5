"""Plain-Python toolport helpers (baseline for the native `orvex_cloud.toolport`): the two CBOR
readers of the approval-gate extension, the whole-tool gate decision and the protocol client
wrapper's ungated call path. The tests also use the readers as the reference the native ones
must agree with, byte for byte and message for message."""

import logging

from orvex_cloud.enforcement import observe_first_from_env

logger = logging.getLogger("orvex_cloud.toolport")

_CBOR_MAX_ITEMS = 1024
_WIDTHS = {24: 1, 25: 2, 26: 4, 27: 8}


def _cbor_whole_tool_gate_keys(data):
    whole_tool_keys = set()
    if not data:
        return whole_tool_keys
    buf_len = len(data)

    def _read_uint(p, additional):
        if additional <= 23:
            return additional, p
        width = _WIDTHS.get(additional)
        if width is None or p + width > buf_len:
            raise ValueError("unsupported or truncated CBOR integer")
        return int.from_bytes(data[p : p + width], "big"), p + width

    def _skip_item(p, depth=0):
        if depth > 32:
            raise ValueError("CBOR nesting too deep")
        if p >= buf_len:
            raise ValueError("truncated")
        initial = data[p]
        p += 1
        major, additional = initial >> 5, initial & 31
        if major in (0, 1):
            return _read_uint(p, additional)[1]
        if major in (2, 3):
            length, p = _read_uint(p, additional)
            if length > buf_len - p:
                raise ValueError("truncated")
            return p + length
        if major == 4:
            count, p = _read_uint(p, additional)
            if count > _CBOR_MAX_ITEMS:
                raise ValueError("CBOR array too large")
            for _ in range(count):
                p = _skip_item(p, depth + 1)
            return p
        if major == 5:
            count, p = _read_uint(p, additional)
            if count > _CBOR_MAX_ITEMS:
                raise ValueError("CBOR map too large")
            for _ in range(count):
                p = _skip_item(p, depth + 1)
                p = _skip_item(p, depth + 1)
            return p
        if major == 7:
            width = _WIDTHS.get(additional, 0)
            if additional > 27 or p + width > buf_len:
                raise ValueError("unsupported or truncated CBOR simple value")
            return p + width
        raise ValueError("unsupported major type " + str(major))

    def _text_map_entries(start, end):
        entries = {}
        if start >= end or data[start] >> 5 != 5:
            return entries
        count, pos = _read_uint(start + 1, data[start] & 31)
        if count > _CBOR_MAX_ITEMS:
            raise ValueError("CBOR map too large")
        for _ in range(count):
            if pos >= end:
                raise ValueError("truncated")
            initial = data[pos]
            pos += 1
            key = None
            if initial >> 5 == 3:
                length, pos = _read_uint(pos, initial & 31)
                if length > end - pos:
                    raise ValueError("truncated")
                key = bytes(data[pos : pos + length]).decode("utf-8", "replace")
                pos += length
            else:
                pos = _skip_item(pos - 1)
            value_start = pos
            pos = _skip_item(pos)
            if pos > end:
                raise ValueError("nested value exceeds enclosing map")
            if key is not None:
                entries[key] = (value_start, pos)
        return entries

    for key, (value_start, value_end) in _text_map_entries(0, buf_len).items():
        args = _text_map_entries(value_start, value_end).get("args")
        if args is None:
            continue
        args_start, args_end = args
        if args_end == args_start + 1 and data[args_start] == 246:
            whole_tool_keys.add(key)
    return whole_tool_keys


class _StopScan(Exception):
    pass


def _cbor_map_text_keys(data):
    keys = set()
    if not data:
        return keys
    buf_len = len(data)

    def _read_uint(b, p, additional):
        if additional <= 23:
            return additional, p
        if additional == 24:
            if p >= buf_len:
                raise ValueError("truncated")
            return b[p], p + 1
        width = {25: 2, 26: 4, 27: 8}.get(additional)
        if width is None:
            raise ValueError("unsupported additional info " + str(additional))
        if p + width > buf_len:
            raise ValueError("truncated")
        return int.from_bytes(b[p : p + width], "big"), p + width

    def _skip_item(b, p, depth=0):
        if depth > 32:
            raise ValueError("CBOR nesting too deep")
        if p >= buf_len:
            raise ValueError("truncated")
        initial = b[p]
        p += 1
        major, additional = initial >> 5, initial & 31
        if major in (0, 1):
            return _read_uint(b, p, additional)[1]
        if major in (2, 3):
            length, p = _read_uint(b, p, additional)
            if length > buf_len - p:
                raise ValueError("truncated")
            return p + length
        if major in (4, 5):
            count, p = _read_uint(b, p, additional)
            if count > _CBOR_MAX_ITEMS:
                raise _StopScan()  # reading part of it would resume inside it
            for _ in range(count * (2 if major == 5 else 1)):
                p = _skip_item(b, p, depth + 1)
            return p
        if major == 7:
            return p + {24: 1, 25: 2, 26: 4, 27: 8}.get(additional, 0)
        raise ValueError("unsupported major type " + str(major))

    if data[0] >> 5 != 5:
        return keys
    count, pos = _read_uint(data, 1, data[0] & 31)
    try:
        for _ in range(min(count, _CBOR_MAX_ITEMS)):
            if pos >= buf_len:
                break
            initial = data[pos]
            pos += 1
            if initial >> 5 == 3:
                length, pos = _read_uint(data, pos, initial & 31)
                if length > buf_len - pos:
                    break
                keys.add(bytes(data[pos : pos + length]).decode("utf-8", "replace"))
                pos += length
            else:
                pos = _skip_item(data, pos - 1)
            pos = _skip_item(data, pos)
    except _StopScan:
        pass
    return keys


def _is_tool_unconditionally_gated(tool_name):
    try:
        from orvex.decorators import warrant_scope

        w = warrant_scope()
        if w is None:
            return False
        raw = w.extension("orvex.approval_gates")
        if not raw:
            return False
        return tool_name in _cbor_whole_tool_gate_keys(raw)
    except Exception:
        return False


class CloudToolportApprovalClient:
    """The wrapper's construction and ungated call path, as plain Python."""

    def __init__(self, inner, *, dry_run=None):
        self._inner = inner
        self._owns_inner = False
        self._dry_run = bool(observe_first_from_env() if dry_run is None else dry_run)

    async def call_tool(self, tool_name, arguments, **kwargs):
        kwargs.setdefault("warrant_context", False)
        if _is_tool_unconditionally_gated(tool_name):
            raise NotImplementedError("the baseline covers the ungated path only")
        try:
            return await self._inner.call_tool(tool_name, arguments, **kwargs)
        except Exception:
            raise

    def __getattr__(self, name):
        return getattr(self._inner, name)
