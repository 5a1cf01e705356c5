"""The public names of every module, native or Python, against one explicit table.

A module's own names must say they belong to it (`__module__`, a logger's name); the names it
imports must be the very objects of the module they come from, since callers and tests patch
them there. A removed, renamed or stray public name fails here, and so does a stub that lists a
different set.
"""

import ast
import importlib
import logging
import pathlib
import sys
from typing import Dict, NamedTuple, Tuple

import pytest

import orvex_cloud


class Exports(NamedTuple):
    own: Tuple[str, ...]  # defined by the module itself
    imported: Dict[str, str] = {}  # name -> module it is imported from
    host_modules: Tuple[str, ...] = ()  # modules stored as attributes (`import time`)
    aliases: Dict[str, str] = {}  # name -> own name it is bound to (`Alias = Own`)


def _importable(name):
    try:
        importlib.import_module(name)
    except ImportError:
        return False
    return True


# With the core library's Temporal support (the stand-in needs the SDK) `temporal` re-exports
# its plugin; without it the module's own stub takes the name.
_CORE_TEMPORAL = _importable("orvex.temporal")

NATIVE = {
    "_bridge": Exports(own=("NativeCoroutine", "NativeFunction")),
    "petition": Exports(
        own=("ApprovalRequestPayload", "build_approval_request_payload", "logger"),
        imported={"OrvexCloudError": "orvex_cloud.exceptions", "dataclass": "dataclasses"},
        host_modules=("logging",),
    ),
    "approval": Exports(
        own=(
            "cloud_approval",
            "async_cloud_approval",
            "temporal_cloud_approval",
            "TemporalCloudApprovalHandler",
            "logger",
        ),
        imported={
            "OrvexCloudClient": "orvex_cloud.client",
            "AsyncOrvexCloudClient": "orvex_cloud.client",
            "OrvexCloudError": "orvex_cloud.exceptions",
            "ApprovalDeniedError": "orvex_cloud.exceptions",
            "ApprovalExpiredError": "orvex_cloud.exceptions",
            "ApprovalTimeoutError": "orvex_cloud.exceptions",
            "build_approval_request_payload": "orvex_cloud.petition",
        },
        host_modules=("asyncio", "base64", "hashlib", "logging", "time"),
    ),
    "redaction": Exports(own=("redact_text", "redact", "redact_dict", "redact_list"), host_modules=("re",)),
    "models": Exports(
        own=(
            "ConnectTokenPayload",
            "ConnectConfig",
            "BootstrapCheck",
            "ClaimAgentResult",
            "BootstrapReport",
            "ApprovalResponseRecord",
            "ApprovalRequestRecord",
            "ApprovalPolicyRecord",
        ),
        imported={
            "dataclass": "dataclasses",
            "field": "dataclasses",
            "redact_dict": "orvex_cloud.redaction",
            "redact_text": "orvex_cloud.redaction",
        },
    ),
    "connect": Exports(
        own=(
            "parse_connect_token",
            "connect_config_from_token",
            "apply_connect_config",
            "claim_agent",
            "doctor",
            "connect",
            "logger",
        ),
        imported={
            "OrvexCloudClient": "orvex_cloud.client",
            "AsyncOrvexCloudClient": "orvex_cloud.client",
            "OrvexCloudError": "orvex_cloud.exceptions",
            "AuthenticationError": "orvex_cloud.exceptions",
            "BootstrapCheck": "orvex_cloud.models",
            "BootstrapReport": "orvex_cloud.models",
            "ClaimAgentResult": "orvex_cloud.models",
            "ConnectConfig": "orvex_cloud.models",
            "ConnectTokenPayload": "orvex_cloud.models",
        },
        host_modules=("base64", "json", "logging", "os"),
    ),
    "toolport": Exports(
        own=(
            "CloudToolportApprovalClient",
            "CloudToolportVerifier",
            "resolve_toolport_approval",
            "with_cloud_approval",
            "report_schema",
            "report_schema_sync",
            "report_toolport_server",
            "report_toolport_server_sync",
            "logger",
        ),
        imported={
            "AsyncOrvexCloudClient": "orvex_cloud.client",
            "OrvexCloudError": "orvex_cloud.exceptions",
            "ApprovalDeniedError": "orvex_cloud.exceptions",
            "ApprovalExpiredError": "orvex_cloud.exceptions",
            "ToolportApprovalError": "orvex_cloud.exceptions",
            "ToolportApprovalDenied": "orvex_cloud.exceptions",
            "ToolportApprovalTimeout": "orvex_cloud.exceptions",
            "observe_first_from_env": "orvex_cloud.enforcement",
        },
        host_modules=("asyncio", "dataclasses", "logging", "os"),
        aliases={"SecureToolportClient": "CloudToolportApprovalClient"},
    ),
    "nodeflow": Exports(
        own=("nodeflow_cloud_approval", "OrvexMiddleware", "OrvexToolNode", "logger"),
        imported={
            "AsyncOrvexCloudClient": "orvex_cloud.client",
            "ApprovalDeniedError": "orvex_cloud.exceptions",
            "ApprovalExpiredError": "orvex_cloud.exceptions",
            "ApprovalTimeoutError": "orvex_cloud.exceptions",
            "build_approval_request_payload": "orvex_cloud.petition",
            "observe_first_from_env": "orvex_cloud.enforcement",
        },
        host_modules=("asyncio", "logging", "os"),
    ),
    "temporal": Exports(
        own=("OrvexPluginConfig", "configure_temporal_worker", "logger")
        + (() if _CORE_TEMPORAL else ("OrvexPlugin",)),
        imported={"observe_first_from_env": "orvex_cloud.enforcement"}
        | ({"OrvexPlugin": "orvex.temporal"} if _CORE_TEMPORAL else {}),
        host_modules=("logging", "os"),
    ),
}

# The Python layer declares its exports in __all__; what it merely imports is not exported.
PYTHON = {
    "client": Exports(
        own=(
            "DEFAULT_BASE_URL",
            "DEFAULT_DASHBOARD_URL",
            "DEFAULT_TIMEOUT",
            "MAX_RESPONSE_BYTES",
            "OrvexCloudClient",
            "AsyncOrvexCloudClient",
        )
    ),
    "exceptions": Exports(
        own=(
            "OrvexCloudError",
            "AuthenticationError",
            "NotFoundError",
            "ConflictError",
            "RateLimitError",
            "ServerError",
            "TransportError",
            "ResponseTooLargeError",
            "ApprovalDeniedError",
            "ApprovalExpiredError",
            "ApprovalTimeoutError",
            "ToolportApprovalError",
            "ToolportApprovalDenied",
            "ToolportApprovalTimeout",
        )
    ),
    "enforcement": Exports(own=("ENV_ENFORCEMENT", "ENV_DRY_RUN", "observe_first_from_env")),
    "providers": Exports(own=("CloudReceiptSink",)),
}

MODULES = {**NATIVE, **PYTHON}


def load(name):
    return importlib.import_module(f"orvex_cloud.{name}")


def expected_names(exports):
    return {*exports.own, *exports.imported, *exports.host_modules, *exports.aliases}


def public_names(module):
    """__all__ where the module declares it, else every name without a leading underscore."""
    if hasattr(module, "__all__"):
        assert len(module.__all__) == len(set(module.__all__)), "a name listed twice in __all__"
        return set(module.__all__)
    return {attr for attr in dir(module) if not attr.startswith("_")}


@pytest.mark.parametrize("name", sorted(MODULES))
def test_public_names_match_the_table(name):
    assert public_names(load(name)) == expected_names(MODULES[name])


@pytest.mark.parametrize("name", sorted(MODULES))
def test_own_names_belong_to_the_module(name):
    module = load(name)
    for attr in MODULES[name].own:
        value = getattr(module, attr)
        if isinstance(value, logging.Logger):
            assert value is logging.getLogger(module.__name__), attr
        elif callable(value):
            assert value.__module__ == module.__name__, attr
            assert value.__name__ == attr, attr


@pytest.mark.parametrize("name", sorted(NATIVE))
def test_imported_names_are_the_source_objects(name):
    module = load(name)
    for attr, source in NATIVE[name].imported.items():
        assert getattr(module, attr) is getattr(importlib.import_module(source), attr), attr
    for attr in NATIVE[name].host_modules:
        assert getattr(module, attr) is sys.modules[attr], attr
    for attr, target in NATIVE[name].aliases.items():
        assert getattr(module, attr) is getattr(module, target), attr


def stub_public_names(path):
    """Public names a stub declares: definitions, annotated names and explicit re-exports
    (`import x as x`, `from m import y as y`), as type checkers read them."""
    names = set()

    def visit(statements):
        for node in statements:
            if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef, ast.ClassDef)):
                names.add(node.name)
            elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name):
                names.add(node.target.id)
            elif isinstance(node, ast.Assign):
                names.update(t.id for t in node.targets if isinstance(t, ast.Name))
            elif isinstance(node, (ast.Import, ast.ImportFrom)):
                names.update(a.asname for a in node.names if a.asname and a.asname == a.name.split(".")[-1])
            elif isinstance(node, ast.If):
                visit(node.body)
                visit(node.orelse)

    visit(ast.parse(path.read_text(encoding="utf-8")).body)
    return {n for n in names if not n.startswith("_")}


@pytest.mark.parametrize("name", sorted(NATIVE))
def test_stub_declares_the_same_public_names(name):
    stub = pathlib.Path(orvex_cloud.__file__).parent / f"{name}.pyi"
    assert stub_public_names(stub) == expected_names(NATIVE[name])


def test_the_installed_distribution_carries_the_package_version():
    # The build reads the version from orvex_cloud/__init__.py; both must name the same one.
    from importlib.metadata import version

    assert version("orvex-cloud") == orvex_cloud.__version__
