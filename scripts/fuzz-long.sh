#!/usr/bin/env bash
# Runs every fuzz target for MINUTES minutes each (default 60), then merges what it found into
# a minimised corpus per target under build-fuzz/corpus-min/<target> (copy it over
# tests/fuzz/corpus/<target> to keep it). Crashes land in build-fuzz/artifacts/<target>.
#   scripts/fuzz-long.sh [MINUTES]
# ZVX_FUZZ_RUNS=N ends a target early once it has run N inputs (e.g. 1000000).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
MINUTES=${1:-60}
# 0 would mean "no limit" to libFuzzer.
case "$MINUTES" in ''|*[!0-9]*|0) echo "usage: $0 [MINUTES >= 1]" >&2; exit 2 ;; esac
BUILD=${ZVX_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
export ZVX_FUZZ_BUILD_DIR=$BUILD
export ZVX_FUZZ_SECONDS=$((MINUTES * 60))
. tests/fuzz/fuzz-tmpdir.sh
tests/fuzz/run-fuzzers.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export QT_LOGGING_RULES=${QT_LOGGING_RULES:-qt.*=false}
read -r -a TARGETS <<<"${ZVX_FUZZ_TARGETS:-$(tr '\n' ' ' <"$BUILD/targets.txt")}"
for t in "${TARGETS[@]}"; do
  out="$BUILD/corpus-min/$t"
  rm -rf "$out"
  mkdir -p "$out"
  "$BUILD/$t" -merge=1 -max_len=16384 -timeout=10 "$out" "$BUILD/corpus/$t" "tests/fuzz/corpus/$t" \
    >"$BUILD/$t.merge.log" 2>&1 || { tail -n 30 "$BUILD/$t.merge.log"; exit 1; }
  echo "fuzz: $t minimised corpus: $(ls "$out" | wc -l) inputs in $out"
done
