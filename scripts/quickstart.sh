#!/usr/bin/env bash
# The README's two commands.
#   quickstart.sh run   install what is missing, build, start the program
#   quickstart.sh test  install what is missing, build, run the whole test suite (with the short
#                       fuzz runs), then the whole suite again under ASan + UBSan
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_BUILD_DIR:-$ROOT/build}

./scripts/setup.sh
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ZVX_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"

case "${1:-run}" in
  run)
    shift || true
    ZVX="$BUILD/bin/zvx"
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
    ;;
  test)
    # A test that fails once is run once more: emulator-driven tests wait on a loaded 2-core machine.
    (cd "$BUILD" && ctest --output-on-failure -j"$(nproc)" --timeout 900 --repeat until-pass:2)
    # The same suite under AddressSanitizer + UndefinedBehaviorSanitizer in its own build
    # folder; any report fails the command. ZVX_SKIP_SANITIZED=1 leaves it out (local runs).
    if [ "${ZVX_SKIP_SANITIZED:-0}" != 1 ]; then
      ZVX_ASAN_BUILD_DIR=${ZVX_ASAN_BUILD_DIR:-$ROOT/build-asan} ./scripts/run-sanitized-tests.sh
    fi
    ;;
  *)
    echo "usage: $0 run|test" >&2
    exit 2
    ;;
esac
