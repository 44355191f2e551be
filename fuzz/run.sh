#!/usr/bin/env bash
# Builds the harness if needed, writes the seed corpus if missing, and fuzzes
# for SECONDS seconds (default 60) on one core. New inputs accumulate in
# fuzz/corpus; a crash, a hang (an input over 10 s) or a sanitizer report
# stops the run with a non-zero status and leaves the input in fuzz/artifacts.
#   bash fuzz/run.sh 1800            # a longer run
#   bash fuzz/run.sh 60 -seed=1      # further arguments go to libFuzzer
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_TO_RUN="${1:-60}"
shift || true
if [ ! -x fuzz/build/fuzz_reader ] || [ -n "$(find cpp fuzz/fuzz_reader.cpp -newer fuzz/build/fuzz_reader -print -quit)" ]; then
    bash fuzz/build.sh >/dev/null
fi
if [ ! -d fuzz/corpus ]; then
    python fuzz/make_corpus.py fuzz/corpus
fi
mkdir -p fuzz/artifacts
exec fuzz/build/fuzz_reader -max_total_time="$SECONDS_TO_RUN" -max_len=16384 -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix=fuzz/artifacts/ "$@" fuzz/corpus
