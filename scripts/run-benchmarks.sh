#!/usr/bin/env bash
# Builds and runs every benchmark and prints its figures. Not part of the tests.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ZVX_BUILD_DIR:-$(pwd)/build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZVX_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
for b in "$BUILD"/benchmarks/bench_*; do
  [ -x "$b" ] || continue
  echo "=== $(basename "$b")"
  QT_QPA_PLATFORM=offscreen "$b" --benchmark_min_time=0.2 "$@"
done
echo "=== zvx --simulate --list-devices"
ZVX_BUILD_DIR="$BUILD" ./scripts/bench-list-devices.sh 9
