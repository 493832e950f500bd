#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer and runs the tests
# under them. Any report fails the test that triggered it (leaks included). The fuzz test
# makes its own clang build and is left out; extra arguments go to ctest (e.g. -R system).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_ASAN_BUILD_DIR:-$ROOT/build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE=ON \
  -DZVX_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
# Only third-party libraries are suppressed; see the file.
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
cd "$BUILD"
rc=0
ctest --output-on-failure -LE fuzz "$@" || rc=$?
# Programs a test starts (emulator, zvx) report into that test's output without failing it.
if grep -nE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' Testing/Temporary/LastTest.log; then
  echo "sanitizer reports found in Testing/Temporary/LastTest.log" >&2
  rc=1
fi
exit $rc
