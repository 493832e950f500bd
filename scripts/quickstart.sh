#!/usr/bin/env bash
# The README's two commands.
#   quickstart.sh run   install what is missing, build the program and its emulator, start it
#   quickstart.sh test  install what is missing, build everything, run the whole test suite (with
#                       the short fuzz runs), then the whole suite again under ASan + UBSan
# No test is retried: a test that fails once fails the command. The test command prints where
# its time went at the end, also when it fails.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_BUILD_DIR:-$ROOT/build}
MODE=${1:-run}
case "$MODE" in
  run|test) ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
esac

# Phase timing: "name seconds" lines, printed as a table when the script ends.
TIMES=()
phase_start=$(date +%s)
phase_end() {
  local now
  now=$(date +%s)
  TIMES+=("$1 $((now - phase_start))")
  phase_start=$now
}
print_times() {
  local rc=$? total=0 line name secs
  if [ "$MODE" = test ] && [ ${#TIMES[@]} -gt 0 ]; then
    echo "quickstart: where the time went"
    for line in "${TIMES[@]}"; do
      name=${line% *}; secs=${line##* }
      total=$((total + secs))
      printf '  %-16s %4d min %02d s\n' "$name" $((secs / 60)) $((secs % 60))
    done
    printf '  %-16s %4d min %02d s\n' total $((total / 60)) $((total % 60))
  fi
  return $rc
}
trap print_times EXIT

./scripts/setup.sh "$MODE"
phase_end install

# Benchmarks are built by scripts/run-benchmarks.sh, which runs them; neither command does.
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ZVX_BUILD_TYPE:-RelWithDebInfo} \
  -DZVX_BUILD_BENCHMARKS=OFF >/dev/null

if [ "$MODE" = run ]; then
  # Only what runs: the program, the emulator and its DFU stand-in.
  cmake --build "$BUILD" -j"$(nproc)" --target zvx zvx-devsim zvx-dfu-util
  ZVX="$BUILD/bin/zvx"
  shift || true
  # Without the maker's devices the program runs on the emulator's default scene.
  args=()
  if ! ls /sys/bus/usb/devices/*/idVendor >/dev/null 2>&1 \
     || ! grep -qxE '3f5b|2e7e|1ff7|0603' /sys/bus/usb/devices/*/idVendor 2>/dev/null; then
    if [ -x "$BUILD/bin/zvx-devsim" ]; then
      args+=(--simulate)
    fi
  fi
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ $# -eq 0 ]; then
    # No display: the headless listing is the program's job here.
    exec "$ZVX" "${args[@]}" --list-devices
  fi
  exec "$ZVX" "${args[@]}" "$@"
fi

cmake --build "$BUILD" -j"$(nproc)"
phase_end build

# The short fuzz runs: each target replays its committed corpus and explores a few seconds
# more; the long runs are scripts/fuzz-long.sh.
# Most tests wait on device timers rather than the CPU: two per core.
export ZVX_TEST_JOBS=${ZVX_TEST_JOBS:-$((2 * $(nproc)))}
(cd "$BUILD" && ZVX_FUZZ_SECONDS=${ZVX_FUZZ_SECONDS:-5} \
   ctest --output-on-failure -j"$ZVX_TEST_JOBS" --timeout 900) || { phase_end "plain suite"; exit 1; }
phase_end "plain suite"

# The same suite under AddressSanitizer + UndefinedBehaviorSanitizer in its own build folder;
# any report fails the command. ZVX_SKIP_SANITIZED=1 leaves it out (local runs).
if [ "${ZVX_SKIP_SANITIZED:-0}" != 1 ]; then
  export ZVX_ASAN_BUILD_DIR=${ZVX_ASAN_BUILD_DIR:-$ROOT/build-asan}
  ./scripts/run-sanitized-tests.sh --build-only || { phase_end "sanitized build"; exit 1; }
  phase_end "sanitized build"
  rc=0
  ./scripts/run-sanitized-tests.sh --no-build || rc=$?
  phase_end "sanitized suite"
  exit $rc
fi
