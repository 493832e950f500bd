# Sourced by the fuzz scripts. The file targets write their input to a temporary file per
# execution; on a disk, file creation costs milliseconds and caps them near 100 executions a
# second, in memory they run some 30 times as fast. Leaves TMPDIR alone if it is already in memory.
case "${TMPDIR:-}" in
  /dev/shm/*) ;;
  *)
    if [ -d /dev/shm ] && [ -w /dev/shm ]; then
      TMPDIR=$(mktemp -d /dev/shm/zvx-fuzz.XXXXXX)
      export TMPDIR
      trap 'rm -rf "$TMPDIR"' EXIT
    fi
    ;;
esac
