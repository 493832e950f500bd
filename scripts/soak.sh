#!/usr/bin/env bash
# Hot-plug soak (not part of the tests): 128 emulated devices plugged and unplugged 1000 times
# while a device controller runs and the device view model keeps one selected; prints RSS, open
# descriptors and threads at the start, every 100 cycles and at the end, then the final listing.
# Goal: memory growth under 5 % after the first 100 cycles, no descriptor or thread growth, the
# listing complete.
#   scripts/soak.sh [CYCLES=1000] [DEVICES=128]
#   ZVX_BUILD_DIR  build folder (default: build); ZVX_TIME_FACTOR (default 0.05) scales waits
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_BUILD_DIR:-$ROOT/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ZVX_BUILD_TYPE:-RelWithDebInfo} -DZVX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"${ZVX_JOBS:-$(nproc)}" --target zvx_soak zvx-devsim
export ZVX_BINARY_DIR=$BUILD
export ZVX_TIME_FACTOR=${ZVX_TIME_FACTOR:-0.05}
# Device logs go nowhere: the figures are the output.
export QT_LOGGING_RULES=${QT_LOGGING_RULES:-*.debug=false;*.info=false;*.warning=false}
exec "$BUILD/benchmarks/zvx_soak" "${1:-1000}" "${2:-128}"
