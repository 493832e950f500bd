# Sourced by the scripts that run tests in the ASan + UBSan build (ROOT: the source folder).
# Only third-party libraries are suppressed; see the file.
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizer/lsan.supp:print_suppressions=0"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
# A crash is reported by the sanitizer with its stack; QtTest's own dump would start gdb,
# which can hang where ptrace is restricted.
export QTEST_DISABLE_STACK_DUMP=1
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
