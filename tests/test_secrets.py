"""No credential is ever shown: planted secrets against every input path.

An API key, a Quick Connect token, a registration token, a signing key and a password written
into the control-plane URL go into every way the modules take them (arguments, the environment,
the token), and each path runs until it returns or fails (the Cloud API is a closed loopback port:
every request is refused at once). Every exception's str/repr/args along its whole
__cause__/__context__ chain, every log record at DEBUG (message, arguments, traceback text),
every returned record's repr and redacted_dict(), and the doctor command line's output are then
searched for the secrets.
"""

import asyncio
import base64
import inspect
import io
import json
import logging
import types

import pytest

from orvex.approval import ApprovalRequest
from orvex_core import SigningKey

from orvex_cloud import __main__ as cli
from orvex_cloud import approval, connect, models, nodeflow, petition, temporal, toolport

API_KEY = "ok_PLANTEDapiKEY7f3a9c1e5b2d8"
REG_TOKEN = "rt_PLANTEDregTOKEN4e6a8c0b2d"
URL_PASSWORD = "PLANTEDurlPW9931"
SEED = bytes(range(100, 132))
SIGNING_HEX = SEED.hex()
CLOSED = f"http://ops:{URL_PASSWORD}@127.0.0.1:9"  # nothing listens on the discard port
# A key the client cannot put into a header (non-ASCII) and one it must not (a line break).
BAD_KEYS = {"non-ascii": API_KEY + "\xe9", "newline": API_KEY + "\n"}


def quick_connect_token(*, api_key=API_KEY, raw=None):
    payload = {"v": 1, "e": CLOSED, "k": api_key, "a": "agt_1", "t": REG_TOKEN}
    data = raw if raw is not None else json.dumps(payload).encode("utf-8")
    return "orvex_qc_" + base64.urlsafe_b64encode(data).decode().rstrip("=")


TOKEN = quick_connect_token()
SECRETS = (API_KEY, REG_TOKEN, URL_PASSWORD, SIGNING_HEX, TOKEN[len("orvex_qc_") :])

def chain(exc):
    seen = []
    while exc is not None and all(exc is not s for s in seen):
        seen.append(exc)
        exc = exc.__cause__ if exc.__cause__ is not None else exc.__context__
    return seen


def shown(value):
    """Every text a person or a log could see of `value`."""
    texts = []
    if isinstance(value, BaseException):
        for exc in chain(value):
            texts += [str(exc), repr(exc), repr(exc.args), repr(getattr(exc, "__notes__", None))]
            texts += [repr(v) for v in vars(exc).values()] if hasattr(exc, "__dict__") else []
        return texts
    texts.append(repr(value))
    if hasattr(value, "redacted_dict"):
        texts.append(json.dumps(value.redacted_dict(), default=repr))
    return texts


def assert_no_secret(texts, secrets=SECRETS):
    for text in texts:
        for secret in secrets:
            assert secret.strip() not in text, f"{secret!r} shown in {text[:300]!r}"


def approval_request():
    holder = SigningKey.from_bytes(SEED)
    return ApprovalRequest.for_call(
        holder, warrant_id="w", tool="transfer", arguments={"amount": 250}, ttl_seconds=60
    )


def run_async(make):
    return asyncio.run(make())


class SteppedAsyncio:
    """The protocol module's asyncio with a clock its sleeps advance: the 5 s window in which
    the approval gate looks for a request made elsewhere passes at once."""

    def __init__(self):
        self.now = 0.0

    def get_running_loop(self):
        return self

    def time(self):
        return self.now

    async def sleep(self, seconds):
        self.now += seconds
        await asyncio.sleep(0)


def protocol_client(api_key):
    """The approval-resolving protocol client over a core client with one tool, opened with
    schema reporting on (the report goes to the closed port)."""
    core = pytest.importorskip("orvex.toolport").SecureToolportClient

    class OneTool(core):
        def __init__(self):
            pass

        async def list_tools(self):
            return types.SimpleNamespace(tools=[{"name": "transfer", "inputSchema": {}}])

    wrapper = toolport.CloudToolportApprovalClient(
        OneTool(), api_key=api_key, base_url=CLOSED, auto_report_schema=True, dry_run=False
    )
    return run_async(wrapper.__aenter__)


# ---- the input paths -----------------------------------------------------------------------


def paths(api_key):
    """name -> what runs it, with `api_key` planted wherever a key goes in."""
    key = SigningKey.from_bytes(SEED)
    token = quick_connect_token(api_key=api_key)
    fast = {"poll_interval": 0.05, "timeout": 0.3}
    return {
        "token-not-utf8": lambda env: connect.parse_connect_token(
            quick_connect_token(
                raw=json.dumps({"e": CLOSED, "k": api_key, "t": REG_TOKEN}).encode() + b"\xff"
            )
        ),
        "token-not-json": lambda env: connect.parse_connect_token(
            quick_connect_token(raw=b'{"k": "%s", "t": "%s", ' % (api_key.encode(), REG_TOKEN.encode()))
        ),
        "token-config": lambda env: connect.connect_config_from_token(token),
        "doctor-token": lambda env: connect.doctor(token, public_key_hex="ab" * 32, claim=True),
        "doctor-env": lambda env: (
            env.setenv("ORVEX_API_KEY", api_key),
            env.setenv("ORVEX_CONTROL_PLANE_URL", CLOSED),
            env.setenv("ORVEX_SIGNING_KEY", SIGNING_HEX),
            connect.doctor(),
        )[-1],
        "doctor-cli": lambda env: cli_output(env, token),
        "connect-claim": lambda env: (env.setenv("ORVEX_SIGNING_KEY", SIGNING_HEX), connect.connect(token))[
            -1
        ],
        "claim-agent": lambda env: connect.claim_agent(
            connect.OrvexCloudClient(api_key, base_url=CLOSED),
            agent_id="agt_1",
            public_key_hex="ab" * 32,
            registration_token=REG_TOKEN,
        ),
        "blocking-handler": lambda env: approval.cloud_approval(
            api_key, base_url=CLOSED, signing_key=key, **fast
        )(approval_request()),
        "asyncio-handler": lambda env: run_async(
            lambda: approval.async_cloud_approval(api_key, base_url=CLOSED, signing_key=key, **fast)(
                approval_request()
            )
        ),
        "temporal-handler": lambda env: approval.TemporalCloudApprovalHandler(api_key, key, base_url=CLOSED)(
            approval_request()
        ),
        "temporal-config": lambda env: temporal_config(env, api_key),
        "graph-handler": lambda env: run_async(
            lambda: nodeflow.nodeflow_cloud_approval(api_key, base_url=CLOSED, signing_key=key, **fast)(
                approval_request()
            )
        ),
        "protocol-approval": lambda env: run_async(
            lambda: toolport.resolve_toolport_approval(
                api_key=api_key,
                warrant_id="w",
                tool="transfer",
                request_hash=b"\x01" * 32,
                approver_keys=["ab" * 32],
                threshold=1,
                base_url=CLOSED,
                **fast,
            )
        ),
        "protocol-probe": lambda env: (
            env.setattr(toolport, "asyncio", SteppedAsyncio()),
            run_async(
                lambda: toolport.resolve_toolport_approval(
                    api_key=api_key,
                    warrant_id="w",
                    tool="transfer",
                    request_hash=b"\x01" * 32,
                    base_url=CLOSED,
                )
            ),
        )[-1],
        "protocol-client": lambda env: protocol_client(api_key),
        "schema-report": lambda env: toolport.report_schema_sync(
            [{"name": "transfer", "description": api_key}], api_key=api_key, base_url=CLOSED
        ),
        "payload": lambda env: petition.build_approval_request_payload(approval_request(), signing_key=key),
        "records": lambda env: [
            models.ConnectTokenPayload.from_dict({"e": CLOSED, "k": api_key, "t": REG_TOKEN}),
            models.ConnectConfig(api_base_url=CLOSED, api_key=api_key, registration_token=REG_TOKEN),
            models.BootstrapCheck("config", "error", "m", raw={"api_key": api_key, "token": TOKEN}),
        ],
    }


def cli_output(env, token):
    env.setenv("ORVEX_CONNECT_TOKEN", token)
    out, err = io.StringIO(), io.StringIO()
    status = cli.main(["doctor"], out=out, err=err)
    return [status, out.getvalue(), err.getvalue()]


def temporal_config(env, api_key):
    pytest.importorskip("orvex.temporal")
    for name, value in {
        "ORVEX_API_KEY": api_key,
        "ORVEX_CONTROL_PLANE_URL": CLOSED,
        "ORVEX_SIGNING_KEY": SIGNING_HEX,
        "ORVEX_CONNECT_TOKEN": quick_connect_token(api_key=api_key),
    }.items():
        env.setenv(name, value)
    config = temporal.OrvexPluginConfig.from_env()
    config.control_plane.close()
    return [config.approval_handler]


NAMES = sorted(paths(API_KEY))


def exercise(name, api_key, monkeypatch, caplog):
    texts = []
    with caplog.at_level(logging.DEBUG):
        try:
            result = paths(api_key)[name](monkeypatch)
        except Exception as exc:  # every failure is inspected, whatever its type
            texts += shown(exc)
        else:
            for value in result if isinstance(result, list) else [result]:
                texts += [value] if isinstance(value, str) else shown(value)
                close = getattr(value, "close", None)
                if callable(close) and not inspect.iscoroutinefunction(close):
                    close()
    for record in caplog.records:
        # A record carries the error's text, never the error: its other fields reach every handler.
        args = record.args if isinstance(record.args, tuple) else ()
        assert not [a for a in args if isinstance(a, BaseException)], (name, record.msg)
        texts += [record.getMessage(), repr(record.args), record.exc_text or ""]
        if record.exc_info and record.exc_info[1] is not None:
            texts += shown(record.exc_info[1])
    return texts


@pytest.mark.parametrize("name", NAMES)
def test_no_planted_secret_is_shown(name, monkeypatch, caplog, clean_orvex_env):
    assert_no_secret(exercise(name, API_KEY, monkeypatch, caplog))


# Keys the client cannot send (non-ASCII, a trailing newline...): refused before anything is
# written, by errors that name the header but never show its value.
@pytest.mark.parametrize(
    "name, bad",
    [(n, bad) for n in NAMES if n != "records" for bad in sorted(BAD_KEYS)],
)
def test_no_key_the_client_cannot_send_is_shown(name, bad, monkeypatch, caplog, clean_orvex_env):
    assert_no_secret(exercise(name, BAD_KEYS[bad], monkeypatch, caplog))
