"""Tests of orvex_cloud.temporal: the worker's signing key (environment, Secret Manager), the
drop-in plugin configuration (from_env, the wiring of __post_init__), Quick Connect at start-up,
the deprecated one-call set-up, and the stubs when the core library's Temporal support is missing.
The Secret Manager client and Quick Connect are replaced here; tests/integration runs the real ones
where they can run."""

import base64
import dataclasses
import inspect
import logging
import subprocess
import sys
import textwrap
import types
import warnings
from pathlib import Path

import pytest

from orvex_core import PublicKey, SigningKey

from orvex_cloud import approval, client, connect, temporal
from orvex_cloud.providers import CloudReceiptSink

ROOT = Path(__file__).resolve().parents[1]
API_KEY = "ok_" + "W" * 32
CP_URL = "http://127.0.0.1:9"
KEY_HINT = (
    "Could not load Orvex worker signing key. Set ORVEX_SIGNING_KEY (hex) or ORVEX_WORKER_SECRET_ID + "
    "GCP_PROJECT for GCP Secret Manager. Underlying error: "
)
INSTALL_HINT = "orvex_cloud.temporal requires orvex[temporal]. Install with: pip install 'orvex[temporal]'"
LOCAL_MODE = "orvex_cloud: ORVEX_API_KEY not set, running in local mode"
OBSERVE_FIRST = "orvex_cloud: observe-first (dry_run=True); set ORVEX_ENFORCEMENT=enforce to fail closed"
WORKER_VARS = (
    "ORVEX_ENFORCEMENT",
    "ORVEX_DRY_RUN",
    "ORVEX_DASHBOARD_ROOT_KEY",
    "ORVEX_AUTHORIZER_NAME",
    "ORVEX_WORKER_SECRET_ID",
    "GCP_PROJECT",
)
# The deprecated set-up warns on every call; the test of the warning records it itself.
pytestmark = pytest.mark.filterwarnings("ignore:configure_temporal_worker is deprecated:DeprecationWarning")


@pytest.fixture(autouse=True)
def env(monkeypatch, clean_orvex_env):
    for name in WORKER_VARS:
        monkeypatch.delenv(name, raising=False)
    return monkeypatch


@pytest.fixture
def key():
    return SigningKey.from_bytes(bytes(range(32)))


@pytest.fixture
def core():
    """The core library's Temporal support (the stand-in runs on the Temporal SDK)."""
    return pytest.importorskip("orvex.temporal")


def messages(caplog, level=logging.INFO):
    return [r.getMessage() for r in caplog.records if r.name == "orvex_cloud.temporal" and r.levelno == level]


# ---- signing key -------------------------------------------------------------------------------


class SecretManager:
    """Stands for google.cloud.secretmanager: records the resource names asked for."""

    def __init__(self, payload=None, error=None):
        self.names, self.payload, self.error = [], payload, error
        manager = self

        class SecretManagerServiceClient:
            def access_secret_version(self, *, name):
                manager.names.append(name)
                if manager.error is not None:
                    raise manager.error
                return types.SimpleNamespace(payload=types.SimpleNamespace(data=manager.payload))

        self.SecretManagerServiceClient = SecretManagerServiceClient


@pytest.fixture
def secret_manager(monkeypatch):
    """A Secret Manager whose client is replaced, found by `from google.cloud import secretmanager`."""
    manager = SecretManager()
    monkeypatch.setitem(sys.modules, "google", types.ModuleType("google"))
    monkeypatch.setitem(sys.modules, "google.cloud", types.SimpleNamespace(secretmanager=manager))
    return manager


def test_hex_key_from_the_environment(key, secret_manager):
    assert temporal._load_signing_key_from_env(key.to_bytes().hex().upper()) == key
    assert temporal._resolve_signing_key(key.to_bytes().hex(), "unused", "unused") == key
    assert secret_manager.names == []  # never contacted once a hex key is present


@pytest.mark.parametrize("bad", ["abc", "zz" * 32, "00" * 31])
def test_undecodable_hex_key_is_a_runtime_error_without_fallback(secret_manager, bad):
    with pytest.raises(RuntimeError) as raised:
        temporal._resolve_signing_key(bad, "my-key", "prod-123")
    error = raised.value
    assert isinstance(error.__cause__, ValueError)
    assert str(error) == "ORVEX_SIGNING_KEY is set but cannot be decoded as hex: " + str(error.__cause__)
    assert secret_manager.names == []


def test_secret_manager_payload_is_the_raw_key(key, secret_manager):
    secret_manager.payload = key.to_bytes()
    assert temporal._load_signing_key_from_secret_manager("my-key", "prod-123") == key
    assert secret_manager.names == ["projects/prod-123/secrets/my-key/versions/latest"]


def test_real_secret_manager_library_is_reached_by_its_published_names(monkeypatch, key):
    secretmanager = pytest.importorskip("google.cloud.secretmanager")
    replaced = SecretManager(payload=key.to_bytes())
    monkeypatch.setattr(secretmanager, "SecretManagerServiceClient", replaced.SecretManagerServiceClient)
    assert temporal._load_signing_key_from_secret_manager("worker", "acme") == key
    assert replaced.names == ["projects/acme/secrets/worker/versions/latest"]


class PermissionDenied(Exception):
    pass


@pytest.mark.parametrize(
    ("variables", "resource"),
    [
        ({}, "projects/orvex-cloud/secrets/orvex-keys-worker"),
        ({"ORVEX_SIGNING_KEY": ""}, "projects/orvex-cloud/secrets/orvex-keys-worker"),
        ({"ORVEX_WORKER_SECRET_ID": "my-key", "GCP_PROJECT": "prod-123"}, "projects/prod-123/secrets/my-key"),
    ],
)
def test_worker_key_chain_reports_both_layers(core, env, secret_manager, variables, resource):
    for name, value in variables.items():
        env.setenv(name, value)
    secret_manager.error = PermissionDenied("403 permission denied on secret")

    with pytest.raises(RuntimeError) as raised:
        temporal.configure_temporal_worker([])

    outer, inner = raised.value, raised.value.__cause__
    assert isinstance(inner, RuntimeError) and inner.__cause__ is secret_manager.error
    assert str(inner) == (
        "No ORVEX_SIGNING_KEY env var; attempted GCP Secret Manager fallback (" + resource + "): "
        "403 permission denied on secret"
    )
    assert str(outer) == KEY_HINT + str(inner)
    assert secret_manager.names == [resource + "/versions/latest"]


def test_worker_key_chain_with_a_bad_hex_key_names_the_decoder_error(core, env, secret_manager):
    env.setenv("ORVEX_SIGNING_KEY", "abc")
    with pytest.raises(RuntimeError) as raised:
        temporal.configure_temporal_worker([])
    inner = raised.value.__cause__
    assert str(inner).startswith("ORVEX_SIGNING_KEY is set but cannot be decoded as hex: ")
    assert str(raised.value) == KEY_HINT + str(inner)
    assert isinstance(inner.__cause__, ValueError)
    assert secret_manager.names == []


def test_missing_google_package_ends_the_message_with_the_import_error(core, env):
    env.setitem(sys.modules, "google.cloud", None)
    with pytest.raises(RuntimeError) as raised:
        temporal.configure_temporal_worker([])
    import_error = raised.value.__cause__.__cause__
    assert isinstance(import_error, ImportError)
    assert str(raised.value).endswith(": " + str(import_error))


# ---- from_env and __post_init__ ----------------------------------------------------------------


class RecordingClient(client.OrvexCloudClient):
    made = []

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.closes = 0
        RecordingClient.made.append(self)

    def close(self):
        self.closes += 1
        super().close()


@pytest.fixture
def clients(monkeypatch):
    RecordingClient.made = []
    monkeypatch.setattr(client, "OrvexCloudClient", RecordingClient)
    return RecordingClient.made


def test_from_env_without_variables_is_local_and_observe_first(core, clients, caplog):
    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        config = temporal.OrvexPluginConfig.from_env()

    assert isinstance(config, core.OrvexPluginConfig)
    assert (config.signing_key, config.approval_handler, config.control_plane) == (None, None, None)
    assert config.dry_run is True
    assert messages(caplog) == [OBSERVE_FIRST, LOCAL_MODE]
    assert clients == []


@pytest.mark.parametrize(
    ("variables", "expected"),
    [
        ({"ORVEX_SIGNING_KEY": "{hex}"}, "signing"),
        ({"ORVEX_ISSUER_KEY": "{hex}\n", "ORVEX_SIGNING_KEY": "{other}"}, "signing"),
        ({"ORVEX_ISSUER_KEY": "", "ORVEX_SIGNING_KEY": "  {b64}\n"}, "signing"),
    ],
    ids=["signing-key", "issuer-key-wins-stripped", "base64"],
)
def test_from_env_loads_the_key_and_trusts_it(core, env, key, variables, expected):
    other = SigningKey.from_bytes(bytes(range(1, 33)))
    forms = {
        "hex": key.to_bytes().hex(),
        "other": other.to_bytes().hex(),
        "b64": base64.b64encode(key.to_bytes()).decode(),
    }
    for name, value in variables.items():
        env.setenv(name, value.format(**forms))

    config = temporal.OrvexPluginConfig.from_env()

    assert config.signing_key == key
    assert config.trusted_roots == [key.public_key]


@pytest.mark.parametrize(
    "variable, value",
    [
        ("ORVEX_SIGNING_KEY", "not a key"),
        ("ORVEX_SIGNING_KEY", "c2VjcmV0LXNlZWQ"),  # Base64 whose padding is missing
        ("ORVEX_ISSUER_KEY", base64.b64encode(b"short seed").decode()),
        ("ORVEX_ISSUER_KEY", "k\xe9y"),
    ],
)
def test_from_env_key_that_is_neither_hex_nor_base64_names_the_variable(core, env, variable, value):
    env.setenv(variable, value)
    with pytest.raises(ValueError) as raised:
        temporal.OrvexPluginConfig.from_env()
    error = raised.value
    assert type(error) is ValueError and isinstance(error.__cause__, ValueError)
    assert str(error) == (
        f"{variable} is set but is neither a hexadecimal nor a Base64 signing key: {error.__cause__}"
    )
    assert value.strip() not in str(error) + repr(error.__cause__)


def test_from_env_overrides_win_but_the_switch_is_still_read(core, env, key, caplog):
    env.setenv("ORVEX_SIGNING_KEY", key.to_bytes().hex())
    consulted = []
    env.setattr(temporal, "observe_first_from_env", lambda: consulted.append(1) or True)
    other_root = SigningKey.from_bytes(bytes(range(1, 33))).public_key

    def tool(x):
        return x

    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        config = temporal.OrvexPluginConfig.from_env(
            trusted_roots=[other_root], dry_run=False, activity_fns=[tool], on_denial="log"
        )

    assert config.trusted_roots == [other_root]
    assert config.dry_run is False and consulted == [1]
    assert (config.activity_fns, config.on_denial) == ([tool], "log")
    assert OBSERVE_FIRST not in messages(caplog)


def test_api_key_wires_the_handler_and_the_control_plane(core, env, key, clients, caplog):
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setenv("ORVEX_CONTROL_PLANE_URL", CP_URL)
    env.setenv("ORVEX_AUTHORIZER_NAME", "payments-worker")

    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        config = temporal.OrvexPluginConfig(signing_key=key)

    handler = config.approval_handler
    assert type(handler) is approval.TemporalCloudApprovalHandler
    assert (handler._api_key, handler._base_url, handler._signing_key) == (API_KEY, CP_URL, key)
    assert (handler._fast_poll_seconds, handler._fast_poll_attempts) == (2.0, 3)
    control_plane = config.control_plane
    assert (control_plane.url, control_plane.api_key) == (CP_URL, API_KEY)
    assert (control_plane.authorizer_name, control_plane.signing_key) == ("payments-worker", key)
    assert isinstance(control_plane.receipt_sink, CloudReceiptSink)
    (receipt_client,) = clients
    assert receipt_client.base_url == CP_URL and receipt_client.closes == 0  # the sink owns it now
    assert messages(caplog) == [
        f"orvex_cloud: auto-wired approval_handler from ORVEX_API_KEY (control_plane_url={CP_URL})",
        "orvex_cloud: auto-wired control_plane and receipt-v1 sink from ORVEX_API_KEY",
    ]
    control_plane.close()
    assert receipt_client.closes == 1


def test_a_password_in_the_control_plane_url_stays_out_of_the_log(core, env, key, clients, caplog):
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setenv("ORVEX_CONTROL_PLANE_URL", "http://ops:S3cretPw@127.0.0.1:9")
    with caplog.at_level(logging.DEBUG):
        config = temporal.OrvexPluginConfig(signing_key=key)
    assert messages(caplog)[0] == (
        "orvex_cloud: auto-wired approval_handler from ORVEX_API_KEY "
        "(control_plane_url=http://ops:<redacted>@127.0.0.1:9)"
    )
    assert all("S3cretPw" not in r.getMessage() + repr(r.args) for r in caplog.records)
    config.control_plane.close()


def test_explicit_values_stay_and_what_cannot_be_wired_is_left(core, env, key, clients, caplog):
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setenv("ORVEX_CONTROL_PLANE_URL", "")  # empty: the default origin

    def mine(request):
        return None

    explicit = temporal.OrvexPluginConfig(signing_key=key, approval_handler=mine)
    assert explicit.approval_handler is mine
    assert explicit.control_plane.url == client.DEFAULT_BASE_URL
    explicit.control_plane.close()

    caplog.clear()
    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        keyless = temporal.OrvexPluginConfig()
    assert (keyless.approval_handler, keyless.control_plane) == (None, None)
    assert messages(caplog) == []
    assert len(clients) == 1


def test_missing_control_plane_module_leaves_it_unset(core, env, key, clients, caplog):
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setitem(sys.modules, "orvex.control_plane", None)
    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        config = temporal.OrvexPluginConfig(signing_key=key)
    assert config.control_plane is None and config.approval_handler is not None
    assert len(messages(caplog)) == 1
    assert clients == []


def test_core_post_init_runs_first(core, env, key, clients):
    env.setenv("ORVEX_API_KEY", API_KEY)
    from orvex.exceptions import ConfigurationError

    with pytest.raises(ConfigurationError):
        temporal.OrvexPluginConfig(signing_key=key, on_denial="shrug")
    assert clients == []


def test_dashboard_root_key_is_added_once(core, env, key):
    root = SigningKey.from_bytes(bytes(range(2, 34))).public_key
    env.setenv("ORVEX_DASHBOARD_ROOT_KEY", root.to_bytes().hex())
    held = [key.public_key]

    config = temporal.OrvexPluginConfig(signing_key=key, trusted_roots=held)
    assert config.trusted_roots == [key.public_key, root]
    assert held == [key.public_key]  # a new list; the caller's is unchanged

    again = temporal.OrvexPluginConfig(trusted_roots=[root, key.public_key])
    assert again.trusted_roots == [root, key.public_key]
    assert isinstance(temporal.OrvexPluginConfig().trusted_roots[0], PublicKey)


@pytest.mark.parametrize("failing_step", ["root-key", "control-plane"])
def test_receipt_client_is_closed_when_a_later_step_fails(core, env, key, clients, failing_step):
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setenv("ORVEX_CONTROL_PLANE_URL", CP_URL)
    if failing_step == "root-key":
        env.setenv("ORVEX_DASHBOARD_ROOT_KEY", "not-hex")
        expected = ValueError
    else:

        class Refused(Exception):
            pass

        def refuse(**kwargs):
            raise Refused("control plane refused the authorizer")

        env.setattr(sys.modules["orvex.control_plane"], "ControlPlaneClient", refuse)
        expected = Refused

    with pytest.raises(expected):
        temporal.OrvexPluginConfig(signing_key=key)

    (receipt_client,) = clients
    assert receipt_client.closes == 1 and receipt_client.closed


# ---- Quick Connect -----------------------------------------------------------------------------


class Connect:
    def __init__(self, error=None, env=None):
        self.calls, self.closed, self.error, self.env = [], 0, error, env

    def __call__(self, **kwargs):
        self.calls.append(kwargs)
        if self.error:
            raise self.error
        if self.env:
            self.env.setenv("ORVEX_API_KEY", API_KEY)
            self.env.setenv("ORVEX_CONTROL_PLANE_URL", CP_URL)
        return self

    def close(self):
        self.closed += 1


def test_quick_connect_runs_before_the_instance_is_built(core, env, key, clients):

    env.setenv("ORVEX_CONNECT_TOKEN", "ocq_token")
    env.setenv("ORVEX_SIGNING_KEY", key.to_bytes().hex())
    fake = Connect(env=env)
    env.setattr(connect, "connect", fake)

    config = temporal.OrvexPluginConfig.from_env()

    assert fake.calls == [
        {"public_key_hex": key.public_key.to_bytes().hex(), "claim": True, "apply_env": True}
    ]
    assert fake.closed == 1
    # The settings Quick Connect applied are what __post_init__ wired.
    assert config.approval_handler._base_url == CP_URL
    config.control_plane.close()


def test_failed_quick_connect_warns_once_and_start_up_goes_on(core, env, caplog):
    from orvex_cloud.exceptions import OrvexCloudError

    env.setenv("ORVEX_CONNECT_TOKEN", "ocq_token")
    env.setattr(connect, "connect", Connect(error=OrvexCloudError("agent claim refused")))

    with caplog.at_level(logging.INFO, logger="orvex_cloud.temporal"):
        config = temporal.OrvexPluginConfig.from_env()

    assert config.signing_key is None
    assert messages(caplog, logging.WARNING) == ["ORVEX_CONNECT_TOKEN bootstrap failed: agent claim refused"]


def test_maybe_connect_passes_no_key_it_cannot_read(env):

    fake = Connect()
    env.setattr(connect, "connect", fake)
    temporal._maybe_connect_from_env(SigningKey.generate())
    assert fake.calls == []  # no token: nothing to do
    env.setenv("ORVEX_CONNECT_TOKEN", "ocq_token")
    temporal._maybe_connect_from_env(signing_key=types.SimpleNamespace(public_key=object()))
    assert fake.calls == [{"public_key_hex": None, "claim": True, "apply_env": True}]


# ---- the class ---------------------------------------------------------------------------------


def test_cloud_config_is_a_real_subclass_of_the_core_record(core, key):
    cls = temporal.OrvexPluginConfig
    assert issubclass(cls, core.OrvexPluginConfig) and cls is not core.OrvexPluginConfig
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (
        "OrvexPluginConfig",
        "OrvexPluginConfig",
        "orvex_cloud.temporal",
    )
    assert [f.name for f in dataclasses.fields(cls)] == [
        f.name for f in dataclasses.fields(core.OrvexPluginConfig)
    ]
    config = cls(signing_key=key)
    assert repr(config).startswith("OrvexPluginConfig(signing_key=")
    assert dataclasses.replace(config, dry_run=True).dry_run is True
    assert temporal.OrvexPlugin is core.OrvexPlugin
    made = temporal._make_cloud_plugin_config_class()
    assert made is not cls and made.__mro__[1] is core.OrvexPluginConfig


# A broken adapter (an error other than ImportError): see tests/test_nodeflow.py, which covers both.
def test_stubs_when_the_core_temporal_support_is_missing():
    # A fresh interpreter in which the core library's Temporal support cannot be imported.
    script = textwrap.dedent(
        f"""
        import sys, warnings
        sys.path.insert(0, {str(ROOT / "stand_ins")!r})
        sys.modules["orvex.temporal"] = None
        from orvex_cloud import temporal
        config_cls, plugin_cls = temporal.OrvexPluginConfig, temporal.OrvexPlugin
        assert config_cls.__name__ == config_cls.__qualname__ == "OrvexPluginConfig"
        assert plugin_cls.__name__ == plugin_cls.__qualname__ == "OrvexPlugin"
        assert isinstance(temporal._missing_orvex_plugin_import_error, ImportError)
        for attempt in (
            lambda: temporal.OrvexPluginConfig(signing_key=None),
            lambda: temporal.OrvexPluginConfig.from_env(dry_run=True),
            lambda: temporal.OrvexPlugin(object()),
        ):
            try:
                attempt()
            except ImportError as exc:
                assert str(exc) == {INSTALL_HINT!r}, exc
                assert isinstance(exc.__cause__, ImportError) and exc.__suppress_context__
            else:
                raise AssertionError("no ImportError")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            try:
                temporal.configure_temporal_worker([])
            except ImportError:
                pass
            else:
                raise AssertionError("no ImportError")
        assert [w.category for w in caught] == [DeprecationWarning]
        print("stubs ok")
        """
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == "stubs ok"


# ---- the deprecated set-up ---------------------------------------------------------------------


def test_configure_temporal_worker_warns_at_the_callers_line(core, key):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        temporal.configure_temporal_worker([], signing_key=key)
    (warning,) = caught
    assert warning.category is DeprecationWarning
    assert str(warning.message) == (
        "configure_temporal_worker is deprecated; use OrvexPluginConfig.from_env(activity_fns=activity_fns) "
        "with OrvexTemporalPlugin instead. Will be removed in 0.2.0."
    )
    assert (warning.filename, warning.lineno) == (__file__, line)


def test_configure_temporal_worker_without_api_key_is_local(core, env, key, clients):
    env.setenv("ORVEX_SIGNING_KEY", "definitely not consulted")

    def activity(x):
        return x

    plugin = temporal.configure_temporal_worker((f for f in [activity]), signing_key=key)

    assert type(plugin) is core.OrvexPlugin
    config = plugin.config
    assert type(config) is core.OrvexPluginConfig  # the core class: no cloud wiring
    assert (config.control_plane, config.approval_handler) == (None, None)
    assert config.trusted_roots == [key.public_key]
    assert (config.activity_fns, config.on_denial, config.dry_run) == ([activity], "raise", False)
    assert clients == []


def test_configure_temporal_worker_wires_from_arguments_and_environment(core, env, key, secret_manager):
    root = SigningKey.from_bytes(bytes(range(3, 35))).public_key
    env.setenv("ORVEX_API_KEY", API_KEY)
    env.setenv("ORVEX_CONTROL_PLANE_URL", CP_URL)
    env.setenv("ORVEX_DASHBOARD_ROOT_KEY", key.public_key.to_bytes().hex())
    secret_manager.payload = key.to_bytes()

    plugin = temporal.configure_temporal_worker(
        [],
        api_key="",
        dashboard_root_key_hex=root.to_bytes().hex(),
        authorizer_name="billing",
        fast_poll_seconds=0.5,
        fast_poll_attempts=5,
    )

    config = plugin.config
    assert config.signing_key == key  # from Secret Manager: no ORVEX_SIGNING_KEY
    assert config.trusted_roots == [key.public_key, root]
    control_plane = config.control_plane
    assert (control_plane.url, control_plane.api_key, control_plane.authorizer_name) == (
        CP_URL,
        API_KEY,
        "billing",
    )
    assert control_plane.receipt_sink is None
    handler = config.approval_handler
    assert (handler._api_key, handler._base_url) == (API_KEY, CP_URL)
    assert (handler._fast_poll_seconds, handler._fast_poll_attempts) == (0.5, 5)
