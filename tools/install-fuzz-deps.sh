#!/usr/bin/env bash
# System packages of the fuzzing harness (Debian/Ubuntu): clang with its
# libFuzzer and sanitizer runtimes, on top of the native build's own.
set -euo pipefail
cd "$(dirname "$0")/.."
bash tools/install-system-deps.sh
CXX="${CXX:-clang++-14}"
RT="$("$CXX" -print-resource-dir 2>/dev/null)/lib/linux/libclang_rt.fuzzer-x86_64.a" || true
if command -v "$CXX" >/dev/null 2>&1 && [ -f "$RT" ]; then
    exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends clang-14 libclang-rt-14-dev
