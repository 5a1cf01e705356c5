"""Headless Chromium (Debian's `chromium` and `chromium-driver`) driven by Selenium, for the
reviewer-page tests. Where the browser cannot be had the tests skip and say why; in CI running
as root (where scripts/test installs it) they fail instead, so a missing install shows."""

import os
import pathlib
import shutil

import pytest

ARTIFACTS = pathlib.Path(__file__).resolve().parents[2] / "build" / "artifacts"
_BINARIES = ("chromium", "chromium-browser")


def _unavailable(reason):
    if os.environ.get("CI") and hasattr(os, "geteuid") and os.geteuid() == 0:
        pytest.fail(f"{reason}; scripts/test installs it in CI as root", pytrace=False)
    pytest.skip(reason)


def chrome_factory():
    """A function that starts one more headless browser session; closes them all on `.quit_all()`."""
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
    except ImportError:
        pytest.skip("selenium is not installed (it needs CPython 3.10 or newer)")
    binary = next((shutil.which(b) for b in _BINARIES if shutil.which(b)), None)
    driver = shutil.which("chromedriver")
    if binary is None or driver is None:
        _unavailable(
            "headless Chromium is not installed (Debian packages chromium and chromium-driver: "
            "apt-get install -y chromium chromium-driver)"
        )
    sessions = []

    def start():
        options = webdriver.ChromeOptions()
        options.binary_location = binary
        for arg in (
            "--headless=new",
            "--no-sandbox",
            "--disable-dev-shm-usage",
            "--disable-gpu",
            "--window-size=1280,1000",
            "--no-first-run",
            "--disable-extensions",
        ):
            options.add_argument(arg)
        # The driver is named outright: Selenium must not look for (or fetch) one of its own.
        session = webdriver.Chrome(service=Service(driver), options=options)
        session.implicitly_wait(0)
        sessions.append(session)
        return session

    def quit_all():
        while sessions:
            sessions.pop().quit()

    start.quit_all = quit_all
    return start


def screenshot(session, name):
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    path = ARTIFACTS / name
    session.save_screenshot(str(path))
    return path
