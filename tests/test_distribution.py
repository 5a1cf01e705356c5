"""What the release files hold: the wheels only the package, the sdist what a build needs.

Runs when ORVEX_DIST names a folder of files made by scripts/wheels (scripts/test_wheels sets it).
"""

import os
import pathlib
import re
import tarfile
import zipfile

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
DIST = os.environ.get("ORVEX_DIST")
pytestmark = pytest.mark.skipif(
    not DIST, reason="ORVEX_DIST unset: run scripts/wheels, then scripts/test_wheels"
)

MODULES = ("petition", "approval", "toolport", "nodeflow", "temporal", "connect", "models", "redaction")
NOT_SHIPPED = (
    "stand_ins",
    "local_control_plane",
    "tests",
    "bench",
    "examples",
    "orvex/",
    "orvex_core",
    "fuzz",
)


def source_version() -> str:
    text = (ROOT / "src" / "orvex_cloud" / "__init__.py").read_text(encoding="utf-8")
    match = re.search(r'^__version__ = "([^"]+)"$', text, re.M)
    assert match, "orvex_cloud/__init__.py names no __version__"
    return match.group(1)


def wheels() -> list:
    found = sorted(pathlib.Path(DIST).glob("*.whl"))
    assert found, f"no wheel in {DIST}"
    return found


def test_each_wheel_holds_the_package_and_nothing_else():
    version = source_version()
    for wheel in wheels():
        assert re.search(r"-cp3\d+-cp3\d+-manylinux_\d+_\d+_\w+\.whl$", wheel.name), wheel.name
        assert f"-{version}-" in wheel.name
        names = zipfile.ZipFile(wheel).namelist()
        outside = [
            n for n in names if not n.startswith(("orvex_cloud/", f"orvex_cloud-{version}.dist-info/"))
        ]
        # auditwheel may add a folder of grafted libraries beside the package; none is expected.
        assert outside == [], f"{wheel.name} ships {outside}"
        for module in MODULES:
            assert any(re.fullmatch(rf"orvex_cloud/{module}\.cpython-3\d+-.*\.so", n) for n in names), module
            assert f"orvex_cloud/{module}.pyi" in names
        for name in (
            "client.py",
            "exceptions.py",
            "enforcement.py",
            "providers.py",
            "py.typed",
            "__init__.py",
        ):
            assert f"orvex_cloud/{name}" in names
        assert not [n for n in names if any(part in n for part in NOT_SHIPPED)]


def test_sdist_holds_the_build_inputs_and_none_of_the_tests():
    (sdist,) = pathlib.Path(DIST).glob("*.tar.gz")
    with tarfile.open(sdist) as archive:
        names = {name.split("/", 1)[1] for name in archive.getnames() if "/" in name}
    for needed in (
        "pyproject.toml",
        "CMakeLists.txt",
        "README.md",
        "PKG-INFO",
        "src/orvex_cloud/__init__.py",
    ):
        assert needed in names
    tracked_native = {
        str(p.relative_to(ROOT)) for p in (ROOT / "src").rglob("*") if p.suffix in (".cpp", ".hpp")
    }
    assert tracked_native <= names, tracked_native - names
    assert not [n for n in names if n.startswith(NOT_SHIPPED) or "/stand_ins/" in n]
