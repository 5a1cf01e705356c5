"""The native functions from 32 threads at once over the same inputs give the results one thread
gives: no shared mutable state, no torn reads of the inputs (the handler from 32 threads against
the local control plane: tests/integration/test_reliability.py)."""

import threading

import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import petition, redaction, toolport

THREADS, ROUNDS = 32, 200

HOLDER = SigningKey.from_bytes(bytes(range(32)))
REQUEST = ApprovalRequest.for_call(
    HOLDER, warrant_id="w", tool="transfer", arguments={"amount": 250, "to": ["a", "b"]}, ttl_seconds=60
)
NESTED = {
    "api_key": "x",
    "log": "Bearer ok_abcdefgh12345 then rt_ABCDEFGH-_9 " * 20,
    "items": [{"token": i, "note": f"orvex_qc_{i}abc"} for i in range(20)],
    "wide": "\U0001f511 caf\u00e9 ok_WIDEwide1234 " * 10,
}


def in_threads(call):
    """`call()` ROUNDS times in each of THREADS threads started together; every result."""
    barrier = threading.Barrier(THREADS)
    results, errors = [[] for _ in range(THREADS)], []

    def work(index):
        try:
            barrier.wait(timeout=30)
            for _ in range(ROUNDS):
                results[index].append(call())
        except BaseException as exc:  # reported below
            errors.append(exc)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(THREADS)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(60)
    assert not errors, errors
    return [r for per_thread in results for r in per_thread]


@pytest.mark.parametrize(
    "call",
    [
        lambda: redaction.redact(NESTED),
        lambda: redaction.redact_text(NESTED["log"] + NESTED["wide"]),
        lambda: petition.build_approval_request_payload(REQUEST).to_create_request_kwargs(),
        lambda: toolport._cbor_whole_tool_gate_keys(b"\xa1" + b"\x68transfer" + b"\xa1\x64args\xf6"),
    ],
    ids=["redact", "redact_text", "payload", "cbor"],
)
def test_32_threads_get_what_one_thread_gets(call):
    expected = call()
    results = in_threads(call)
    assert len(results) == THREADS * ROUNDS
    assert all(result == expected for result in results)
