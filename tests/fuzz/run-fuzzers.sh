#!/usr/bin/env bash
# Builds the fuzz targets with clang (ASan + UBSan + libFuzzer) in their own build folder and
# runs each for a bounded time on a copy of its committed seed corpus.
#   ZVX_FUZZ_BUILD_DIR  build folder (default: <repo>/build-fuzz)
#   ZVX_FUZZ_SECONDS    run time per target (default: 20)
#   ZVX_FUZZ_TARGETS    space-separated subset of the targets (default: all)
#   ZVX_FUZZ_RUNS       stop a target after this many executions, if sooner (default: no limit)
# Exit 77 (ctest: skipped) when clang is not installed; any crash or failed property fails.
set -euo pipefail
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)
BUILD=${ZVX_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${ZVX_FUZZ_SECONDS:-20}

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
cmake --build "$BUILD" -j"${ZVX_JOBS:-$(nproc)}"
read -r -a TARGETS <<<"${ZVX_FUZZ_TARGETS:-$(tr '\n' ' ' <"$BUILD/targets.txt")}"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The targets log at debug level into a handler that drops the lines; Qt's own categories stay quiet.
export QT_LOGGING_RULES=${QT_LOGGING_RULES:-qt.*=false}
. "$HERE/fuzz-tmpdir.sh"
runs=()
[ -n "${ZVX_FUZZ_RUNS:-}" ] && runs=(-runs="$ZVX_FUZZ_RUNS")
summary=()
for t in "${TARGETS[@]}"; do
  work="$BUILD/corpus/$t"
  mkdir -p "$work" "$BUILD/artifacts/$t"
  log="$BUILD/$t.log"
  echo "fuzz: running $t for ${SECONDS_PER_TARGET}s"
  max_len=4096
  # Files: tar blocks are 512 bytes, scenes and settings documents run to kilobytes.
  case "$t" in
    fuzz_bundle|fuzz_scene|fuzz_settings_file|fuzz_certificate) max_len=16384 ;;
    # A bar's reply is one 1024-byte report; longer inputs only slow the target down.
    fuzz_reply_decode) max_len=1024 ;;
  esac
  if ! "$BUILD/$t" -max_total_time="$SECONDS_PER_TARGET" "${runs[@]}" -max_len="$max_len" -timeout=10 -rss_limit_mb=2048 \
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
