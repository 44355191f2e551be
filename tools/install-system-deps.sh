#!/usr/bin/env bash
# System packages (Debian/Ubuntu): PCRE2 and pkg-config for the native build,
# Chromium for the report's browser test. Quick when all are installed.
set -euo pipefail
missing=()
pkg-config --exists libpcre2-8 2>/dev/null || missing+=(libpcre2-dev pkg-config)
[ -x /usr/bin/chromium ] || missing+=(chromium)
if [ ${#missing[@]} -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
