#!/usr/bin/env bash
# Builds the bar codec and bundle fuzz targets with clang (ASan + UBSan + libFuzzer) in their own build
# folder and runs each for a bounded time on a copy of its committed seed corpus.
#   ZVX_FUZZ_BUILD_DIR  build folder (default: <repo>/build-fuzz)
#   ZVX_FUZZ_SECONDS    run time per target (default: 20)
# Exit 77 (ctest: skipped) when clang is not installed; any crash or failed property fails.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${ZVX_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${ZVX_FUZZ_SECONDS:-20}
TARGETS=(fuzz_reply_decode fuzz_packet_parse fuzz_reassembly fuzz_bundle fuzz_fence_records fuzz_usbfacts)

CLANGXX=$(command -v clang++ || true)
if [ -z "$CLANGXX" ]; then
  echo "fuzz: skipped: clang++ is not installed"
  exit 77
fi

generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
mkdir -p "$BUILD"
cmake -S "$HERE" -B "$BUILD" "${generator[@]}" -DCMAKE_CXX_COMPILER="$CLANGXX" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$BUILD/configure.log" 2>&1 || { cat "$BUILD/configure.log"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
summary=()
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t"
  mkdir -p "$work" "$BUILD/artifacts/$t"
  log="$BUILD/$t.log"
  echo "fuzz: running $t for ${SECONDS_PER_TARGET}s"
  max_len=4096
  [ "$t" = fuzz_bundle ] && max_len=16384 # tar blocks are 512 bytes
  if ! "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$BUILD/artifacts/$t/" \
       "$work" "$HERE/corpus/$t" >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "fuzz: $t FAILED (artifacts in $BUILD/artifacts/$t)"
    exit 1
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n1 || true)
  summary+=("$t: ${execs:-?} executions, ${cov:-cov: ?}")
done
echo "fuzz: summary"
for line in "${summary[@]}"; do echo "  $line"; done
