#!/usr/bin/env bash
# Builds the library and its concurrency tests with ThreadSanitizer in build-tsan/ and runs them:
# the thread pools and device workers, device lifetime and teardown under hot-plug, pairing, the
# bar's settings exchange, the camera firmware session, the virtual bus backend. Reports inside
# Qt (not built with TSan) are suppressed, see tests/sanitizer/tsan.supp; any other report fails
# the run.
#   scripts/run-tsan-tests.sh [ctest args]   (default: the tests listed below)
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
BUILD=${ZVX_TSAN_BUILD_DIR:-$ROOT/build-tsan}
TESTS=(test_pairing test_logicaldevice test_cameradevice test_deviceservices test_usb_devicemonitor
       test_usb_virtualbackend test_devmodel_system test_bar_settings_system test_camfw_system)
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZVX_SANITIZE_THREAD=ON \
  -DZVX_BUILD_BENCHMARKS=OFF >/dev/null
# The system tests drive the emulator, which is part of what they need.
cmake --build "$BUILD" -j"${ZVX_JOBS:-$(nproc)}" --target zvx-devsim "${TESTS[@]}"
# die_after_fork=0: the system tests start the emulator with QProcess (a fork of a threaded
# process, followed by exec); TSan would otherwise kill the child as it starts its threads.
# Qt's own event dispatcher instead of GLib's: its wake-ups are reads and writes the tool sees,
# which is how it learns that a posted event comes after the code that posted it; GLib's
# wake-up descriptor also races with its own teardown at a thread's end.
export QT_NO_GLIB=1
# ignore_noninstrumented_modules=1: memory calls (allocation, copies, descriptors) made from inside
# Qt and its libraries are Qt's own bookkeeping, e.g. the events it queues from one thread to
# another under its own locks; our code's accesses are all still checked.
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:suppressions=$ROOT/tests/sanitizer/tsan.supp:halt_on_error=0:exitcode=66:second_deadlock_stack=1:report_signal_unsafe=0:die_after_fork=0"
cd "$BUILD"
rc=0
if [ $# -gt 0 ]; then
  ctest --output-on-failure "$@" || rc=$?
else
  regex="^($(IFS='|'; echo "${TESTS[*]}"))\$"
  ctest --output-on-failure -R "$regex" || rc=$?
fi
# A report in a program a test starts (the emulator) does not fail that test by itself.
if grep -nE '^WARNING: ThreadSanitizer' Testing/Temporary/LastTest.log; then
  echo "ThreadSanitizer reports found in $BUILD/Testing/Temporary/LastTest.log" >&2
  rc=1
fi
exit $rc
