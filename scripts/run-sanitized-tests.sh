#!/usr/bin/env bash
# Builds the project with AddressSanitizer + UndefinedBehaviorSanitizer and runs the tests
# under them. Any report fails the run (leaks included), also one from a program a test starts
# (emulator, zvx). Left out: the fuzz test (its
# own clang build), the packaging checks and the QML lint (they run no code of ours that the
# plain suite does not), and the umockdev tests: umockdev-wrapper preloads its library ahead of
# the sanitizer runtime, which the runtime refuses, and forcing it (verify_asan_link_order=0)
# makes the HID reopen test hang in the two libraries' overlapping interceptors. Also left out:
# test_runguard, test_livepicture_scene and window_journey, which show the window too, so their
# Qt Quick leaks need full unwinding, and with it they run past the time limit on 2 cores, and
# test_otheruser, which runs the program some forty times as two users to check file and folder
# ownership, no memory handling of its own (they stay in the plain suite). No test is retried.
# Extra arguments go to ctest (e.g. -R system; not -E, which is taken); --build-only builds and
# stops, --no-build runs the tests of the existing build.
#   ZVX_ASAN_BUILD_DIR  build folder (default: build-asan); ZVX_JOBS  parallel build jobs (nproc);
#   ZVX_TEST_JOBS  parallel tests (2 per core: most wait on device timers)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_ASAN_BUILD_DIR:-$ROOT/build-asan}
JOBS=${ZVX_JOBS:-$(nproc)}
TEST_JOBS=${ZVX_TEST_JOBS:-$((2 * $(nproc)))}
build=1 tests=1
case "${1:-}" in
  --build-only) tests=0; shift ;;
  --no-build) build=0; shift ;;
esac
if [ $build = 1 ]; then
  # -O1 -g1: half the compile time of -O2 -g, and still a source line in every report's stack.
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE=ON \
    -DZVX_BUILD_BENCHMARKS=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$BUILD" -j"$JOBS"
fi
[ $tests = 1 ] || exit 0
. "$ROOT/scripts/sanitizer-env.sh"
cd "$BUILD"
# The tests that show a QML window (test_cli starts the window and stops it by signal): Qt
# Quick's own leaks there are suppressed by function name, which needs the whole stack of each
# allocation (slower, so only for them).
WINDOW_TESTS='qml_window|test_cli'
TOO_SLOW='test_runguard|test_livepicture_scene|window_journey|test_otheruser'
rc=0
run() {
  rm -f Testing/Temporary/LastTest*.log
  ctest --output-on-failure -j"$TEST_JOBS" --timeout 900 -LE '^(fuzz|packaging|umockdev)$' "$@" || rc=1
  if grep -nE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' Testing/Temporary/LastTest*.log; then
    echo "sanitizer reports found in $BUILD/Testing/Temporary/LastTest.log" >&2
    rc=1
  fi
}
run -E "^(qml_lint|$WINDOW_TESTS|$TOO_SLOW)\$" "$@"
ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" run -R "^($WINDOW_TESTS)\$" "$@"
exit $rc
