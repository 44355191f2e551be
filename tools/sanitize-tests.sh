#!/usr/bin/env bash
# Builds the extension with AddressSanitizer and UndefinedBehaviorSanitizer
# (GCC) into build-asan/ and runs the whole test suite against it. Any memory
# error or undefined behaviour aborts the run. Arguments go to pytest (default:
# the whole suite).
set -euo pipefail
cd "$(dirname "$0")/.."
# The build's own tools, when the environment lacks them (a package install
# brings them only into its isolated build environment).
python -c "import pybind11" 2>/dev/null || python -m pip install --quiet "pybind11>=2.12"
command -v ninja >/dev/null || python -m pip install --quiet ninja
command -v cmake >/dev/null || python -m pip install --quiet cmake
PKG="$PWD/build-asan/pkg/varnell"
mkdir -p "$PKG"
for f in python/varnell/*.py python/varnell/*/; do
    case "$f" in *__pycache__*) continue ;; esac
    ln -sfn "$PWD/${f%/}" "$PKG/"
done
FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" -DCMAKE_CXX_FLAGS="$FLAGS" \
    -DCMAKE_MODULE_LINKER_FLAGS="-fsanitize=address,undefined" \
    -DVARNELL_MODULE_DIR="$PKG" \
    -Dpybind11_DIR="$(python -c 'import pybind11; print(pybind11.get_cmake_dir())')" >/dev/null
cmake --build build-asan -j1
# The interpreter is not instrumented: the runtime must be loaded first (with
# the C++ library, whose exception entry points it wraps), and the
# interpreter's own allocations are never freed by design, so leaks are not
# reported.
LD_PRELOAD="$(gcc -print-file-name=libasan.so):$(gcc -print-file-name=libstdc++.so)" \
ASAN_OPTIONS="detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
PYTHONPATH="$PWD/build-asan/pkg" \
    python -m pytest -q -p no:cacheprovider --capture=sys "${@:-tests}"
