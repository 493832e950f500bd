#!/usr/bin/env bash
# Runs the emulator-driven tests (labels system, devsim, qml) N times while one core is kept
# busy, as on a developer's loaded laptop, and reports every failure with its test, function and
# source line. Nothing is retried. Exit 1 if any run failed.
#   scripts/stress-tests.sh [N] [--sanitized] [ctest args...]
#     N            runs (default 5)
#     --sanitized  the ASan + UBSan build (build-asan/, as scripts/run-sanitized-tests.sh builds it,
#                  with the same exclusions); otherwise the plain build (build/)
#   ZVX_BUILD_DIR, ZVX_ASAN_BUILD_DIR  build folders; ZVX_TEST_JOBS  parallel tests (2 per core,
#   as the test command runs them)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUNS=5
if [[ "${1:-}" =~ ^[0-9]+$ ]]; then RUNS=$1; shift; fi
SANITIZED=0
if [ "${1:-}" = --sanitized ]; then SANITIZED=1; shift; fi
JOBS=${ZVX_TEST_JOBS:-$((2 * $(nproc)))}

select=(-L '^(system|devsim|qml)$')
if [ $SANITIZED = 1 ]; then
  BUILD=${ZVX_ASAN_BUILD_DIR:-$ROOT/build-asan}
  . "$ROOT/scripts/sanitizer-env.sh"
  # As in run-sanitized-tests.sh: these need full unwinding or are not run there.
  select+=(-E '^(qml_lint|qml_window|test_cli|test_runguard|test_livepicture_scene|window_journey|test_otheruser)$')
else
  BUILD=${ZVX_BUILD_DIR:-$ROOT/build}
  select+=(-E '^qml_lint$')
fi
[ -d "$BUILD" ] || { echo "stress: no build in $BUILD (build it first)" >&2; exit 2; }

( while :; do :; done ) &
BUSY=$!
trap 'kill $BUSY 2>/dev/null || true' EXIT

REPORT=$BUILD/Testing/stress
rm -rf "$REPORT"
mkdir -p "$REPORT"
failed_runs=0
for i in $(seq 1 "$RUNS"); do
  start=$(date +%s)
  rc=0
  (cd "$BUILD" && ctest -j"$JOBS" --timeout 900 --output-on-failure "${select[@]}" "$@") \
    >"$REPORT/run$i.log" 2>&1 || rc=$?
  secs=$(( $(date +%s) - start ))
  # The test log holds every test's output; QtTest names the failed function and its line.
  cp "$BUILD/Testing/Temporary/LastTest.log" "$REPORT/run$i.test.log" 2>/dev/null || true
  san=0
  if [ $SANITIZED = 1 ] && grep -qE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$REPORT/run$i.test.log"; then
    san=1
  fi
  if [ $rc = 0 ] && [ $san = 0 ]; then
    echo "stress: run $i/$RUNS passed (${secs} s)"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  echo "stress: run $i/$RUNS FAILED (${secs} s); log: $REPORT/run$i.log"
  sed -n 's/^ *[0-9]* - \(.*\)$/  failed test: \1/p' "$REPORT/run$i.log" | sort -u
  # "FAIL!  : Class::function() message" followed by "   Loc: [file(line)]".
  awk '/^FAIL!  : /{f=$0; next} f && /Loc: \[/{sub(/^ *Loc: /,""); print "    " f "\n      at " $0; f=""}' \
    "$REPORT/run$i.test.log" | sort -u
  [ $san = 0 ] || grep -nE 'ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:' "$REPORT/run$i.test.log" | head -5
done
echo "stress: $((RUNS - failed_runs)) of $RUNS runs passed"
[ $failed_runs = 0 ]
