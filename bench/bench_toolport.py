"""Protocol integration, native against the same functions in plain Python (bench/baseline), measured
in the same run: the approval-gate readers on a 64-tool extension (target: 30x), the whole-tool gate
decision with its context lookups (target: 10x), and the wrapper's added cost per ungated call_tool
over an in-memory inner client (target: at most half the plain-Python wrapper's)."""

import cbor2
from _timing import _batch, compare
from baseline import toolport_py

from orvex.decorators import bound_warrant
from orvex.toolport import SecureToolportClient

from orvex_cloud import toolport


def extension_of_64_tools():
    gates = {}
    for i in range(64):
        if i % 3 == 0:
            gates[f"tool_{i:02d}"] = {"args": None}
        elif i % 3 == 1:
            gates[f"tool_{i:02d}"] = {"args": {"amount": {"gt": i * 10}, "currency": {"in": ["EUR", "USD"]}}}
        else:
            gates[f"tool_{i:02d}"] = {"args": {"to": {"ne": "self"}}, "ttl": 300}
    return cbor2.dumps(gates)


class HeldWarrant:
    """A warrant as the core library holds it: the extension's raw bytes, read on request."""

    def __init__(self, raw):
        self.raw = raw

    def extension(self, name):
        return self.raw if name == "orvex.approval_gates" else None


class InMemoryCore(SecureToolportClient):
    """The core client without a session: answers every call at once."""

    def __init__(self):
        pass

    async def call_tool(self, name, arguments=None, **kwargs):
        return name


def drive(coro):
    try:
        coro.send(None)
    except StopIteration as stop:
        return stop.value
    raise RuntimeError("did not finish")


def added_cost(label, inner, native, python, *, number=20000, repeat=7):
    """Time each wrapper's call_tool and the bare inner call; print what each wrapper adds."""
    bare = lambda: drive(inner.call_tool("read", {"path": "/x"}, warrant_context=False))  # noqa: E731
    t_bare = t_native = t_python = float("inf")
    for _ in range(repeat):
        t_bare = min(t_bare, _batch(bare, number))
        t_native = min(t_native, _batch(lambda: drive(native.call_tool("read", {"path": "/x"})), number))
        t_python = min(t_python, _batch(lambda: drive(python.call_tool("read", {"path": "/x"})), number))
    added_native, added_python = t_native - t_bare, t_python - t_bare
    print(
        f"{label:<48} adds: native {added_native * 1e6:7.2f} us   python {added_python * 1e6:7.2f} us"
        f"   share x{added_native / added_python:5.2f} (target <= 0.50)"
    )


def main():
    raw = extension_of_64_tools()
    assert toolport._cbor_whole_tool_gate_keys(raw) == toolport_py._cbor_whole_tool_gate_keys(raw)
    assert toolport._cbor_map_text_keys(raw) == toolport_py._cbor_map_text_keys(raw)
    compare(
        "whole-tool gate keys, 64 tools (target x30)",
        lambda: toolport._cbor_whole_tool_gate_keys(raw),
        lambda: toolport_py._cbor_whole_tool_gate_keys(raw),
        number=500,
    )
    compare(
        "map text keys, 64 tools (target x30)",
        lambda: toolport._cbor_map_text_keys(raw),
        lambda: toolport_py._cbor_map_text_keys(raw),
        number=500,
    )

    warrant = HeldWarrant(raw)
    with bound_warrant(warrant):
        for tool in ("tool_33", "tool_34", "unknown"):
            assert toolport._is_tool_unconditionally_gated(
                tool
            ) == toolport_py._is_tool_unconditionally_gated(tool)
        compare(
            "gate decision with context lookups (target x10)",
            lambda: toolport._is_tool_unconditionally_gated("tool_33"),
            lambda: toolport_py._is_tool_unconditionally_gated("tool_33"),
            number=500,
        )

    inner = InMemoryCore()
    native = toolport.CloudToolportApprovalClient(inner, dry_run=False)
    python = toolport_py.CloudToolportApprovalClient(inner, dry_run=False)
    added_cost("wrapper call_tool, no warrant in context", inner, native, python)
    with bound_warrant(HeldWarrant(cbor2.dumps({"transfer": {"args": None}}))):
        added_cost("wrapper call_tool, one-gate warrant", inner, native, python)
    with bound_warrant(warrant):
        added_cost("wrapper call_tool, 64-tool warrant", inner, native, python, number=2000)


if __name__ == "__main__":
    main()
