"""The local control plane over real HTTP, driven with httpx as any client would."""

import base64
import http.server
import json
import socket
import sqlite3
import statistics
import threading
import time
import uuid
from contextlib import closing

import cbor2
import httpx
import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SignedApproval, SigningKey

from local_control_plane.errors import ApiError
from local_control_plane.harness import ControlPlaneError, LocalControlPlane, sharing_bomb
from local_control_plane.limits import (
    CborLimits,
    LimitExceeded,
    MalformedCbor,
    Simple,
    Tagged,
    decode_cbor,
    loads_json,
)
from local_control_plane.schemas import SourcePolicy
from orvex_cloud.client import OrvexCloudClient
from orvex_cloud.exceptions import AuthenticationError


@pytest.fixture
def api(control_plane, api_key):
    with httpx.Client(
        base_url=control_plane.url + "/v1", headers={"Authorization": f"Bearer {api_key}"}, timeout=10.0
    ) as client:
        yield client


@pytest.fixture(scope="module")
def holder():
    return SigningKey.generate()


@pytest.fixture(scope="module")
def reviewer_key(control_plane):
    """reviewer_key(name): the reviewer credential of approver `name` in tenant "acme", made once."""
    keys = {}

    def key(name):
        if name not in keys:
            keys[name] = control_plane.create_reviewer(name)["api_key"]
        return keys[name]

    return key


def decide(control_plane, key, request_id, decision="approve", **body):
    """POST .../approve or .../deny with the credential `key`, as the reviewer page does."""
    return httpx.post(
        f"{control_plane.url}/v1/approvals/requests/{request_id}/{decision}",
        json=body,
        headers={"Authorization": f"Bearer {key}"},
    )


def body_for(holder, *, tool="transfer", warrant_id=None, arguments=None, **extra):
    """A create body as the approval handlers send it: bytes as hex, a real attestation."""
    request = ApprovalRequest.for_call(
        holder,
        warrant_id=warrant_id or f"wrt_{uuid.uuid4().hex}",
        tool=tool,
        arguments=arguments or {"amount": 10},
    )
    body = {
        "warrant_id": request.warrant_id,
        "tool": request.tool,
        "request_hash": request.request_hash.hex(),
        "holder_key": request.holder_key.hex(),
        "args_canonical_cbor_b64": request.args_canonical_cbor_b64,
        "approval_context_attestation": request.approval_context_attestation,
    }
    body.update(extra)
    return body


def create(api, body, status=201):
    response = api.post("/approvals/requests", json=body)
    assert response.status_code == status, response.text
    return response.json()


def assert_error(response, status, code):
    assert response.status_code == status, response.text
    error = response.json()["error"]
    assert error["code"] == code
    assert error["message"] and error["remediation"]


def verified_approval(response_entry, request_hash_hex):
    approval = SignedApproval.from_bytes(base64.b64decode(response_entry["signed_approval"], validate=True))
    assert approval.verify(bytes.fromhex(request_hash_hex))
    assert approval.approver_key.hex() == response_entry["approver_key"]
    return approval


def parse_time(text):
    return time.mktime(time.strptime(text[:19], "%Y-%m-%dT%H:%M:%S"))


class TestApprovalFlow:
    def test_two_approvers_reach_threshold(self, control_plane, api, holder, reviewer_key):
        alice = control_plane.create_approver("alice")["public_key"]
        bob = control_plane.create_approver("bob")["public_key"]
        body = body_for(
            holder,
            approver_keys=[alice.upper(), bob],
            threshold=2,
            metadata={"amount": 10},
            policy_id="pol_x",
        )
        created = create(api, body)
        assert created["status"] == "pending" and created["responses"] == []
        assert created["request_hash"] == body["request_hash"] and created["holder_key"] == body["holder_key"]
        assert created["approver_keys"] == [alice, bob]
        assert (created["threshold"], created["ttl_seconds"], created["metadata"]) == (
            2,
            3600,
            {"amount": 10},
        )
        assert parse_time(created["expires_at"]) - parse_time(created["created_at"]) == 3600
        assert api.get(f"/approvals/requests/{created['id']}").json() == created

        first = decide(control_plane, reviewer_key("alice"), created["id"]).json()
        assert first["status"] == "pending"
        assert [r["approver_key"] for r in first["responses"]] == [alice]

        second = decide(control_plane, reviewer_key("bob"), created["id"], approver="bob").json()
        assert second["status"] == "approved" and second["decided_at"]
        assert [
            verified_approval(r, body["request_hash"]).approver_key.hex() for r in second["responses"]
        ] == [alice, bob]

        for decision in ("approve", "deny"):
            refused = decide(control_plane, reviewer_key("bob"), created["id"], decision)
            assert_error(refused, 409, "not_pending")
        assert api.get(f"/approvals/requests/{created['id']}").json() == second

    def test_default_threshold_is_one(self, control_plane, api, holder):
        created = create(api, body_for(holder))
        approved = control_plane.approve(created["id"])
        assert approved["status"] == "approved" and len(approved["responses"]) == 1
        verified_approval(approved["responses"][0], created["request_hash"])

    @pytest.mark.parametrize(
        "reviewer, decision, body, status, code",
        [
            ("alice", "approve", {}, 409, "already_signed"),
            ("alice", "approve", {"approver": "alice"}, 409, "already_signed"),
            ("outsider", "approve", {}, 403, "approver_not_allowed"),
            ("outsider", "deny", {}, 403, "approver_not_allowed"),
            ("bob", "approve", {"approver": "alice"}, 403, "approver_mismatch"),
            ("bob", "approve", {"approver": "ALICE_KEY"}, 403, "approver_mismatch"),
            ("outsider", "approve", {"approver": "bob"}, 403, "approver_mismatch"),
            ("bob", "approve", {"approver": "nobody-here"}, 403, "approver_mismatch"),
        ],
    )
    def test_reviewer_rules_on_a_two_of_two_request(
        self, control_plane, api, holder, reviewer_key, reviewer, decision, body, status, code
    ):
        keys = [control_plane.create_approver(n)["public_key"] for n in ("alice", "bob")]
        created = create(api, body_for(holder, approver_keys=keys, threshold=2))
        decide(control_plane, reviewer_key("alice"), created["id"]).raise_for_status()
        body = {k: keys[0].upper() if v == "ALICE_KEY" else v for k, v in body.items()}

        refused = decide(control_plane, reviewer_key(reviewer), created["id"], decision, **body)

        assert_error(refused, status, code)
        after = api.get(f"/approvals/requests/{created['id']}").json()
        assert after["status"] == "pending"
        assert [r["approver_key"] for r in after["responses"]] == [keys[0]]

    @pytest.mark.parametrize("read_only", [False, True], ids=["agent", "read-only"])
    def test_agent_key_cannot_decide_its_own_request(self, control_plane, holder, read_only):
        alice = control_plane.create_approver("alice")["public_key"]
        minted = control_plane.create_readonly_key() if read_only else control_plane.create_api_key()
        writer_key = control_plane.create_api_key()["api_key"]
        with OrvexCloudClient(writer_key, base_url=control_plane.url) as writer:
            created = writer.create_request(**body_for(holder))
        with OrvexCloudClient(minted["api_key"], base_url=control_plane.url) as agent:
            pending = agent.list_requests(status="pending", limit=500)["requests"]
            assert created["id"] in [r["id"] for r in pending]
            for attempt in (
                lambda: agent.approve_request(created["id"], approver=alice),
                lambda: agent.approve_request(created["id"]),
                lambda: agent.deny_request(created["id"], reason="not needed"),
            ):
                with pytest.raises(AuthenticationError) as refused:
                    attempt()
                assert (refused.value.status_code, refused.value.code) == (403, "forbidden")
                assert "reviewer" in str(refused.value) and "reviewer" in refused.value.remediation
            after = agent.get_request(created["id"])
        assert (after["status"], after["responses"]) == ("pending", [])

    def test_admin_approves_only_as_an_approver_it_knows(self, control_plane, api, holder):
        created = create(api, body_for(holder))
        with pytest.raises(ControlPlaneError) as refused:
            control_plane.approve(created["id"], approver="nobody-here")
        assert refused.value.status_code == 404
        assert refused.value.body["error"]["code"] == "approver_not_found"

    @pytest.mark.parametrize("reason", ["too risky", None])
    def test_a_listed_approver_denying_ends_the_request(
        self, control_plane, api, holder, reviewer_key, reason
    ):
        keys = [control_plane.create_approver(n)["public_key"] for n in ("alice", "bob")]
        created = create(api, body_for(holder, approver_keys=keys, threshold=2))
        decide(control_plane, reviewer_key("alice"), created["id"]).raise_for_status()

        denied = control_plane.deny(created["id"], reason, api_key=reviewer_key("bob"))

        assert denied["status"] == "denied" and denied["decided_at"]
        assert denied["denied_reason"] == reason and len(denied["responses"]) == 1
        assert api.get(f"/approvals/requests/{created['id']}").json() == denied
        for name, decision in (("bob", "approve"), ("alice", "deny")):
            refused = decide(control_plane, reviewer_key(name), created["id"], decision)
            assert_error(refused, 409, "not_pending")
        with pytest.raises(ControlPlaneError) as refused:
            control_plane.deny(created["id"])
        assert refused.value.status_code == 409 and refused.value.body["error"]["code"] == "not_pending"

    def test_expiry(self, control_plane, api, holder, reviewer_key):
        created = create(api, body_for(holder, ttl_seconds=1))
        assert created["status"] == "pending"
        time.sleep(1.2)
        expired = api.get(f"/approvals/requests/{created['id']}").json()
        assert expired["status"] == "expired" and expired["reason"]
        for decision in ("approve", "deny"):
            refused = decide(control_plane, reviewer_key("alice"), created["id"], decision)
            assert_error(refused, 409, "not_pending")
        by_status = {
            s: [
                r["id"]
                for r in api.get(
                    "/approvals/requests", params={"warrant_id": created["warrant_id"], "status": s}
                ).json()["requests"]
            ]
            for s in ("pending", "expired")
        }
        assert by_status == {"pending": [], "expired": [created["id"]]}

    def test_idempotency_key_per_tenant(self, control_plane, api, holder):
        key = f"idem-{uuid.uuid4().hex}"
        first = create(api, body_for(holder, idempotency_key=key))
        again = create(api, body_for(holder, idempotency_key=key), status=200)
        assert again["id"] == first["id"] and again["warrant_id"] == first["warrant_id"]
        other_tenant = control_plane.create_api_key(tenant=f"t-{uuid.uuid4().hex[:8]}")["api_key"]
        response = api.post(
            "/approvals/requests",
            json=body_for(holder, idempotency_key=key),
            headers={"Authorization": f"Bearer {other_tenant}"},
        )
        assert response.status_code == 201 and response.json()["id"] != first["id"]

    def test_list_filters_newest_first(self, control_plane, api, holder, reviewer_key):
        warrant = f"wrt_{uuid.uuid4().hex}"
        ids = [
            create(api, body_for(holder, warrant_id=warrant, tool=t, arguments={"n": i}))["id"]
            for i, t in enumerate(["a", "b", "a"])
        ]
        approved = decide(control_plane, reviewer_key("alice"), ids[0]).json()

        def listed(**params):
            response = api.get("/approvals/requests", params={"warrant_id": warrant, **params})
            assert response.status_code == 200, response.text
            return [r["id"] for r in response.json()["requests"]]

        assert listed() == ids[::-1]
        assert listed(tool="a") == [ids[2], ids[0]]
        assert listed(request_hash=approved["request_hash"].upper()) == [ids[0]]
        assert listed(status="approved") == [ids[0]]
        assert listed(status="pending", limit=1) == [ids[2]]
        stranger = control_plane.create_api_key(tenant=f"t-{uuid.uuid4().hex[:8]}")["api_key"]
        headers = {"Authorization": f"Bearer {stranger}"}
        assert api.get("/approvals/requests", params={"warrant_id": warrant}, headers=headers).json() == {
            "requests": []
        }
        assert_error(api.get(f"/approvals/requests/{ids[0]}", headers=headers), 404, "not_found")

    @pytest.mark.parametrize(
        "change",
        [
            {"request_hash": None},
            {"request_hash": base64.b64encode(b"\x01" * 32).decode()},
            {"holder_key": ""},
            {"args_canonical_cbor_b64": "not base64!"},
            {"request_id": "r1"},
            {"threshold": 3, "approver_keys": ["aa", "bb"]},
            {"threshold": True},
            {"ttl_seconds": -1},
            {"approver_keys": "aa"},
            {"warrant_id": ""},
        ],
        ids=lambda c: ",".join(c),
    )
    def test_malformed_body_is_refused(self, api, holder, change):
        body = body_for(holder)
        body.update(change)
        body = {k: v for k, v in body.items() if v is not None}
        assert_error(api.post("/approvals/requests", json=body), 400, "validation_error")

    def test_body_contradicting_attestation_is_refused(self, api, holder):
        body = body_for(holder)
        body["request_hash"] = "00" * 32
        assert_error(api.post("/approvals/requests", json=body), 400, "validation_error")

    @pytest.mark.parametrize("limit", ["0", "x", "501"])
    def test_bad_limit(self, api, limit):
        assert_error(api.get("/approvals/requests", params={"limit": limit}), 400, "validation_error")


class TestAuth:
    def test_health_needs_no_key(self, control_plane):
        assert httpx.get(control_plane.url + "/v1/health").json()["status"] == "ok"

    @pytest.mark.parametrize(
        "authorization, code",
        [
            (None, "invalid_api_key"),
            ("Bearer ok_" + "x" * 32, "invalid_api_key"),
            ("Basic abc", "invalid_api_key"),
            ("revoked", "api_key_revoked"),
        ],
    )
    def test_rejected_keys(self, control_plane, authorization, code):
        if authorization == "revoked":
            key = control_plane.create_api_key()["api_key"]
            control_plane.revoke_key(key)
            authorization = f"Bearer {key}"
        headers = {"Authorization": authorization} if authorization else {}
        for method, path in (("GET", "/v1/tenant"), ("POST", "/v1/approvals/requests")):
            assert_error(httpx.request(method, control_plane.url + path, headers=headers, json={}), 401, code)

    @pytest.mark.parametrize("kind", ["read-only", "reviewer"])
    def test_key_reads_but_cannot_act_for_an_agent(self, control_plane, holder, kind):
        if kind == "read-only":
            minted = control_plane.create_readonly_key()
        else:
            minted = control_plane.create_reviewer("alice")
        headers = {"Authorization": f"Bearer {minted['api_key']}"}
        url = control_plane.url + "/v1"
        assert httpx.get(url + "/tenant", headers=headers).json()["slug"] == "acme"
        for path in ("/approvals/requests", "/policies"):
            assert httpx.get(url + path, headers=headers).status_code == 200
        for path, body in (
            ("/approvals/requests", body_for(holder)),
            ("/receipts", {"receipts": []}),
            ("/schemas", {"tools": []}),
            ("/agents/claim", {}),
        ):
            assert_error(httpx.post(url + path, headers=headers, json=body), 403, "forbidden")

    def test_admin_api_needs_the_admin_token(self, control_plane):
        reviewer = control_plane.create_reviewer("alice")["api_key"]
        for headers in ({"X-Admin-Token": "wrong"}, {"Authorization": f"Bearer {reviewer}"}):
            response = httpx.post(
                control_plane.url + "/admin/api-keys",
                json={"tenant": "x", "role": "reviewer", "approver": "alice"},
                headers=headers,
            )
            assert_error(response, 401, "invalid_admin_token")

    def test_reviewer_key_is_bound_to_an_approver(self, control_plane):
        alice = control_plane.create_approver("alice")
        minted = control_plane.create_reviewer("alice", tenant="acme")
        assert (minted["role"], minted["approver"], minted["tenant"]["slug"]) == ("reviewer", alice, "acme")
        assert minted["api_key"].startswith("ok_") and minted["read_only"] is False

    @pytest.mark.parametrize(
        "body, status, code",
        [
            ({"role": "owner"}, 400, "validation_error"),
            ({"role": "reviewer"}, 400, "validation_error"),
            ({"approver": "alice"}, 400, "validation_error"),
            ({"role": "reviewer", "approver": "alice", "read_only": True}, 400, "validation_error"),
            ({"role": "reviewer", "approver": "nobody-here"}, 404, "approver_not_found"),
        ],
    )
    def test_admin_refuses_a_key_without_a_coherent_role(self, control_plane, body, status, code):
        control_plane.create_approver("alice")
        headers = {"X-Admin-Token": control_plane.admin_token}
        response = httpx.post(control_plane.url + "/admin/api-keys", json=body, headers=headers)
        assert_error(response, status, code)


class TestTenantData:
    def test_tenant_and_policies(self, control_plane, api):
        tenant = api.get("/tenant").json()
        assert tenant["slug"] == "acme" and tenant["id"].startswith("ten_") and tenant["name"]
        policies = api.get("/policies", params={"limit": 1}).json()["policies"]
        assert [(p["name"], p["threshold"], p["enabled"]) for p in policies] == [("default", 1, True)]

    def test_receipts_and_schemas_are_stored(self, control_plane):
        tenant = f"t-{uuid.uuid4().hex[:8]}"
        key = control_plane.create_api_key(tenant=tenant)["api_key"]
        with httpx.Client(
            base_url=control_plane.url + "/v1", headers={"Authorization": f"Bearer {key}"}
        ) as api:
            receipts = [{"tool": "transfer", "allowed": True}, {"tool": "read", "allowed": False}]
            assert api.post("/receipts", json={"receipts": receipts}).json() == {"accepted": 2}
            report = {"tools": [{"name": "transfer"}], "server": "bank"}
            assert api.post("/schemas", json=report).json() == {"accepted": 1}
            assert_error(api.post("/receipts", json={"receipts": "x"}), 400, "validation_error")
            assert_error(
                api.post("/schemas", content="{", headers={"Content-Type": "application/json"}),
                400,
                "invalid_json",
            )
        assert [r["receipt"] for r in control_plane.receipts(tenant=tenant)] == receipts
        assert [s["report"] for s in control_plane.schemas(tenant=tenant)] == [report]


def decode_connect_token(token):
    assert token.startswith("orvex_qc_") and "=" not in token
    encoded = token[len("orvex_qc_"):]
    return json.loads(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)))


class TestQuickConnect:
    @pytest.mark.parametrize("agent", [False, True])
    def test_token_decodes_to_working_settings(self, control_plane, agent):
        minted = control_plane.mint_connect_token(agent=agent)
        payload = decode_connect_token(minted["token"])
        expected_keys = {"v", "e", "k", "a", "t"} if agent else {"v", "e", "k"}
        assert set(payload) == expected_keys
        assert (payload["v"], payload["e"], payload["k"]) == (1, control_plane.url, minted["api_key"])
        assert payload["k"].startswith("ok_") and len(payload["k"]) == 35
        if agent:
            assert (
                payload["t"].startswith("rt_")
                and len(payload["t"]) == 35
                and payload["a"] == minted["agent_id"]
            )
        tenant = httpx.get(payload["e"] + "/v1/tenant", headers={"Authorization": f"Bearer {payload['k']}"})
        assert tenant.status_code == 200

    def test_claim_statuses(self, control_plane):
        payload = decode_connect_token(control_plane.mint_connect_token(agent=True)["token"])
        public_key = SigningKey.generate().public_key.hex()

        def claim(**change):
            body = {
                "agent_id": payload["a"],
                "public_key": public_key,
                "registration_token": payload["t"],
                **change,
            }
            return httpx.post(
                payload["e"] + "/v1/agents/claim",
                json=body,
                headers={"Authorization": f"Bearer {payload['k']}"},
            )

        assert_error(claim(registration_token="rt_" + "x" * 32), 403, "invalid_registration_token")
        assert_error(claim(agent_id="agt_missing"), 404, "agent_not_found")
        assert_error(claim(public_key="abcd"), 400, "invalid_public_key")
        claimed = claim()
        assert claimed.status_code == 200, claimed.text
        result = claimed.json()
        assert set(result) == {"id", "agent_id", "name", "status", "key_id", "registered_at"}
        assert (result["agent_id"], result["status"]) == (payload["a"], "active") and result["key_id"]
        assert_error(claim(), 409, "agent_not_pending")
        [agent] = [a for a in control_plane.agents() if a["id"] == payload["a"]]
        assert (agent["status"], agent["public_key"]) == ("active", public_key)


def test_fault_injection(control_plane, api, holder):
    try:
        control_plane.inject_fault("/v1/approvals", status=500, count=2)
        for _ in range(2):
            assert_error(api.get("/approvals/requests"), 500, "injected_fault")
        assert api.get("/health").status_code == 200
        assert api.get("/approvals/requests").status_code == 200

        control_plane.inject_fault("/v1/approvals", status=None, delay=0.5, method="POST")
        started = time.monotonic()
        assert api.get("/approvals/requests").status_code == 200
        assert time.monotonic() - started < 0.4
        create(api, body_for(holder))
        assert time.monotonic() - started >= 0.5

        control_plane.inject_fault("/v1/tenant", status=None, delay=1.0)
        with pytest.raises(httpx.ReadTimeout):
            api.get("/tenant", timeout=0.2)
        control_plane.inject_fault("/v1/tenant", status=429, code="rate_limited")
        limited = api.get("/tenant")
        assert_error(limited, 429, "rate_limited")
        assert limited.headers["Retry-After"] == "1"
    finally:
        control_plane.clear_faults()


def test_restart_keeps_everything(control_plane, api_key, holder):
    with httpx.Client(
        base_url=control_plane.url + "/v1", headers={"Authorization": f"Bearer {api_key}"}
    ) as api:
        carol_reviewer = control_plane.create_reviewer("carol")
        carol = carol_reviewer["approver"]["public_key"]
        dave_reviewer = control_plane.create_reviewer("dave")["api_key"]
        pending = create(
            api, body_for(holder, approver_keys=[carol], idempotency_key=f"k-{uuid.uuid4().hex}")
        )
        decided = control_plane.deny(create(api, body_for(holder))["id"], "no", api_key=dave_reviewer)
        revoked = control_plane.create_api_key()["api_key"]
        control_plane.revoke_key(revoked)
        agent = decode_connect_token(control_plane.mint_connect_token(agent=True)["token"])
        url = control_plane.url

        control_plane.restart()
        assert control_plane.url == url

        assert api.get(f"/approvals/requests/{pending['id']}").json() == pending
        assert api.get(f"/approvals/requests/{decided['id']}").json() == decided
        assert (
            create(api, body_for(holder, idempotency_key=pending["idempotency_key"]), status=200)["id"]
            == pending["id"]
        )
        assert_error(
            httpx.get(url + "/v1/tenant", headers={"Authorization": f"Bearer {revoked}"}),
            401,
            "api_key_revoked",
        )
        # Roles came back with the keys: the agent still cannot decide, each reviewer only as itself.
        assert_error(api.post(f"/approvals/requests/{pending['id']}/approve"), 403, "forbidden")
        assert_error(
            decide(control_plane, dave_reviewer, pending["id"], approver="carol"), 403, "approver_mismatch"
        )
        assert_error(decide(control_plane, dave_reviewer, pending["id"]), 403, "approver_not_allowed")
        approved = decide(control_plane, carol_reviewer["api_key"], pending["id"]).json()
        assert (
            verified_approval(approved["responses"][0], pending["request_hash"]).approver_key.hex() == carol
        )
        claim = {
            "agent_id": agent["a"],
            "public_key": holder.public_key.hex(),
            "registration_token": agent["t"],
        }
        assert (
            httpx.post(
                url + "/v1/agents/claim", json=claim, headers={"Authorization": f"Bearer {agent['k']}"}
            ).status_code
            == 200
        )


def test_start_failure_is_reported_with_stderr(tmp_path):
    with socket.socket() as busy:
        busy.bind(("127.0.0.1", 0))
        busy.listen()
        cp = LocalControlPlane(tmp_path / "cp.sqlite3", port=busy.getsockname()[1], startup_timeout=10)
        with pytest.raises(RuntimeError, match="(?s)did not start.*Address already in use"):
            cp.start()
    assert not cp.running


@pytest.mark.parametrize(
    "method, path, body",
    [("GET", "/health", None), ("GET", "/tenant", None), ("POST", "/receipts", {"receipts": [{"n": 1}]})],
)
def test_reused_connection_answers_without_a_delayed_ack_stall(control_plane, api_key, method, path, body):
    # With Nagle on the server's connections, the body write of every answer on a kept-alive
    # connection waits for the client's delayed ACK (~40 ms). The median of many calls keeps
    # this robust on a busy machine while still far below the stall.
    with httpx.Client(
        base_url=control_plane.url + "/v1", headers={"Authorization": f"Bearer {api_key}"}
    ) as client:
        assert client.request(method, path, json=body).is_success  # opens the connection
        durations = []
        for _ in range(25):
            started = time.perf_counter()
            response = client.request(method, path, json=body)
            durations.append(time.perf_counter() - started)
            assert response.is_success, response.text
    assert statistics.median(durations) < 0.020, sorted(durations)


# -- what agents send, within limits ------------------------------------------------------------




class TestBoundedCbor:
    @pytest.mark.parametrize(
        "value",
        [
            {"amount": 250, "to": "acct-42", "memo": "ünïcode ✓", "note": ""},
            {"n": [0, 23, 24, 255, 256, 65535, 2**32, 2**64 - 1, -1, -(2**64)], "big": [2**100, -(2**90)]},
            {"f": [1.5, -0.0, 1e300, 3.4028234663852886e38], "flags": [True, False, None]},
            {"blob": b"\x00\xff" * 10, "nested": {"deep": [[{"k": [1]}]]}, "empty": [{}, [], b""]},
            [1, "two", {"three": 3}],
        ],
    )
    def test_ordinary_values_decode_as_a_general_decoder_reads_them(self, value):
        encoded = cbor2.dumps(value, canonical=True)
        assert decode_cbor(encoded) == cbor2.loads(encoded)

    @pytest.mark.parametrize(
        "encoded, expected",
        [
            (bytes.fromhex("9f0102ff"), [1, 2]),  # indefinite-length array
            (bytes.fromhex("bf61610161629f02ffff"), {"a": 1, "b": [2]}),  # indefinite-length map
            (bytes.fromhex("7f61616162ff"), "ab"),  # text in chunks
            (bytes.fromhex("f93e00"), 1.5),  # half precision
            (bytes.fromhex("f7"), Simple(23)),  # undefined
            (bytes.fromhex("c11a514b67b0"), Tagged(1, 1363896240)),  # a tag without meaning here
            (bytes.fromhex("a1016161"), {"1": "a"}),  # a non-text key, shown as its text
        ],
    )
    def test_other_well_formed_items(self, encoded, expected):
        assert decode_cbor(encoded) == expected

    def test_shared_values_count_once_per_use(self):
        encoded = sharing_bomb(5)  # 2^6 - 1 arrays once expanded, plus the map and its key
        assert decode_cbor(encoded, CborLimits(nodes=65)) == cbor2.loads(encoded)
        with pytest.raises(LimitExceeded) as info:
            decode_cbor(encoded, CborLimits(nodes=64))
        assert info.value.what == "nodes"
        # A shared text counts its bytes at every use too.
        shared_text = cbor2.dumps([cbor2.CBORTag(28, "x" * 100)] + [cbor2.CBORTag(29, 0)] * 9)
        assert decode_cbor(shared_text, CborLimits(bytes=1000)) == ["x" * 100] * 10
        with pytest.raises(LimitExceeded) as info:
            decode_cbor(shared_text, CborLimits(bytes=999))
        assert info.value.what == "bytes"

    @pytest.mark.parametrize("k", [18, 24, 200])
    def test_the_sharing_bomb_is_refused_not_expanded(self, k):
        with pytest.raises(LimitExceeded):
            decode_cbor(sharing_bomb(k))

    @pytest.mark.parametrize(
        "encoded, what",
        [
            (cbor2.dumps(cbor2.CBORTag(28, [cbor2.CBORTag(29, 0)])), "nodes"),  # contains itself
            (b"\x81" * 64 + b"\x00", None),  # 64 levels: the deepest allowed
            (b"\x81" * 65 + b"\x00", "depth"),
            (b"\xc6" * 65 + b"\x00", "depth"),  # tags nest too
            (b"\x40" * (1024 * 1024 + 1), "bytes"),
        ],
    )
    def test_bounds(self, encoded, what):
        if what is None:
            decode_cbor(encoded)
        else:
            with pytest.raises(LimitExceeded) as info:
                decode_cbor(encoded)
            assert info.value.what == what

    @pytest.mark.parametrize(
        "hex_text, message",
        [
            ("", "truncated"),
            ("5a7fffffff00", "truncated"),  # a length far past the end is never allocated
            ("9b7fffffffffffffff00", "announces"),
            ("0000", "follow"),
            ("62c328", "UTF-8"),
            ("a2616101616102", "twice"),  # one key, two values
            ("1c", "reserved"),
            ("ff", "break"),
            ("d81d05", "names no shared value"),
            ("7f4161ff", "another kind"),
            ("a1616101ff", "follow"),
            ("bf6161ff", "between a key and its value"),
        ],
    )
    def test_malformed_input_is_a_typed_error(self, hex_text, message):
        with pytest.raises(MalformedCbor, match=message):
            decode_cbor(bytes.fromhex(hex_text))

    def test_json_bounds(self):
        assert loads_json(b"[" * 64 + b"]" * 64) is not None
        for raw in (b"[" * 65 + b"]" * 65, b"[" * 100_000 + b"]" * 100_000, b"[" + b"0," * 200_000 + b"0]"):
            with pytest.raises(LimitExceeded):
                loads_json(raw)


def raw_exchange(url, head, body_chunks=()):
    """Sends a request as raw bytes on a fresh connection and reads the answer until the server
    closes it (an answer to a refused body closes the connection); (status, head, JSON body)."""
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    with socket.create_connection((host, int(port)), timeout=10) as sock:
        sock.sendall(head.encode("latin-1"))
        for chunk in body_chunks:
            sock.sendall(chunk)
        answer = b""
        while True:
            data = sock.recv(65536)
            if not data:
                break
            answer += data
    head_text, _, body = answer.partition(b"\r\n\r\n")
    return int(head_text.split()[1]), head_text.decode("latin-1"), json.loads(body)


class TestRequestBodyLimit:
    LIMIT = 4 * 1024 * 1024

    def test_a_declared_length_over_the_limit_is_refused_unread(self, control_plane, api_key):
        head = (
            "POST /v1/receipts HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Authorization: Bearer {api_key}\r\nContent-Length: {100 * 1024 * 1024}\r\n\r\n"
        )
        status, headers, body = raw_exchange(control_plane.url, head)
        assert status == 413 and body["error"]["code"] == "request_too_large"
        assert body["error"]["message"] and body["error"]["remediation"]

    @pytest.mark.parametrize("path", ["/v1/receipts", "/v1/approvals/requests", "/admin/approvers"])
    def test_a_chunked_body_stops_being_read_past_the_limit(self, control_plane, api_key, path):
        head = (
            f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Authorization: Bearer {api_key}\r\nX-Admin-Token: {control_plane.admin_token}\r\n"
            "Transfer-Encoding: chunked\r\n\r\n"
        )
        piece = 64 * 1024
        chunks = [b"%x\r\n" % piece + b"[" + b" " * (piece - 1) + b"\r\n"] * (self.LIMIT // piece)
        chunks.append(b"1\r\n \r\n")  # one byte past the limit
        status, _, body = raw_exchange(control_plane.url, head, chunks)
        assert status == 413 and body["error"]["code"] == "request_too_large"
        assert httpx.get(control_plane.url + "/v1/health").status_code == 200

    def test_a_body_within_the_limit_is_read(self, control_plane, api):
        receipts = [{"note": "x" * 1000}] * ((self.LIMIT - 1024) // 1013)
        response = api.post("/receipts", json={"receipts": receipts})
        assert response.status_code == 200 and response.json() == {"accepted": len(receipts)}

    @pytest.mark.parametrize(
        "raw", [b"[" * 65 + b"]" * 65, b'{"receipts": ' + b"[" * 500_000 + b"]" * 500_000 + b"}"]
    )
    def test_json_nested_too_deep_is_a_client_error(self, api, raw):
        response = api.post("/receipts", content=raw, headers={"Content-Type": "application/json"})
        assert_error(response, 400, "too_complex")


def test_secret_looking_arguments_are_kept_only_in_the_hashed_arguments(control_plane, api, holder):
    arguments = {"user": "bob", "password": "hunter2-secret", "nested": {"api_key": "k-123456"}}
    body = body_for(holder, arguments=arguments, metadata=arguments)
    created = create(api, body)
    masked = {"user": "bob", "password": "<redacted>", "nested": {"api_key": "<redacted>"}}
    assert created["metadata"] == masked
    # The arguments travel verbatim: the hash and the holder's attestation still name this call.
    assert created["args_canonical_cbor_b64"] == body["args_canonical_cbor_b64"]
    assert cbor2.loads(base64.b64decode(created["args_canonical_cbor_b64"])) == arguments
    with closing(sqlite3.connect(control_plane.db_path)) as db:
        stored = db.execute("SELECT * FROM requests WHERE id = ?", (created["id"],)).fetchone()
    texts = [v for v in stored if isinstance(v, str)]
    assert not [t for t in texts if "hunter2" in t or "k-123456" in t]


@pytest.fixture(scope="module")
def documents():
    """A loopback server of schema documents: /tools, /redirect (to /tools) and /huge."""
    tools = json.dumps({"tools": [{"name": "lookup", "inputSchema": {"type": "object"}}]}).encode()

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            if self.path == "/redirect":
                self.send_response(302)
                self.send_header("Location", "/tools")
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            body = tools if self.path == "/tools" else b'{"tools": ["' + b"x" * (5 << 20) + b'"]}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            if self.path == "/tools":
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            try:
                self.wfile.write(body)
            except OSError:  # the control plane stopped reading: what it should do
                pass

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{server.server_address[1]}"
    server.shutdown()
    server.server_close()


class TestSchemaSources:
    @staticmethod
    def ingest(url, key, source):
        return httpx.post(
            url + "/v1/schemas",
            json={"type": "toolport", "url": source, "dry_run": True},
            headers={"Authorization": f"Bearer {key}"},
            timeout=30,
        )

    @pytest.mark.parametrize(
        "source",
        [
            "http://schemas.invalid/tools.json",
            "http://0.0.0.0:9/tools",
            "http://2130706433/tools",
            "http://127.0.0.1.example/tools",
            "file:///etc/passwd",
        ],
    )
    def test_by_default_only_loopback_is_fetched(self, control_plane, api_key, source):
        response = self.ingest(control_plane.url, api_key, source)
        assert_error(response, 403, "schema_source_forbidden")
        assert "loopback" in response.json()["error"]["message"]

    def test_a_loopback_document_within_bounds(self, control_plane, api_key, documents):
        response = self.ingest(control_plane.url, api_key, documents + "/tools")
        assert response.status_code == 200, response.text
        assert [p["name"] for p in response.json()["previews"]] == ["lookup"]
        assert_error(self.ingest(control_plane.url, api_key, documents + "/redirect"), 502,
                     "schema_source_unreachable")
        assert_error(self.ingest(control_plane.url, api_key, documents + "/huge"), 502,
                     "schema_source_too_large")

    def test_an_operator_list_replaces_the_default(self, tmp_path, documents):
        with LocalControlPlane(tmp_path / "cp.sqlite3", schema_sources=[documents]) as cp:
            key = cp.create_api_key()["api_key"]
            assert self.ingest(cp.url, key, documents + "/tools").status_code == 200
            # Another loopback origin (this server itself) is not on the list.
            assert_error(self.ingest(cp.url, key, cp.url + "/v1/health"), 403, "schema_source_forbidden")

    @pytest.mark.parametrize(
        "sources, url, allowed",
        [
            (["none"], "http://127.0.0.1:8000/x", False),
            (["loopback"], "http://[::1]:8000/x", True),
            (["loopback"], "http://[::ffff:127.0.0.1]/x", True),
            (["loopback"], "http://localhost/x", True),
            (["https://tools.example:8443"], "https://TOOLS.example:8443/openapi.json", True),
            (["https://tools.example:8443"], "http://tools.example:8443/x", False),
            (["https://tools.example"], "https://tools.example:443/x", True),
            (["https://tools.example"], "https://tools.example.evil/x", False),
        ],
    )
    def test_source_policy(self, sources, url, allowed):
        policy = SourcePolicy(sources)
        if allowed:
            policy.check(url)
        else:
            with pytest.raises(ApiError) as info:
                policy.check(url)
            assert info.value.code == "schema_source_forbidden"

    @pytest.mark.parametrize("sources", [["none", "loopback"], ["https://x.example/path"], ["ftp://x.example"]])
    def test_a_bad_source_setting_is_refused(self, sources):
        with pytest.raises(ValueError):
            SourcePolicy(sources)


def test_a_file_from_before_the_argument_text_was_stored(tmp_path, holder):
    from local_control_plane import store as store_module

    old_schema = store_module._SCHEMA.replace("    args_text TEXT,\n", "").replace(
        "    metadata_is_args INTEGER NOT NULL DEFAULT 0,\n", ""
    )
    path = str(tmp_path / "old.sqlite3")
    with closing(sqlite3.connect(path)) as db:
        db.executescript(old_schema)
    store = store_module.Store(path)
    try:
        tenant = store.create_api_key("acme")["tenant"]["id"]
        bodies = [body_for(holder, arguments={"password": "hunter2", "n": 1}), body_for(holder)]
        bodies[1]["args_canonical_cbor_b64"] = base64.b64encode(sharing_bomb(24)).decode()
        ids = []
        for body in bodies:
            clean = {key: body.get(key) for key in body}
            clean.setdefault("metadata", None)
            ids.append(store.create_request(tenant, clean)[0]["id"])
        kept = store.argument_views(ids)
        with store._lock:
            store._conn.execute("UPDATE requests SET args_text = NULL")  # rows written before the column
        assert store.argument_views(ids) == kept
        assert '"password": "<redacted>"' in kept[ids[0]].text
        assert kept[ids[1]].text.startswith("arguments too large to display")
    finally:
        store.close()


def test_a_bad_schema_source_stops_the_start(tmp_path):
    cp = LocalControlPlane(tmp_path / "cp.sqlite3", schema_sources=["ftp://x.example"], startup_timeout=10)
    with pytest.raises(RuntimeError, match="(?s)did not start.*schema source must be"):
        cp.start()
    assert not cp.running
