"""Tests of the workflow-engine approval handler of orvex_cloud.approval: short polls inside an
activity, heartbeats, resuming from heartbeat details, and the ApplicationError kinds the engine
retries or gives up on. Run in the SDK's activity test environment against a scripted Cloud API
and a fake clock."""

import base64
import dataclasses
import hashlib
import logging
import time

import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SignedApproval, SigningKey, py_build_approval_context_attestation

from orvex_cloud import approval
from orvex_cloud import client as client_module
from orvex_cloud.exceptions import NotFoundError, OrvexCloudError, ServerError, TransportError

API_KEY = "ok_" + "T" * 32
BASE_URL = "http://127.0.0.1:9"
PENDING = {"status": "pending"}


def expected_key(tool, workflow_id="", run_id="", activity_id=""):
    digest = hashlib.sha256(f"{tool}|{workflow_id}|{run_id}|{activity_id}".encode()).hexdigest()
    return "appr_" + digest


# ---- helpers without the SDK ------------------------------------------------------------------


class Tool:
    def __init__(self, tool):
        self.tool = tool


def test_idempotency_key_is_stable_per_activity_and_tool():
    ids = {"workflow_id": "wf-1", "workflow_run_id": "run-1", "activity_id": "7"}
    key = approval._build_temporal_approval_idempotency_key(Tool("search"), **ids)
    assert key == expected_key("search", "wf-1", "run-1", "7")
    assert len(key) == 69 and key.startswith("appr_")
    assert approval._build_temporal_approval_idempotency_key(Tool("search"), **ids) == key
    assert approval._build_temporal_approval_idempotency_key(Tool("delete"), **ids) != key
    # No tool attribute: the empty text; no ids: empty fields.
    assert approval._build_temporal_approval_idempotency_key(object()) == expected_key("")
    with pytest.raises(TypeError):
        approval._build_temporal_approval_idempotency_key(Tool("search"), workflow_id=7)


class Details:
    approval_request_id = "req-attr"


class Listed(list):
    pass


@pytest.mark.parametrize(
    ("details", "expected"),
    [
        ([{"approval_request_id": "req-1", "approval_status": "pending"}], "req-1"),
        (({"approval_request_id": "req-2"},), "req-2"),
        (Listed([{"approval_request_id": "req-3"}]), "req-3"),
        ({"approval_request_id": "req-4"}, "req-4"),
        (Details(), "req-attr"),
        ([Details()], "req-attr"),
        (None, None),
        ([], None),
        ({}, None),
        ([{"approval_request_id": ""}], None),
        ([{"approval_request_id": 42}], None),
        (["req-5"], None),
    ],
)
def test_heartbeat_request_id(details, expected):
    assert approval._extract_temporal_heartbeat_request_id(details) == expected


# ---- the handler in an activity ----------------------------------------------------------------


class Clock:
    def __init__(self):
        self.sleeps = []

    def sleep(self, seconds):
        self.sleeps.append(seconds)


class Cloud:
    """Scripted Cloud API: `create_result` answers create_request, `polls` the successive
    get_request calls (the last repeats); an exception in either is raised."""

    def __init__(self):
        self.created, self.polled, self.clients = [], [], []
        self.create_result = {"id": "req-1", "status": "pending"}
        self.polls = [PENDING]

    def create(self, body):
        self.created.append(body)
        if isinstance(self.create_result, BaseException):
            raise self.create_result
        return self.create_result

    def poll(self, request_id):
        self.polled.append(request_id)
        answer = self.polls[min(len(self.polled), len(self.polls)) - 1]
        if isinstance(answer, BaseException):
            raise answer
        return answer


class FakeClient:
    def __init__(self, cloud, *args, **kwargs):
        self.cloud, self.args, self.kwargs = cloud, args, kwargs
        self.entered = self.exited = 0
        cloud.clients.append(self)

    def __enter__(self):
        self.entered += 1
        return self

    def __exit__(self, *exc_info):
        self.exited += 1

    def create_request(self, **body):
        return self.cloud.create(body)

    def get_request(self, request_id):
        return self.cloud.poll(request_id)


@pytest.fixture
def temporal():
    pytest.importorskip("temporalio")
    from temporalio.exceptions import ApplicationError
    from temporalio.testing import ActivityEnvironment

    return ApplicationError, ActivityEnvironment


@pytest.fixture
def clock(monkeypatch):
    clock = Clock()
    monkeypatch.setattr(approval, "time", clock)
    return clock


@pytest.fixture
def cloud(monkeypatch, clock):
    cloud = Cloud()
    monkeypatch.setattr(approval, "OrvexCloudClient", lambda *a, **kw: FakeClient(cloud, *a, **kw))
    return cloud


@pytest.fixture
def holder():
    return SigningKey.from_bytes(bytes(range(32)))


@pytest.fixture
def request_(holder):
    return ApprovalRequest.for_call(holder, warrant_id="w-1", tool="search", arguments={"q": "cats"})


def signed(request, encoding="base64"):
    approver = SigningKey.from_bytes(bytes(range(1, 33)))
    raw = SignedApproval.create(approver, request.request_hash, approved_at=1700000000).to_bytes()
    return base64.b64encode(raw).decode() if encoding == "base64" else raw.hex()


def approved(*texts):
    return {"status": "approved", "responses": [{"signed_approval": t} for t in texts]}


class Activity:
    """One activity attempt in the SDK's test environment, its heartbeats recorded."""

    def __init__(self, environment_cls, heartbeat_details=()):
        self.env = environment_cls()
        self.env.info = dataclasses.replace(
            environment_cls.default_info(),
            activity_id="act-3",
            workflow_id="wf-9",
            workflow_run_id="run-9",
            heartbeat_details=list(heartbeat_details),
        )
        self.beats = []
        self.env.on_heartbeat = lambda *details: self.beats.append(details)

    @property
    def statuses(self):
        return [d[0]["approval_status"] for d in self.beats]

    def run(self, handler, request):
        return self.env.run(handler, request)


def make_handler(holder, **options):
    return approval.temporal_cloud_approval(API_KEY, holder, base_url=BASE_URL, **options)


def test_pending_request_polls_three_times_then_asks_for_a_retry(
    temporal, cloud, clock, holder, request_, caplog, monkeypatch
):
    application_error, environment = temporal
    attempt = Activity(environment)
    monkeypatch.setenv("ORVEX_DASHBOARD_URL", "https://dash.example/")

    with (
        caplog.at_level(logging.INFO, logger="orvex_cloud.approval"),
        pytest.raises(application_error) as raised,
    ):
        attempt.run(make_handler(holder), request_)

    error = raised.value
    assert (error.type, error.non_retryable) == ("ApprovalPendingRetry", False)
    # Waiting for a person is benign: the worker logs it at DEBUG, not as a failure.
    from temporalio.exceptions import ApplicationErrorCategory

    assert error.category == ApplicationErrorCategory.BENIGN
    # The worker's log names the reviewer page once, when the request is created.
    assert [r.getMessage() for r in caplog.records if "reviewer decides" in r.getMessage()] == [
        "approval request req-1 for search: a reviewer decides at https://dash.example/approvals?request=req-1"
    ]
    assert error.message == "approval pending for req-1; will retry via Temporal"
    assert error.__cause__ is None
    # The creation response and three polls, each recorded, each poll after a two-second pause.
    assert clock.sleeps == [2.0, 2.0, 2.0]
    assert cloud.polled == ["req-1"] * 3
    assert attempt.beats == [({"approval_request_id": "req-1", "approval_status": "pending"},)] * 4
    # One client per attempt, used as a context manager with the 10-second timeout.
    (client,) = cloud.clients
    assert client.args == (API_KEY,)
    assert client.kwargs == {"base_url": BASE_URL, "timeout": 10.0}
    assert (client.entered, client.exited) == (1, 1)
    # The creation carries the activity's idempotency key and the warrant's approval rules.
    (body,) = cloud.created
    assert body["idempotency_key"] == expected_key("search", "wf-9", "run-9", "act-3")
    assert body["request_hash"] == request_.request_hash


def test_short_polls_share_one_budget_of_network_time(temporal, cloud, clock, holder, request_, monkeypatch):
    # Each poll's HTTP exchange is bounded by what is left of one budget for all the attempt's
    # short polls: two client timeouts (20 s), more than one poll's own limit, so a single hung
    # poll still fails as a transport error. Time spent polling uses it up; the pauses do not.
    application_error, environment = temporal
    granted = []

    def poll_within(seconds, get_request, request_id):
        granted.append(seconds)
        time.sleep(0.1)  # the network's time
        return get_request(request_id)

    monkeypatch.setattr(client_module, "poll_within", poll_within)
    monkeypatch.setattr(clock, "sleep", lambda seconds: time.sleep(0.2))

    with pytest.raises(application_error, match="approval pending for req-1"):
        Activity(environment).run(make_handler(holder), request_)

    assert len(granted) == 3
    assert 19.9 < granted[0] <= 20.0
    for before, after in zip(granted, granted[1:]):
        assert 0.1 <= before - after < 0.25  # 0.3 or more if the pause counted


def test_retried_attempt_resumes_the_request_from_its_heartbeat(
    temporal, cloud, clock, holder, request_, caplog
):
    application_error, environment = temporal
    cloud.polls = [PENDING, approved(signed(request_))]
    attempt = Activity(environment, [{"approval_request_id": "req-7", "approval_status": "pending"}])

    with caplog.at_level(logging.INFO, logger="orvex_cloud.approval"):
        result = attempt.run(make_handler(holder), request_)

    assert isinstance(result, SignedApproval)
    assert result.verify(request_.request_hash)
    assert cloud.created == []  # resumed, not created again
    assert cloud.polled == ["req-7", "req-7"]
    assert clock.sleeps == [2.0]
    assert attempt.statuses == ["pending", "approved"]
    messages = [r.getMessage() for r in caplog.records]
    assert messages == [
        "resuming approval request req-7 for search from heartbeat",
        "approval poll 1/3 for req-7: approved",
    ]


@pytest.mark.parametrize(
    "gone",
    [
        NotFoundError("approval request not found", status_code=404),
        OrvexCloudError("upstream said 404 for this id"),
    ],
    ids=["status-404", "text-404"],
)
def test_request_gone_on_resume_is_created_again_with_the_same_key(
    temporal, cloud, clock, holder, request_, gone
):
    application_error, environment = temporal
    cloud.polls = [gone, PENDING]
    cloud.create_result = {"request_id": "req-8", "status": "pending"}
    resumed = Activity(environment, [{"approval_request_id": "req-old"}])

    with pytest.raises(application_error, match="approval pending for req-8"):
        resumed.run(make_handler(holder), request_)

    fresh_cloud_key = expected_key("search", "wf-9", "run-9", "act-3")
    assert [b["idempotency_key"] for b in cloud.created] == [fresh_cloud_key]
    assert cloud.polled[:2] == ["req-old", "req-8"]
    assert resumed.beats[0] == ({"approval_request_id": "req-8", "approval_status": "pending"},)


@pytest.mark.parametrize(
    ("step", "failure", "message"),
    [
        (
            "resume",
            ServerError("server error", status_code=503),
            "approval poll failed for req-7: server error",
        ),
        (
            "create",
            TransportError("connection refused"),
            "approval request submission failed: connection refused",
        ),
        ("poll", ServerError("bad gateway", status_code=502), "approval poll failed for req-1: bad gateway"),
    ],
)
def test_cloud_errors_become_retryable_transport_errors(
    temporal, cloud, clock, holder, request_, step, failure, message
):
    application_error, environment = temporal
    details = [{"approval_request_id": "req-7"}] if step == "resume" else []
    if step == "create":
        cloud.create_result = failure
    else:
        cloud.polls = [failure]

    with pytest.raises(application_error) as raised:
        Activity(environment, details).run(make_handler(holder), request_)

    error = raised.value
    assert (error.type, error.non_retryable, error.message) == ("ApprovalTransportError", False, message)
    assert error.__cause__ is failure
    assert cloud.clients[0].exited == 1


@pytest.mark.parametrize(
    ("answer", "message"),
    [
        ({"status": "denied", "denied_reason": "too risky"}, "approval denied for req-1: too risky"),
        ({"status": "Rejected", "reason": "not today"}, "approval rejected for req-1: not today"),
        ({"status": "EXPIRED", "denied_reason": None}, "approval expired for req-1: expired"),
    ],
)
def test_final_decisions_are_non_retryable_denials(temporal, cloud, clock, holder, request_, answer, message):
    application_error, environment = temporal
    cloud.polls = [answer]
    attempt = Activity(environment)

    with pytest.raises(application_error) as raised:
        attempt.run(make_handler(holder), request_)

    error = raised.value
    assert (error.type, error.non_retryable, error.message) == ("ApprovalDenied", True, message)
    assert error.__cause__ is None
    assert attempt.statuses == ["pending", answer["status"].lower()]


def test_approval_already_in_the_creation_response_returns_without_sleeping(
    temporal, cloud, clock, holder, request_
):
    _, environment = temporal
    cloud.create_result = {"id": "req-1", **approved(signed(request_, "hex"))}
    attempt = Activity(environment)

    result = attempt.run(make_handler(holder), request_)

    assert result.verify(request_.request_hash)
    assert clock.sleeps == [] and cloud.polled == []
    assert attempt.statuses == ["approved"]


@pytest.mark.parametrize(
    ("created", "polls", "message"),
    [
        ({"status": "pending"}, [PENDING], "approval response missing id field"),
        ({"id": "", "request_id": None}, [PENDING], "approval response missing id field"),
        (
            {"id": "req-1"},
            [approved("@@not-an-approval@@")],
            "approved but missing SignedApproval payload for req-1",
        ),
        (
            {"id": "req-1"},
            [{"status": "approved", "responses": []}],
            "approved but missing SignedApproval payload for req-1",
        ),
    ],
)
def test_malformed_answers_are_final(temporal, cloud, clock, holder, request_, created, polls, message):
    application_error, environment = temporal
    cloud.create_result, cloud.polls = created, polls

    with pytest.raises(application_error) as raised:
        Activity(environment).run(make_handler(holder), request_)

    assert (raised.value.type, raised.value.non_retryable, raised.value.message) == (
        "ApprovalMalformedResponse",
        True,
        message,
    )


@pytest.mark.parametrize(("attempts", "polls"), [(0, 1), (-4, 1), (2, 2)])
def test_poll_attempts_are_at_least_one(temporal, cloud, clock, holder, request_, attempts, polls):
    application_error, environment = temporal
    handler = make_handler(holder, fast_poll_attempts=attempts, fast_poll_seconds=0.5)
    assert handler._fast_poll_attempts == max(attempts, 1)

    with pytest.raises(application_error, match="ApprovalPendingRetry|approval pending"):
        Activity(environment).run(handler, request_)

    assert clock.sleeps == [0.5] * polls


def test_outside_an_activity_the_ids_are_empty_and_heartbeats_are_skipped(
    temporal, cloud, clock, holder, request_
):
    application_error, _ = temporal
    with pytest.raises(application_error, match="approval pending for req-1"):
        make_handler(holder, fast_poll_attempts=1)(request_)
    assert cloud.created[0]["idempotency_key"] == expected_key("search")


def test_other_errors_pass_through_and_the_client_is_left(temporal, cloud, clock, holder, request_):
    _, environment = temporal
    boom = KeyError("status")
    cloud.polls = [boom]
    with pytest.raises(KeyError) as raised:
        Activity(environment).run(make_handler(holder), request_)
    assert raised.value is boom
    assert cloud.clients[0].exited == 1


def test_extract_approval_prefers_base64_then_hex_and_skips_bad_entries(request_, caplog):
    b64, hexed = signed(request_), signed(request_, "hex")
    assert approval.TemporalCloudApprovalHandler._extract_approval(approved(b64)).verify(
        request_.request_hash
    )
    assert approval.TemporalCloudApprovalHandler._extract_approval(approved(hexed)).verify(
        request_.request_hash
    )
    caplog.clear()
    with caplog.at_level(logging.WARNING, logger="orvex_cloud.approval"):
        found = approval.TemporalCloudApprovalHandler._extract_approval(approved("", "zz", b64))
    assert found.verify(request_.request_hash)
    assert [r.getMessage().split(":")[0] for r in caplog.records] == [
        "failed to decode signed_approval as base64",
        "failed to decode signed_approval as hex",
    ]
    assert approval.TemporalCloudApprovalHandler._extract_approval({"responses": None}) is None


def test_build_attestation_signs_with_the_handler_key(holder, request_):
    handler = make_handler(holder)
    assert handler._holder_bytes == holder.public_key.to_bytes()
    args_b64, attestation = handler._build_attestation(request_)
    expected_b64, expected = py_build_approval_context_attestation(
        holder, request_.warrant_id, request_.tool, request_.arguments, holder.public_key
    )
    assert args_b64 == expected_b64
    assert type(attestation) is dict and attestation["request_hash"] == expected["request_hash"]


def test_a_signing_key_without_public_key_fails_at_construction():
    with pytest.raises(AttributeError):
        approval.TemporalCloudApprovalHandler(API_KEY, object())
