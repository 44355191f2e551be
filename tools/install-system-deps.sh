#!/usr/bin/env bash
# System packages (Debian/Ubuntu) of the native build: a C++ compiler, CMake,
# pkg-config, PCRE2 and the Python headers. With --test, also what only the
# tests use: Chromium (the browser tests) and a Java runtime (PySpark runs on
# the JVM). Quick when all are installed.
set -euo pipefail
missing=()
command -v g++ >/dev/null 2>&1 || missing+=(g++)
command -v cmake >/dev/null 2>&1 || python3 -c "import cmake" 2>/dev/null || missing+=(cmake)
command -v pkg-config >/dev/null 2>&1 || missing+=(pkg-config)
pkg-config --exists libpcre2-8 2>/dev/null || missing+=(libpcre2-dev)
python3 -c "import sysconfig, os, sys; sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))" \
    || missing+=(python3-dev)
if [ "${1:-}" = "--test" ]; then
    [ -x /usr/bin/chromium ] || missing+=(chromium)
    command -v java >/dev/null 2>&1 || missing+=(default-jre-headless)
fi
if [ "${#missing[@]}" -eq 0 ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
