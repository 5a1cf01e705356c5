#!/usr/bin/env bash
# Installs headless Chromium and its driver from Debian for the browser tests of the reviewer
# pages, when they are missing and this runs as root with apt-get. Elsewhere it only says so:
# the browser tests then skip with the reason (in CI as root they fail instead).
set -euo pipefail
if command -v chromedriver >/dev/null 2>&1 && { command -v chromium >/dev/null 2>&1 || command -v chromium-browser >/dev/null 2>&1; }; then
  exit 0
fi
if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null 2>&1; then
  echo "== installing chromium and chromium-driver (browser tests)"
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -q >/dev/null && apt-get install -y -q chromium chromium-driver >/dev/null; }; then
    echo "== could not install chromium and chromium-driver: the browser tests will report it"
  fi
else
  echo "== chromium / chromedriver missing and not root with apt-get: the browser tests will skip"
fi
