"""Quick Connect, native `orvex_cloud.connect` against the same module written in plain Python
(bench/baseline/connect_py.py), measured in the same run: token decoding, configuration, the
environment, the agent claim, doctor() and connect() against an in-process client (no network)."""

import base64
import dataclasses
import json
import os

from _timing import compare
from baseline import connect_py

from orvex_cloud import connect
from orvex_cloud.exceptions import ConflictError

ENDPOINT = "https://cloud.example.test/"
API_KEY = "ok_" + "Zq3v9XbT2mNc7Lp4" * 2
AGENT_ID = "agt_3k9q"
REGISTRATION = "rt_" + "a8F2kQ9sLm3Vx7Pw"
PUBLIC_HEX = "ab" * 32
TOKEN = connect._CONNECT_PREFIX + base64.urlsafe_b64encode(
    json.dumps({"v": 1, "e": ENDPOINT, "k": API_KEY, "a": AGENT_ID, "t": REGISTRATION}).encode()
).decode().rstrip("=")
ENV_VARS = (
    "ORVEX_CONNECT_TOKEN",
    "ORVEX_API_KEY",
    "ORVEX_CONTROL_PLANE_URL",
    "ORVEX_AGENT_ID",
    "ORVEX_AGENT_PUBLIC_KEY",
    "ORVEX_SIGNING_KEY",
    "ORVEX_ISSUER_KEY",
)

CLAIM_ANSWER = {
    "id": AGENT_ID,
    "agent_id": AGENT_ID,
    "name": "billing-agent",
    "status": "active",
    "key_id": "key_81b2",
    "registered_at": "2026-12-11T05:35:29Z",
}
ALREADY_CLAIMED = ConflictError("agent already claimed", status_code=409, code="agent_not_pending")


class InProcessClient:
    """Answers like the Cloud API, without a network."""

    claim_answer = CLAIM_ANSWER

    def __init__(self, api_key, base_url=None):
        self.api_key, self.base_url = api_key, base_url

    def health(self):
        return {"status": "ok", "version": "1.2.3"}

    def get_tenant(self):
        return {"id": "tn_1", "name": "Acme", "slug": "acme"}

    def list_policies(self, *, limit=None):
        return {"policies": [{"id": "pol_1"}]}

    def _send(self, method, path, *, json=None):
        return self.claim_answer

    def _handle_response(self, resp):
        return resp

    def close(self):
        pass


class AlreadyClaimedClient(InProcessClient):
    def _send(self, method, path, *, json=None):
        # A new error each time: raising one object again would keep growing its traceback.
        raise ConflictError("agent already claimed", status_code=409, code="agent_not_pending")


def fields(value):
    """Comparable view of a result of either module: records as their field values."""
    if dataclasses.is_dataclass(value):
        return type(value).__name__, dataclasses.astuple(value)
    if isinstance(value, InProcessClient):
        return type(value).__name__, value.api_key, value.base_url
    return value


def same(native, baseline):
    assert fields(native) == fields(baseline), (native, baseline)


def environment():
    return {name: os.environ[name] for name in ENV_VARS if name in os.environ}


def set_environment(values):
    for name in ENV_VARS:
        os.environ.pop(name, None)
    os.environ.update(values)


def run(native, baseline, env=None):
    """Both results, each from the same starting environment, and the environment each leaves."""
    results = []
    for fn in (native, baseline):
        set_environment(env or {})
        results.append((fn(), environment()))
    return results


def main():
    saved = environment()
    try:
        bench()
    finally:
        set_environment(saved)


def bench():
    for module in (connect, connect_py):
        module.OrvexCloudClient = module.AsyncOrvexCloudClient = InProcessClient
    client, claimed_client = InProcessClient(API_KEY), AlreadyClaimedClient(API_KEY)
    claim = {"agent_id": AGENT_ID, "public_key_hex": PUBLIC_HEX, "registration_token": REGISTRATION}
    config, py_config = connect.connect_config_from_token(TOKEN), connect_py.connect_config_from_token(TOKEN)
    checks = [
        connect.BootstrapCheck("config", "ok", "m"),
        connect.BootstrapCheck("agent_claim", "warning", "w"),
    ]
    py_checks = [
        connect_py.BootstrapCheck("config", "ok", "m"),
        connect_py.BootstrapCheck("agent_claim", "warning", "w"),
    ]
    with_key = {"ORVEX_AGENT_PUBLIC_KEY": PUBLIC_HEX}
    env_set = {"ORVEX_API_KEY": "ok_mine", "ORVEX_CONTROL_PLANE_URL": ENDPOINT, "ORVEX_AGENT_ID": AGENT_ID}

    # Same answers (and the same environment afterwards) from both before timing them.
    pairs = [
        (lambda: connect.parse_connect_token(TOKEN), lambda: connect_py.parse_connect_token(TOKEN), None),
        (
            lambda: connect.connect_config_from_token(TOKEN),
            lambda: connect_py.connect_config_from_token(TOKEN),
            None,
        ),
        (
            lambda: connect.apply_connect_config(config),
            lambda: connect_py.apply_connect_config(py_config),
            None,
        ),
        (
            lambda: connect.apply_connect_config(config),
            lambda: connect_py.apply_connect_config(py_config),
            env_set,
        ),
        (lambda: connect.claim_agent(client, **claim), lambda: connect_py.claim_agent(client, **claim), None),
        (
            lambda: connect._claim_or_already_active(claimed_client, **claim),
            lambda: connect_py._claim_or_already_active(claimed_client, **claim),
            None,
        ),
        (
            lambda: connect._already_claimed(ALREADY_CLAIMED),
            lambda: connect_py._already_claimed(ALREADY_CLAIMED),
            None,
        ),
        (connect._resolve_public_key_hex, connect_py._resolve_public_key_hex, with_key),
        (lambda: connect._report(config, checks), lambda: connect_py._report(py_config, py_checks), None),
        (
            lambda: connect.doctor(TOKEN, claim=True, public_key_hex=PUBLIC_HEX),
            lambda: connect_py.doctor(TOKEN, claim=True, public_key_hex=PUBLIC_HEX),
            None,
        ),
        (connect.doctor, connect_py.doctor, None),
        (
            lambda: connect.connect(TOKEN, public_key_hex=PUBLIC_HEX),
            lambda: connect_py.connect(TOKEN, public_key_hex=PUBLIC_HEX),
            None,
        ),
    ]
    for native, baseline, env in pairs:
        (native_result, native_env), (python_result, python_env) = run(native, baseline, env)
        same(native_result, python_result)
        assert native_env == python_env, (native_env, python_env)

    set_environment({})
    compare(
        "parse_connect_token (agent token)",
        lambda: connect.parse_connect_token(TOKEN),
        lambda: connect_py.parse_connect_token(TOKEN),
        number=10000,
    )
    compare(
        "connect_config_from_token",
        lambda: connect.connect_config_from_token(TOKEN),
        lambda: connect_py.connect_config_from_token(TOKEN),
        number=10000,
    )
    set_environment(env_set)
    compare(
        "apply_connect_config (variables already set)",
        lambda: connect.apply_connect_config(config),
        lambda: connect_py.apply_connect_config(py_config),
        number=10000,
    )
    compare(
        "apply_connect_config(overwrite=True)",
        lambda: connect.apply_connect_config(config, overwrite=True),
        lambda: connect_py.apply_connect_config(py_config, overwrite=True),
        number=5000,
    )
    set_environment({})
    compare(
        "claim_agent (in-process client)",
        lambda: connect.claim_agent(client, **claim),
        lambda: connect_py.claim_agent(client, **claim),
        number=10000,
    )
    compare(
        "_claim_or_already_active (409)",
        lambda: connect._claim_or_already_active(claimed_client, **claim),
        lambda: connect_py._claim_or_already_active(claimed_client, **claim),
        number=5000,
    )
    compare(
        "_already_claimed",
        lambda: connect._already_claimed(ALREADY_CLAIMED),
        lambda: connect_py._already_claimed(ALREADY_CLAIMED),
        number=50000,
    )
    compare(
        "_report (2 checks)",
        lambda: connect._report(config, checks),
        lambda: connect_py._report(py_config, py_checks),
        number=20000,
    )
    compare("doctor() without credential (no calls)", connect.doctor, connect_py.doctor, number=5000)
    compare(
        "doctor(token, claim=True) (in-process client)",
        lambda: connect.doctor(TOKEN, claim=True, public_key_hex=PUBLIC_HEX),
        lambda: connect_py.doctor(TOKEN, claim=True, public_key_hex=PUBLIC_HEX),
        number=2000,
    )
    set_environment(with_key)
    compare(
        "_resolve_public_key_hex (from the environment)",
        connect._resolve_public_key_hex,
        connect_py._resolve_public_key_hex,
        number=20000,
    )
    set_environment(env_set)
    compare(
        "connect(token) with claim (in-process client)",
        lambda: connect.connect(TOKEN, public_key_hex=PUBLIC_HEX),
        lambda: connect_py.connect(TOKEN, public_key_hex=PUBLIC_HEX),
        number=2000,
    )


if __name__ == "__main__":
    main()
