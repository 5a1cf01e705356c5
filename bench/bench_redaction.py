"""redact_text and redact against the plain-Python baseline (bench/baseline/redaction_py.py): the
host's `re` passes and a Python walk."""

import random

from _timing import compare, per_call
from baseline import redaction_py

from orvex_cloud import redaction

py_redact_text = redaction_py.redact_text
py_redact = redaction_py.redact


API_KEY = "ok_" + "Zq3v9XbT2mNc7Lp4" * 2
REGISTRATION = "rt_" + "a8F2kQ9sLm3Vx7Pw"
CONNECT = redaction._CONNECT_PREFIX + "eyJlIjoiaHR0cHM6Ly9hcGkub3J2ZXguZXhhbXBsZSIsImsiOiJva18xMjM0NTY3OCJ9"

LOG_LINE = (
    "2026-12-11T05:35:29Z INFO orvex_cloud.connect POST https://api.orvex.example/v1/agents/claim "
    f"headers={{'Authorization': 'Bearer {API_KEY}.eyJzdWIiOiJhZ2VudCJ9.c2ln', "
    "'Content-Type': 'application/json'} status=200 elapsed=0.183s"
)
PLAIN_BODY = (
    '{"id": "req_01HZX3", "status": "pending", "warrant_id": "wrt_7f3a", "tool": "transfer_funds", '
    '"policy_id": "pol_finance", "threshold": 2, "expires_at": "2026-12-11T06:35:29Z", '
    '"message": "waiting for two reviewers of the finance team to approve the transfer"}'
) * 8
TOKEN_HINT = f"set ORVEX_CONNECT_TOKEN={CONNECT} and ORVEX_API_KEY={API_KEY} before starting the worker"

CLAIM_RESPONSE = {
    "id": "agt_3k9q",
    "agent_id": "agt_3k9q",
    "name": "billing-agent",
    "status": "active",
    "key_id": "key_81b2",
    "registered_at": "2026-12-11T05:35:29Z",
    "registration_token": REGISTRATION,
    "tenant": {"id": "acme", "plan": "team", "api_key": API_KEY, "owners": ["ops@acme.example"]},
    "policies": [
        {
            "id": f"pol_{n}",
            "tool_pattern": "transfer_*",
            "threshold": 2,
            "approver_keys": ["a1" * 32, "b2" * 32],
            "ttl_seconds": 300,
            "enabled": True,
            "note": f"created with Bearer {API_KEY}" if n == 3 else "ok",
        }
        for n in range(6)
    ],
    "headers": {"Authorization": f"Bearer {API_KEY}", "X-Request-Id": "7b1e0c2d", "x-api-key": API_KEY},
    "history": [("claimed", 1702273000), ("rotated", 1702274000)],
}


def log_megabyte(seed=7, size=1 << 20, credential_share=0.01):
    """About `size` characters of service log, `credential_share` of them credentials of every kind."""
    rng = random.Random(seed)
    words = (
        "request handled order report start_time sort_order import_id hook_url webhook_retry "
        "error retry worker queue approval reviewer policy threshold expired pending approved "
        "denied transfer_funds orvex_cloud.connect orvex_cloud.approval bearer-less rt_ ok_ "
        "okay artifact_store port_range about_to run_id alert_level user=ops@acme.example"
    ).split()
    credentials = [
        lambda: (
            "ok_" + "".join(rng.choices("ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789", k=32))
        ),
        lambda: "rt_" + "".join(rng.choices("abcdefghijklmnopqrstuvwxyz0123456789", k=24)),
        lambda: (
            redaction._CONNECT_PREFIX
            + "".join(rng.choices("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", k=48))
        ),
        lambda: (
            "Bearer "
            + "".join(rng.choices("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.", k=40))
        ),
        lambda: f"Authorization: Bearer ok_{'Zq3v9XbT2mNc7Lp4' * 2}.eyJzdWIiOiJhZ2VudCJ9.c2ln",
    ]
    lines, total, secret = [], 0, 0
    while total < size:
        line = [
            f"2026-12-11T05:{rng.randrange(60):02d}:{rng.randrange(60):02d}.{rng.randrange(1000):03d}Z",
            rng.choice(("INFO", "DEBUG", "WARNING")),
            rng.choice(words),
        ]
        line += rng.choices(words, k=rng.randrange(8, 20))
        if secret < credential_share * total:
            credential = rng.choice(credentials)()
            secret += len(credential)
            line.insert(rng.randrange(3, len(line)), credential)
        text = " ".join(line) + "\n"
        lines.append(text)
        total += len(text)
    return "".join(lines)[:size]


LEAF_TEXTS = (
    "pending",
    "approved",
    "transfer_funds",
    "ops@acme.example",
    "note: retry later",
    "2026-12-11T05:35:29Z",
    "agt_3k9q",
    "https://api.orvex.example/v1/agents/claim",
    "billing-agent",
    "transfer_*",
    "a1" * 32,
    f"created with Bearer {API_KEY}",
    REGISTRATION,
)


def nested_value(nodes=10_000, seed=3, scalar_share=0.0):
    """A list of records of about `nodes` nodes: dicts, lists, tuples and text (some of it credentials,
    some under secret keys); `scalar_share` of the leaves are numbers, None or booleans instead."""
    rng = random.Random(seed)
    count = 0

    def leaf():
        nonlocal count
        count += 1
        if rng.random() < scalar_share:
            return rng.choice((rng.randrange(10**6), None, True, 2.5))
        return rng.choice(LEAF_TEXTS)

    def record(depth):
        nonlocal count
        count += 1
        value = {}
        for key in rng.sample(
            (
                "id",
                "name",
                "status",
                "api_key",
                "X-Request-Id",
                "threshold",
                "tool",
                "Authorization",
                "note",
                "owners",
                "history",
                "client_secret",
                "tags",
            ),
            8,
        ):
            if depth < 2 and rng.random() < 0.3:
                value[key] = record(depth + 1)
            elif rng.random() < 0.2:
                count += 1
                value[key] = [leaf() for _ in range(3)]
            elif rng.random() < 0.1:
                count += 1
                value[key] = (leaf(), leaf())
            else:
                value[key] = leaf()
        return value

    items = []
    while count < nodes:
        items.append(record(0))
    return items


def deep_tree(levels=10, seed=5):
    """A tree `levels` deep: each dict holds five text leaves (under ordinary and secret keys) and a
    list of two dicts one level down; about 2**levels dicts, 7 nodes each."""
    rng = random.Random(seed)
    keys = ("id", "name", "status", "api_key", "Authorization", "note", "client_secret", "tool")

    def record(depth):
        value = {key: rng.choice(LEAF_TEXTS) for key in rng.sample(keys, 5)}
        if depth < levels - 1:
            value["children"] = [record(depth + 1), record(depth + 1)]
        return value

    return record(0)


def throughput(label, fn, size, **kwargs):
    seconds = per_call(fn, **kwargs)
    print(f"{label:<44} {size / seconds / 1e6:9.0f} MB/s")


def main():
    for text in (LOG_LINE, PLAIN_BODY, TOKEN_HINT):
        assert redaction.redact_text(text) == py_redact_text(text)
    assert redaction.redact(CLAIM_RESPONSE) == py_redact(CLAIM_RESPONSE)

    compare(
        "redact_text: log line with bearer credential",
        lambda: redaction.redact_text(LOG_LINE),
        lambda: py_redact_text(LOG_LINE),
        number=20000,
    )
    compare(
        "redact_text: 2 KB body without credentials",
        lambda: redaction.redact_text(PLAIN_BODY),
        lambda: py_redact_text(PLAIN_BODY),
        number=5000,
    )
    compare(
        "redact_text: hint with connect token and key",
        lambda: redaction.redact_text(TOKEN_HINT),
        lambda: py_redact_text(TOKEN_HINT),
        number=20000,
    )
    compare(
        "redact: claim response (nested, 60 values)",
        lambda: redaction.redact(CLAIM_RESPONSE),
        lambda: py_redact(CLAIM_RESPONSE),
        number=5000,
    )

    log = log_megabyte()
    assert redaction.redact_text(log) == py_redact_text(log)
    compare(
        "redact_text: 1 MiB log, 1% credentials",
        lambda: redaction.redact_text(log),
        lambda: py_redact_text(log),
        number=20,
        repeat=5,
    )
    throughput(
        "redact_text: 1 MiB log, 1% credentials", lambda: redaction.redact_text(log), len(log), number=50
    )
    value = nested_value()
    assert redaction.redact(value) == py_redact(value)
    compare(
        "redact: 10,000 nodes (dicts, lists, tuples, text)",
        lambda: redaction.redact(value),
        lambda: py_redact(value),
        number=20,
        repeat=5,
    )
    value = deep_tree()
    assert redaction.redact(value) == py_redact(value)
    compare(
        "redact: 10-level tree (dicts, lists, text)",
        lambda: redaction.redact(value),
        lambda: py_redact(value),
        number=20,
        repeat=5,
    )
    # Half the leaves numbers, None or booleans: less text for the baseline's `re` passes to be slow on.
    value = nested_value(scalar_share=0.5)
    assert redaction.redact(value) == py_redact(value)
    compare(
        "redact: 10,000 nodes, half the leaves scalars",
        lambda: redaction.redact(value),
        lambda: py_redact(value),
        number=20,
        repeat=5,
    )


if __name__ == "__main__":
    main()
