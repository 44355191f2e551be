#!/usr/bin/env bash
# System packages the native build needs (Debian/Ubuntu): PCRE2 and pkg-config.
set -euo pipefail
if pkg-config --exists libpcre2-8 2>/dev/null; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends libpcre2-dev pkg-config
