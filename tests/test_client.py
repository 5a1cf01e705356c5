import asyncio
import datetime
import gzip
import http.server
import ipaddress
import json
import math
import ssl
import threading

import httpx
import pytest

from orvex_cloud import __version__
from orvex_cloud import client as client_module
from orvex_cloud.client import (
    DEFAULT_BASE_URL,
    MAX_RESPONSE_BYTES,
    AsyncOrvexCloudClient,
    OrvexCloudClient,
    _handle_response,
    _redact_urls,
)
from orvex_cloud.exceptions import (
    ApprovalDeniedError,
    ApprovalExpiredError,
    AuthenticationError,
    ConflictError,
    NotFoundError,
    OrvexCloudError,
    RateLimitError,
    ResponseTooLargeError,
    ServerError,
    TransportError,
)

API_KEY = "ok_" + "A" * 32
BASE = "http://cp.test"
KINDS = ["sync", "async"]


class Server:
    """MockTransport handler that records requests and answers each with a fresh response."""

    def __init__(self, status=200, json_body=None, content=None, headers=None, exc=None):
        self.status = status
        self.json_body = {"ok": True} if json_body is None and content is None else json_body
        self.content = content
        self.headers = headers
        self.exc = exc
        self.requests = []

    def __call__(self, request):
        request.read()
        self.requests.append(request)
        if self.exc is not None:
            raise self.exc
        if self.content is not None:
            return httpx.Response(self.status, content=self.content, headers=self.headers)
        return httpx.Response(self.status, json=self.json_body, headers=self.headers)

    @property
    def last(self):
        return self.requests[-1]

    def last_json(self):
        return json.loads(self.last.content) if self.last.content else None


def invoke(kind, server, name, *args, client_kwargs=None, **kwargs):
    """Run one client operation on a fresh sync or async client over ``server``."""
    transport = httpx.MockTransport(server)
    options = {"base_url": BASE, "transport": transport, **(client_kwargs or {})}
    if kind == "sync":
        with OrvexCloudClient(API_KEY, **options) as client:
            return getattr(client, name)(*args, **kwargs)

    async def run():
        async with AsyncOrvexCloudClient(API_KEY, **options) as client:
            return await getattr(client, name)(*args, **kwargs)

    return asyncio.run(run())


# --------------------------------------------------------------------------- construction


@pytest.mark.parametrize(
    "base_url, expected",
    [
        (None, DEFAULT_BASE_URL),
        ("", DEFAULT_BASE_URL),
        ("   ", DEFAULT_BASE_URL),
        ("http://localhost:8080/", "http://localhost:8080"),
        ("https://cp.example.com/tenant-a//", "https://cp.example.com/tenant-a"),
    ],
)
def test_base_url_defaults_and_trailing_slash(base_url, expected):
    server = Server()
    client = OrvexCloudClient(API_KEY, base_url, transport=httpx.MockTransport(server))
    client.health()
    client.close()

    assert client.base_url == expected
    assert str(server.last.url) == expected + "/v1/health"


@pytest.mark.parametrize("base_url", ["cp.test", "ftp://cp.test", "https://cp.test/?x=1"])
def test_unusable_base_url_is_rejected(base_url):
    with pytest.raises(ValueError, match="base_url"):
        OrvexCloudClient(API_KEY, base_url)


@pytest.mark.parametrize(
    "api_key, error",
    [
        (None, TypeError),
        (b"ok_key", TypeError),
        ("", ValueError),
        ("  ", ValueError),
        ("ok_key\n", ValueError),
    ],
)
def test_unusable_api_key_is_rejected(api_key, error):
    for cls in (OrvexCloudClient, AsyncOrvexCloudClient):
        with pytest.raises(error, match="api_key"):
            cls(api_key)


def test_repr_never_shows_the_api_key():
    client = OrvexCloudClient(API_KEY, BASE, timeout=10.0)
    text = repr(client)
    client.close()
    assert API_KEY not in text
    assert BASE in text and "10.0" in text


# --------------------------------------------------------------------------- TLS context


def _make_ca_and_server_cert(folder, name):
    """A CA (PEM file ``<name>-ca.pem``) and a certificate it signs for 127.0.0.1 (cert, key)."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key, leaf_key = ec.generate_private_key(ec.SECP256R1()), ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, f"{name} test CA")])

    def build(subject, public_key, extensions):
        builder = (
            x509.CertificateBuilder()
            .subject_name(subject)
            .issuer_name(ca_name)
            .public_key(public_key)
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(minutes=5))
            .not_valid_after(now + datetime.timedelta(days=1))
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(public_key), critical=False)
            .add_extension(
                x509.AuthorityKeyIdentifier.from_issuer_public_key(ca_key.public_key()), critical=False
            )
        )
        for extension, critical in extensions:
            builder = builder.add_extension(extension, critical=critical)
        return builder.sign(ca_key, hashes.SHA256())

    usage = dict.fromkeys(
        ["content_commitment", "key_agreement", "data_encipherment", "encipher_only", "decipher_only"],
        False,
    )
    ca_usage = x509.KeyUsage(
        digital_signature=True, key_cert_sign=True, crl_sign=True, key_encipherment=False, **usage
    )
    ca = build(
        ca_name,
        ca_key.public_key(),
        [(x509.BasicConstraints(ca=True, path_length=None), True), (ca_usage, True)],
    )
    loopback = x509.IPAddress(ipaddress.ip_address("127.0.0.1"))
    leaf = build(
        x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "127.0.0.1")]),
        leaf_key.public_key(),
        [
            (x509.BasicConstraints(ca=False, path_length=None), True),
            (x509.SubjectAlternativeName([loopback]), False),
            (x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), False),
        ],
    )
    pem = serialization.Encoding.PEM
    (folder / f"{name}-ca.pem").write_bytes(ca.public_bytes(pem))
    (folder / f"{name}-leaf.pem").write_bytes(leaf.public_bytes(pem))
    (folder / f"{name}-leaf.key").write_bytes(
        leaf_key.private_bytes(pem, serialization.PrivateFormat.PKCS8, serialization.NoEncryption())
    )
    return folder / f"{name}-ca.pem", folder / f"{name}-leaf.pem", folder / f"{name}-leaf.key"


@pytest.fixture
def tls_builds(monkeypatch):
    """An empty context cache; returns the list of CA loads (``ssl.create_default_context`` calls)."""
    monkeypatch.setattr(client_module, "_ssl_contexts", {})
    monkeypatch.delenv("SSL_CERT_FILE", raising=False)
    monkeypatch.delenv("SSL_CERT_DIR", raising=False)
    builds = []
    real = ssl.create_default_context

    def counting(*args, **kwargs):
        builds.append(kwargs)
        return real(*args, **kwargs)

    monkeypatch.setattr(ssl, "create_default_context", counting)
    return builds


def _close(client):
    if isinstance(client, AsyncOrvexCloudClient):
        asyncio.run(client.close())
    else:
        client.close()


def test_clients_share_one_tls_context_but_not_their_connections(tls_builds):
    clients = [cls(API_KEY, BASE) for cls in (OrvexCloudClient, AsyncOrvexCloudClient) for _ in range(2)]
    try:
        assert len({id(c._ssl_context) for c in clients}) == 1
        # One CA load in all: httpx got the context and built none of its own.
        assert len(tls_builds) == 1
        context = clients[0]._ssl_context
        assert context.verify_mode == ssl.CERT_REQUIRED and context.check_hostname
        assert len({id(c._http) for c in clients}) == len(clients)
    finally:
        for client in clients:
            _close(client)
    assert all(c._http.is_closed for c in clients)
    # Closing clients leaves the shared context usable for the next one.
    with OrvexCloudClient(API_KEY, BASE) as again:
        assert again._ssl_context is context


def _context(cls=OrvexCloudClient, **kwargs):
    client = cls(API_KEY, BASE, **kwargs)
    _close(client)
    return client._ssl_context


def _ca_names(context):
    return [dict(cert["subject"][0])["commonName"] for cert in context.get_ca_certs()]


def test_other_verification_settings_get_their_own_context(tls_builds, tmp_path):
    ca_file, _, _ = _make_ca_and_server_cert(tmp_path, "a")
    default = _context()
    off = _context(AsyncOrvexCloudClient, verify=False)
    assert off is not default and off.verify_mode == ssl.CERT_NONE and not off.check_hostname
    assert _context(verify=False) is off

    pinned = _context(verify=str(ca_file))
    assert pinned not in (default, off) and pinned.verify_mode == ssl.CERT_REQUIRED
    assert _ca_names(pinned) == ["a test CA"]
    # The same file named another way shares the context; a rewritten file is read again.
    assert _context(AsyncOrvexCloudClient, verify=ca_file) is pinned
    other_ca, _, _ = _make_ca_and_server_cert(tmp_path, "b")
    ca_file.write_bytes(other_ca.read_bytes() + b"\n")
    reloaded = _context(verify=ca_file)
    assert reloaded is not pinned and _ca_names(reloaded) == ["b test CA"]

    own = ssl.create_default_context()
    assert _context(verify=own) is own
    assert _context(verify=tmp_path) not in (default, pinned)


@pytest.mark.parametrize(
    "verify, error", [("/nonexistent/ca.pem", ValueError), (1, TypeError), (None, TypeError)]
)
def test_unusable_verify_is_rejected(verify, error):
    for cls in (OrvexCloudClient, AsyncOrvexCloudClient):
        with pytest.raises(error, match="verify"):
            cls(API_KEY, BASE, verify=verify)


def test_ca_file_setting_is_honoured_over_real_tls(tmp_path):
    ca_file, cert, key = _make_ca_and_server_cert(tmp_path, "server")

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = b'{"status": "ok"}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server_context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    server_context.load_cert_chain(cert, key)
    server.socket = server_context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    base = f"https://127.0.0.1:{server.server_address[1]}"
    try:
        with OrvexCloudClient(API_KEY, base, verify=ca_file, timeout=5) as client:
            assert client.health() == {"status": "ok"}

        async def run_async():
            async with AsyncOrvexCloudClient(API_KEY, base, verify=ca_file, timeout=5) as client:
                return await client.health()

        assert asyncio.run(run_async()) == {"status": "ok"}
        with OrvexCloudClient(API_KEY, base, timeout=5) as client:
            with pytest.raises(TransportError, match="CERTIFICATE_VERIFY_FAILED"):
                client.health()
    finally:
        server.shutdown()
        server.server_close()


# --------------------------------------------------------------------------- request shape

REQUEST_CASES = [
    pytest.param(
        "create_request",
        (),
        dict(
            warrant_id="w1",
            tool="transfer",
            request_hash=b"\x00\xab\xff",
            holder_key=bytearray(b"\x01\x02"),
            approver_keys=("aa", b"\xbb"),
            metadata={"raw": memoryview(b"\xde\xad"), "nested": [{"k": b"\x0f"}], "tags": {"b", "a"}},
        ),
        "POST",
        "/v1/approvals/requests",
        {},
        {
            "warrant_id": "w1",
            "tool": "transfer",
            "request_hash": "00abff",
            "holder_key": "0102",
            "approver_keys": ["aa", "bb"],
            "metadata": {"raw": "dead", "nested": [{"k": "0f"}], "tags": ["a", "b"]},
        },
        id="create_request",
    ),
    pytest.param(
        "get_request",
        ("req/../1",),
        {},
        "GET",
        "/v1/approvals/requests/req%2F..%2F1",
        {},
        None,
        id="get_request-quoted",
    ),
    pytest.param(
        "list_requests",
        (),
        dict(warrant_id="w1", tool=None, request_hash=b"\xab\xcd", status="pending", limit=5),
        "GET",
        "/v1/approvals/requests",
        {"warrant_id": "w1", "request_hash": "abcd", "status": "pending", "limit": "5"},
        None,
        id="list_requests",
    ),
    pytest.param(
        "list_requests", (), {}, "GET", "/v1/approvals/requests", {}, None, id="list_requests-no-filters"
    ),
    pytest.param("health", (), {}, "GET", "/v1/health", {}, None, id="health"),
    pytest.param("get_tenant", (), {}, "GET", "/v1/tenant", {}, None, id="get_tenant"),
    pytest.param(
        "list_policies", (), dict(limit=1), "GET", "/v1/policies", {"limit": "1"}, None, id="list_policies"
    ),
    pytest.param(
        "upload_receipts",
        ([{"id": "r1", "sig": b"\x01"}, b"\xff\x00"],),
        {},
        "POST",
        "/v1/receipts",
        {},
        {"receipts": [{"id": "r1", "sig": "01"}, "ff00"]},
        id="upload_receipts",
    ),
    pytest.param(
        "approve_request",
        ("r1",),
        dict(approver=b"\xaa\xbb"),
        "POST",
        "/v1/approvals/requests/r1/approve",
        {},
        {"approver": "aabb"},
        id="approve",
    ),
    pytest.param(
        "approve_request",
        ("r1",),
        {},
        "POST",
        "/v1/approvals/requests/r1/approve",
        {},
        {},
        id="approve-anonymous",
    ),
    pytest.param(
        "deny_request",
        ("r1",),
        dict(reason="too risky"),
        "POST",
        "/v1/approvals/requests/r1/deny",
        {},
        {"reason": "too risky"},
        id="deny",
    ),
    pytest.param(
        "deny_request", ("r1",), {}, "POST", "/v1/approvals/requests/r1/deny", {}, {}, id="deny-no-reason"
    ),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name, args, kwargs, method, path, query, body", REQUEST_CASES)
def test_request_shape(kind, name, args, kwargs, method, path, query, body):
    server = Server(json_body={"id": "r1", "status": "pending"})

    result = invoke(kind, server, name, *args, **kwargs)

    assert result == {"id": "r1", "status": "pending"}
    request = server.last
    assert request.method == method
    assert request.url.raw_path.split(b"?")[0].decode() == path
    assert dict(request.url.params) == query
    assert request.headers["Authorization"] == f"Bearer {API_KEY}"
    assert request.headers["User-Agent"] == f"orvex-cloud-python/{__version__}"
    assert server.last_json() == body
    if body is not None:
        assert request.headers["Content-Type"] == "application/json"


class _PublicKey:
    def to_bytes(self):
        return b"\x12\x34"


def test_approver_key_object_is_sent_as_hex():
    server = Server()
    invoke("sync", server, "approve_request", "r1", approver=_PublicKey())
    assert server.last_json() == {"approver": "1234"}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("path", ["schemas", "/schemas"])
def test_send_is_relative_to_api_root_and_returns_raw_response(kind, path):
    server = Server(status=409, json_body={"error": {"code": "agent_not_pending"}})

    resp = invoke(kind, server, "_send", "POST", path, json={"tools": [], "key": b"\x01"})

    assert isinstance(resp, httpx.Response) and resp.status_code == 409
    assert str(server.last.url) == BASE + "/v1/schemas"
    assert server.last_json() == {"tools": [], "key": "01"}


@pytest.mark.parametrize("path", ["https://elsewhere.test/steal", "//elsewhere.test/steal", "", "/"])
def test_send_refuses_paths_outside_the_api_root(path):
    server = Server()
    with pytest.raises(ValueError, match="relative"):
        invoke("sync", server, "_send", "GET", path)
    assert server.requests == []


@pytest.mark.parametrize(
    "kwargs, where",
    [
        (dict(metadata={"items": [1, object()]}), "metadata.items[1]"),
        (dict(metadata={"when": math.nan}), "metadata.when"),
        (dict(metadata={1: "x"}), "metadata"),
        (dict(metadata={"odd key": {"v": (1.5, complex(1, 2))}}), "metadata['odd key'].v[1]"),
    ],
)
def test_unencodable_body_names_the_key_path(kwargs, where):
    server = Server()
    with pytest.raises(OrvexCloudError) as info:
        invoke("sync", server, "create_request", **kwargs)
    assert where in str(info.value)
    assert info.value.code == "invalid_request"
    assert server.requests == []


def test_circular_body_is_an_error_not_a_recursion_crash():
    loop = {"a": []}
    loop["a"].append(loop)
    with pytest.raises(OrvexCloudError, match=r"circular reference at metadata\.a\[0\]"):
        invoke("sync", Server(), "create_request", metadata=loop)


@pytest.mark.parametrize(
    "name, kwargs, error",
    [
        ("get_request", dict(request_id=""), ValueError),
        ("get_request", dict(request_id=7), TypeError),
        ("list_requests", dict(limit=0), ValueError),
        ("upload_receipts", dict(receipts={"id": "r1"}), TypeError),
    ],
)
def test_bad_arguments_fail_before_sending(name, kwargs, error):
    server = Server()
    with pytest.raises(error):
        invoke("sync", server, name, **kwargs)
    assert server.requests == []


# --------------------------------------------------------------------------- error mapping


def _err(code, message="server says no", remediation=""):
    return {"error": {"code": code, "message": message, "remediation": remediation}}


ERROR_CASES = [
    pytest.param(401, _err("invalid_api_key"), None, AuthenticationError, "invalid_api_key", id="401"),
    pytest.param(403, _err("forbidden"), None, AuthenticationError, "forbidden", id="403"),
    pytest.param(404, _err("not_found"), None, NotFoundError, "not_found", id="404"),
    pytest.param(404, {"detail": "Not Found"}, None, NotFoundError, "not_found", id="404-foreign-shape"),
    pytest.param(409, _err("agent_not_pending"), None, ConflictError, "agent_not_pending", id="409"),
    pytest.param(429, _err("rate_limited"), {"Retry-After": "7"}, RateLimitError, "rate_limited", id="429"),
    pytest.param(500, _err("internal"), None, ServerError, "internal", id="500"),
    pytest.param(503, None, None, ServerError, "server_error", id="503-no-body"),
    pytest.param(422, _err("validation_error"), None, OrvexCloudError, "validation_error", id="422"),
    pytest.param(400, "plain text failure", None, OrvexCloudError, "http_400", id="400-text"),
    pytest.param(
        409,
        _err("approval_denied", "denied by alice"),
        None,
        ApprovalDeniedError,
        "approval_denied",
        id="denied",
    ),
    pytest.param(
        410, _err("approval_expired", "expired"), None, ApprovalExpiredError, "approval_expired", id="expired"
    ),
]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("status, body, headers, cls, code", ERROR_CASES)
def test_error_status_mapping(kind, status, body, headers, cls, code):
    if isinstance(body, str):
        server = Server(status=status, content=body.encode(), headers=headers)
    elif body is None:
        server = Server(status=status, content=b"", headers=headers)
    else:
        server = Server(status=status, json_body=body, headers=headers)

    with pytest.raises(OrvexCloudError) as info:
        invoke(kind, server, "get_request", "r1")

    err = info.value
    assert type(err) is cls
    assert err.status_code == status
    assert err.code == code
    expected_body = body if body is not None else ""
    assert err.body == expected_body
    assert API_KEY not in str(err) and API_KEY not in err.remediation


def test_error_messages_and_remediations_are_useful():
    def fail(status, body, headers=None):
        with pytest.raises(OrvexCloudError) as info:
            invoke("sync", Server(status=status, json_body=body, headers=headers), "get_tenant")
        return info.value

    auth = fail(401, _err("invalid_api_key", "unknown key", "Create a key in the dashboard."))
    assert str(auth) == "Orvex Cloud rejected the API key (HTTP 401): unknown key (GET /v1/tenant)"
    assert auth.remediation.startswith("Create a key in the dashboard.")
    assert "ORVEX_API_KEY" in auth.remediation

    limited = fail(429, _err("rate_limited"), {"Retry-After": "7"})
    assert limited.retry_after == 7.0
    assert "Retry after 7 seconds" in limited.remediation

    missing = fail(404, {"detail": "Not Found"})
    assert "Not Found" in str(missing) and "HTTP 404" in str(missing)

    denied = fail(409, _err("approval_denied", "denied by alice"))
    assert str(denied) == "denied by alice"


def test_redirect_is_reported_not_followed():
    server = Server(status=307, content=b"", headers={"Location": "https://elsewhere.test/v1/tenant"})
    with pytest.raises(OrvexCloudError) as info:
        invoke("sync", server, "get_tenant")
    assert "https://elsewhere.test/v1/tenant" in str(info.value)
    assert "ORVEX_CONTROL_PLANE_URL" in info.value.remediation
    assert len(server.requests) == 1


def test_module_and_method_handle_response_agree():
    ok = httpx.Response(201, json={"id": "r1"})
    conflict = httpx.Response(409, json=_err("agent_not_pending"))
    with OrvexCloudClient(API_KEY, BASE) as client:
        assert _handle_response(ok) == client._handle_response(ok) == {"id": "r1"}
        for handle in (_handle_response, client._handle_response):
            with pytest.raises(ConflictError) as info:
                handle(conflict)
            assert (info.value.status_code, info.value.code) == (409, "agent_not_pending")
    assert _handle_response(httpx.Response(204)) is None


@pytest.mark.parametrize("kind", KINDS)
def test_non_json_success_body_is_invalid_response(kind):
    server = Server(status=200, content=b"<html>login</html>", headers={"Content-Type": "text/html"})

    with pytest.raises(OrvexCloudError) as info:
        invoke(kind, server, "health")

    err = info.value
    assert type(err) is OrvexCloudError
    assert (err.status_code, err.code, err.body) == (200, "invalid_response", "<html>login</html>")
    assert isinstance(err.__cause__, ValueError)
    assert "ORVEX_CONTROL_PLANE_URL" in err.remediation


def test_json_that_is_not_an_object_is_invalid_response():
    with pytest.raises(OrvexCloudError) as info:
        invoke("sync", Server(json_body=["a"]), "get_request", "r1")
    assert info.value.code == "invalid_response"


# --------------------------------------------------------------------------- bounded answers

CHUNK = 64 * 1024


class StreamedBody(httpx.SyncByteStream, httpx.AsyncByteStream):
    """A body of ``size`` bytes sent in chunks, recording how much the client pulled."""

    def __init__(self, size, data=None):
        self.data = data if data is not None else b"x" * size
        self.sent = 0
        self.closed = False

    def __iter__(self):
        while self.sent < len(self.data):
            chunk = self.data[self.sent : self.sent + CHUNK]
            self.sent += len(chunk)
            yield chunk

    async def __aiter__(self):
        for chunk in self:
            yield chunk

    def close(self):
        self.closed = True

    async def aclose(self):
        self.closed = True


def send_raw(kind, body, status=200, headers=None):
    """``_send("GET", "health")`` on a fresh client against an answer streaming ``body``."""

    def handler(request):
        return httpx.Response(status, headers=headers, stream=body)

    options = dict(base_url=BASE, transport=httpx.MockTransport(handler))
    if kind == "sync":
        with OrvexCloudClient(API_KEY, **options) as client:
            return client._send("GET", "health")

    async def run():
        async with AsyncOrvexCloudClient(API_KEY, **options) as client:
            return await client._send("GET", "health")

    return asyncio.run(run())


TOO_LARGE = MAX_RESPONSE_BYTES * 3


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "status, headers, make_body, declared",
    [
        # A declared size over the limit is refused before a byte of the body is read.
        (200, {"Content-Length": str(TOO_LARGE)}, lambda: StreamedBody(TOO_LARGE), TOO_LARGE),
        (500, {"Content-Length": str(TOO_LARGE)}, lambda: StreamedBody(TOO_LARGE), TOO_LARGE),
        # Without one, or with one that lies, reading stops at the limit.
        (200, None, lambda: StreamedBody(TOO_LARGE), None),
        (404, {"Content-Length": "10"}, lambda: StreamedBody(TOO_LARGE), None),
        # The limit counts decoded bytes: a small compressed answer may unpack to gigabytes.
        (
            200,
            {"Content-Encoding": "gzip"},
            lambda: StreamedBody(0, gzip.compress(b"0" * (MAX_RESPONSE_BYTES + 1))),
            None,
        ),
    ],
    ids=["declared", "declared-error-status", "chunked", "lying-length", "gzip"],
)
def test_oversized_answer_is_refused_without_reading_it_whole(kind, status, headers, make_body, declared):
    body = make_body()
    with pytest.raises(ResponseTooLargeError) as info:
        send_raw(kind, body, status, headers)

    err = info.value
    assert isinstance(err, OrvexCloudError)
    assert (err.status_code, err.code, err.limit, err.size) == (
        status,
        "response_too_large",
        MAX_RESPONSE_BYTES,
        declared,
    )
    assert "GET /v1/health" in str(err) and str(MAX_RESPONSE_BYTES) in str(err)
    assert body.closed
    if declared is not None:
        assert body.sent == 0
    else:
        assert body.sent <= MAX_RESPONSE_BYTES + CHUNK


@pytest.mark.parametrize("kind", KINDS)
def test_answer_of_exactly_the_limit_is_read(kind):
    body = StreamedBody(MAX_RESPONSE_BYTES)
    resp = send_raw(kind, body, headers={"Content-Length": str(MAX_RESPONSE_BYTES)})
    assert resp.content == body.data and body.closed


BIG = 200_000


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "status, content, name, code",
    [
        (502, b"<html>" + b"proxy error " * BIG + b"</html>", "health", "server_error"),
        (
            400,
            json.dumps(
                {"error": {"code": "bad", "message": "m" * BIG, "remediation": "r" * BIG}, "pad": "p" * BIG}
            ).encode(),
            "health",
            "bad",
        ),
        (200, b"not json " * BIG, "health", "invalid_response"),
        (200, json.dumps(["item"] * BIG).encode(), "get_tenant", "invalid_response"),
    ],
    ids=["error-text", "error-json", "not-json", "not-an-object"],
)
def test_errors_keep_a_bounded_part_of_a_large_body(kind, status, content, name, code):
    with pytest.raises(OrvexCloudError) as info:
        invoke(kind, Server(status=status, content=content), name)

    err = info.value
    assert (err.status_code, err.code) == (status, code)
    assert isinstance(err.body, str) and 0 < len(err.body) <= 4096
    assert content.decode().startswith(err.body[:-3])
    assert len(str(err)) < 1200 and len(err.remediation) < 1200


# --------------------------------------------------------------------------- transport failures


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "exc, code, text",
    [
        (httpx.ConnectError("[Errno 111] Connection refused"), "transport_error", "could not connect"),
        (httpx.ReadTimeout("timed out"), "timeout", "within 5s"),
        (httpx.ConnectTimeout("timed out"), "timeout", "within 5s"),
        (httpx.ReadError("[Errno 104] Connection reset by peer"), "transport_error", "reset by peer"),
        (httpx.RemoteProtocolError("Server disconnected"), "transport_error", "Server disconnected"),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, Exception) else None,
)
def test_transport_failures_become_transport_error(kind, exc, code, text):
    server = Server(exc=exc)

    with pytest.raises(TransportError) as info:
        invoke(kind, server, "health", client_kwargs={"timeout": 5})

    err = info.value
    assert err.__cause__ is exc
    assert err.status_code is None and err.code == code
    assert text in str(err) and BASE in str(err)
    assert "ORVEX_CONTROL_PLANE_URL" in err.remediation


# --------------------------------------------------------------------------- URL passwords

PASSWORD = "hunter2-secret"
SECRET_BASE = f"https://svc:{PASSWORD}@cp.test"
SHOWN_BASE = "https://svc:<redacted>@cp.test"


@pytest.mark.parametrize(
    "text, shown",
    [
        (SECRET_BASE, SHOWN_BASE),
        (f"HTTP://svc:{PASSWORD}@cp.test:8443/v1/x?y=1", "HTTP://svc:<redacted>@cp.test:8443/v1/x?y=1"),
        ("https://:p%40ss@cp.test", "https://:<redacted>@cp.test"),
        ("https://svc:p@ss@cp.test/a@b", "https://svc:<redacted>@cp.test/a@b"),
        (f"at {SECRET_BASE} and http://u:v@other.test.", f"at {SHOWN_BASE} and http://u:<redacted>@other.test."),
        # Nothing to hide: no password, a port, an "@" in the path or query.
        ("https://svc@cp.test", "https://svc@cp.test"),
        ("https://cp.test:8443/a@b", "https://cp.test:8443/a@b"),
        ("https://cp.test/x?to=a:b@c", "https://cp.test/x?to=a:b@c"),
        ("mailto:a:b@c", "mailto:a:b@c"),
    ],
)
def test_url_passwords_are_masked(text, shown):
    assert _redact_urls(text) == shown


def test_clients_never_show_a_password_in_the_base_url():
    for cls in (OrvexCloudClient, AsyncOrvexCloudClient):
        client = cls(API_KEY, SECRET_BASE)
        _close(client)
        assert SHOWN_BASE in repr(client) and PASSWORD not in repr(client)
        assert client.base_url == SECRET_BASE  # what it connects to is unchanged

    bad = f"https://svc:{PASSWORD}@cp.test/?x=1"
    for base_url in (bad, f"ftp://svc:{PASSWORD}@cp.test", f"https://svc:{PASSWORD}@cp.test:port"):
        with pytest.raises(ValueError) as info:
            OrvexCloudClient(API_KEY, base_url)
        assert "svc:<redacted>@" in str(info.value) and PASSWORD not in str(info.value)
        assert info.value.__cause__ is None or PASSWORD not in str(info.value.__cause__)


@pytest.mark.parametrize("kind", KINDS)
def test_errors_never_show_a_password_in_a_url(kind):
    def fail(request):
        raise httpx.ConnectError(f"cannot reach {request.url}")

    def redirect(request):
        return httpx.Response(307, headers={"Location": SECRET_BASE + "/v1/tenant"})

    for handler, error in [(fail, TransportError), (redirect, OrvexCloudError)]:
        with pytest.raises(error) as info:
            invoke(kind, handler, "get_tenant", client_kwargs={"base_url": SECRET_BASE})
        err = info.value
        assert SHOWN_BASE in str(err)
        assert PASSWORD not in str(err) + err.remediation


# --------------------------------------------------------------------------- lifecycle


def test_closed_sync_client_refuses_every_operation():
    server = Server()
    client = OrvexCloudClient(API_KEY, BASE, transport=httpx.MockTransport(server))
    with client:
        client.health()
    assert client.closed
    client.close()  # closing twice is harmless

    for call in (client.health, lambda: client.get_request("r1"), lambda: client._send("GET", "health")):
        with pytest.raises(OrvexCloudError, match="closed"):
            call()
    with pytest.raises(OrvexCloudError, match="closed"):
        with client:
            pass
    assert len(server.requests) == 1


def test_closed_async_client_refuses_every_operation():
    server = Server()

    async def run():
        client = AsyncOrvexCloudClient(API_KEY, BASE, transport=httpx.MockTransport(server))
        async with client:
            await client.health()
        assert client.closed
        await client.aclose()
        with pytest.raises(OrvexCloudError, match="closed"):
            await client.create_request(tool="t")
        with pytest.raises(OrvexCloudError, match="closed"):
            await client._send("GET", "health")

    asyncio.run(run())
    assert len(server.requests) == 1
