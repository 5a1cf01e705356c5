"""Records of orvex_cloud.models against the same dataclasses written in plain Python
(bench/baseline/models_py.py), measured in the same run: `from_dict` readers, properties, redacted
views, the report's error check and the masked representation."""

import dataclasses

from _timing import compare
from baseline import models_py

from orvex_cloud import models

API_KEY = "ok_" + "Zq3v9XbT2mNc7Lp4" * 2
REGISTRATION = "rt_" + "a8F2kQ9sLm3Vx7Pw"

TOKEN_DATA = {"v": 1, "e": "https://api.orvex.example", "k": API_KEY, "a": "agt_3k9q", "t": REGISTRATION}
CLAIM_DATA = {
    "id": "agt_3k9q",
    "agent_id": "agt_3k9q",
    "name": "billing-agent",
    "status": "active",
    "key_id": "key_81b2",
    "registered_at": "2026-12-11T05:35:29Z",
    "registration_token": REGISTRATION,
    "tenant": {"id": "acme", "plan": "team", "owners": ["ops@acme.example"]},
}
RESPONSE_DATA = [
    {
        "approver_key": "a1" * 32,
        "signed_approval": "c2lnbmVk" * 8,
        "external_id": "slack:U1",
        "received_at": "2026-12-11T05:40:00Z",
    },
    {"approver_key": bytes.fromhex("b2" * 32), "signed_approval": bytes(48), "external_id": None},
]
REQUEST_DATA = {
    "id": "req_01HZX3",
    "status": "approved",
    "warrant_id": "wrt_7f3a",
    "tool": "transfer_funds",
    "policy_id": "pol_finance",
    "threshold": 2,
    "denied_reason": None,
    "expires_at": "2026-12-11T06:35:29Z",
    "responses": RESPONSE_DATA + ["not an object"],
}
POLICY_DATA = {
    "id": "pol_finance",
    "name": "finance",
    "tool_pattern": "transfer_*",
    "threshold": 2,
    "approver_keys": ["a1" * 32, bytes.fromhex("b2" * 32)],
    "ttl_seconds": 600,
    "enabled": True,
}


def records_of(module):
    """The same set of records built through `module`'s classes."""
    config = module.ConnectConfig("https://api.orvex.example", API_KEY, "agt_3k9q", REGISTRATION)
    checks = [
        module.BootstrapCheck("config", "ok", "Quick Connect token decoded."),
        module.BootstrapCheck(
            "cloud_reachable",
            "ok",
            "Orvex Cloud health check returned ok.",
            raw={"status": "ok", "version": "1.2.3"},
        ),
        module.BootstrapCheck(
            "tenant_access",
            "warning",
            f"403 for Bearer {API_KEY}.sig",
            f"export ORVEX_API_KEY={API_KEY}",
            raw={"error": {"code": "forbidden"}, "token": "t"},
        ),
        module.BootstrapCheck("approval_policy_access", "ok", "Credential can list approval policies."),
    ]
    claimed = module.ClaimAgentResult.from_dict(CLAIM_DATA)
    checks.append(module.BootstrapCheck("agent_claim", "ok", "Claimed agent agt_3k9q.", raw=claimed.raw))
    report = module.BootstrapReport(True, config, checks, claimed)
    return config, checks, claimed, report


def same(native, baseline):
    """Equal records of the two modules: same class name and the same field values, nested records too."""
    assert type(native).__name__ == type(baseline).__name__
    assert dataclasses.astuple(native) == dataclasses.astuple(baseline), (native, baseline)


def main():
    config, checks, claimed, report = records_of(models)
    py_config, py_checks, py_claimed, py_report = records_of(models_py)

    # Same answers from both before timing them.
    readers = [
        ("ConnectTokenPayload", TOKEN_DATA),
        ("ClaimAgentResult", CLAIM_DATA),
        ("ApprovalRequestRecord", REQUEST_DATA),
        ("ApprovalPolicyRecord", POLICY_DATA),
        *(("ApprovalResponseRecord", data) for data in RESPONSE_DATA),
    ]
    for cls, data in readers:
        same(getattr(models, cls).from_dict(data), getattr(models_py, cls).from_dict(data))
    same(report, py_report)
    assert config.is_agent_mode is py_config.is_agent_mode is True
    assert [(c.ok, c.warning) for c in checks] == [(c.ok, c.warning) for c in py_checks]
    assert config.redacted_dict() == py_config.redacted_dict()
    assert checks[2].redacted_dict() == py_checks[2].redacted_dict()
    assert claimed.redacted_dict() == py_claimed.redacted_dict()
    assert report.redacted_dict() == py_report.redacted_dict()
    assert report.raise_for_error() is report and py_report.raise_for_error() is py_report
    assert repr(config) == repr(py_config)
    payload, py_payload = (
        models.ConnectTokenPayload.from_dict(TOKEN_DATA),
        models_py.ConnectTokenPayload.from_dict(TOKEN_DATA),
    )
    assert repr(payload) == repr(py_payload)

    compare(
        "ConnectTokenPayload.from_dict",
        lambda: models.ConnectTokenPayload.from_dict(TOKEN_DATA),
        lambda: models_py.ConnectTokenPayload.from_dict(TOKEN_DATA),
        number=20000,
    )
    compare(
        "ConnectConfig.is_agent_mode",
        lambda: config.is_agent_mode,
        lambda: py_config.is_agent_mode,
        number=50000,
    )
    compare("ConnectConfig.redacted_dict", config.redacted_dict, py_config.redacted_dict, number=20000)
    compare(
        "BootstrapCheck.ok + .warning",
        lambda: checks[2].ok or checks[2].warning,
        lambda: py_checks[2].ok or py_checks[2].warning,
        number=50000,
    )
    compare(
        "BootstrapCheck.redacted_dict (credential text)",
        checks[2].redacted_dict,
        py_checks[2].redacted_dict,
        number=10000,
    )
    compare(
        "ClaimAgentResult.from_dict",
        lambda: models.ClaimAgentResult.from_dict(CLAIM_DATA),
        lambda: models_py.ClaimAgentResult.from_dict(CLAIM_DATA),
        number=20000,
    )
    compare("ClaimAgentResult.redacted_dict", claimed.redacted_dict, py_claimed.redacted_dict, number=10000)
    compare(
        "BootstrapReport.raise_for_error (5 checks)",
        report.raise_for_error,
        py_report.raise_for_error,
        number=20000,
    )
    compare(
        "BootstrapReport.redacted_dict (5 checks)", report.redacted_dict, py_report.redacted_dict, number=5000
    )
    compare(
        "ApprovalResponseRecord.from_dict",
        lambda: models.ApprovalResponseRecord.from_dict(RESPONSE_DATA[0]),
        lambda: models_py.ApprovalResponseRecord.from_dict(RESPONSE_DATA[0]),
        number=20000,
    )
    compare(
        "ApprovalRequestRecord.from_dict (2 responses)",
        lambda: models.ApprovalRequestRecord.from_dict(REQUEST_DATA),
        lambda: models_py.ApprovalRequestRecord.from_dict(REQUEST_DATA),
        number=10000,
    )
    compare(
        "ApprovalPolicyRecord.from_dict",
        lambda: models.ApprovalPolicyRecord.from_dict(POLICY_DATA),
        lambda: models_py.ApprovalPolicyRecord.from_dict(POLICY_DATA),
        number=20000,
    )
    compare("repr(ConnectConfig) (masked)", lambda: repr(config), lambda: repr(py_config), number=20000)


if __name__ == "__main__":
    main()
