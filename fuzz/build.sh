#!/usr/bin/env bash
# Builds the libFuzzer harness with AddressSanitizer and UndefinedBehaviorSanitizer
# from the native units (no Python binding): fuzz/build/fuzz_reader.
#   CXX=clang++-15 bash fuzz/build.sh      # another clang; default clang++-14
set -euo pipefail
cd "$(dirname "$0")/.."
CXX="${CXX:-clang++-14}"
OUT=fuzz/build
mkdir -p "$OUT"
mapfile -t SOURCES < <(ls cpp/*.cpp | grep -v '/_pml_core[^/]*\.cpp$')
# Any undefined behaviour stops the run, as a memory error does.
"$CXX" -std=c++17 -g -O1 -fno-omit-frame-pointer \
    -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all \
    -Icpp "${SOURCES[@]}" fuzz/fuzz_reader.cpp \
    $(pkg-config --cflags --libs libpcre2-8 libhs) -pthread \
    -o "$OUT/fuzz_reader"
echo "$OUT/fuzz_reader"
