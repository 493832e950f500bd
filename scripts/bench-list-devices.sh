#!/usr/bin/env bash
# Wall and CPU time of `zvx --simulate --list-devices` (the emulator's default scene, started
# and stopped by zvx each run): median of N runs, measured with /usr/bin/time.
#   scripts/bench-list-devices.sh [runs] [extra zvx options]      (default: 9 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${ZVX_BUILD_DIR:-$(pwd)/build}
RUNS=${1:-9}
shift || true
ZVX="$BUILD/bin/zvx"
[ -x "$ZVX" ] || { echo "build zvx first: $ZVX" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -m 700 "$TMP/runtime" "$TMP/home" "$TMP/config"
export HOME="$TMP/home" XDG_CONFIG_HOME="$TMP/config" XDG_RUNTIME_DIR="$TMP/runtime" QT_QPA_PLATFORM=offscreen
unset ZVX_VBUS DISPLAY WAYLAND_DISPLAY

walls=() cpus=() rss=()
for _ in $(seq "$RUNS"); do
  /usr/bin/time -f '%e %U %S %M' -o "$TMP/t" "$ZVX" --simulate --list-devices "$@" >/dev/null 2>&1
  read -r wall user sys maxrss <"$TMP/t"
  walls+=("$wall")
  cpus+=("$(awk -v u="$user" -v s="$sys" 'BEGIN {print u + s}')")
  rss+=("$maxrss")
done
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "zvx --simulate --list-devices $*: $RUNS runs"
echo "  wall time  median $(median "${walls[@]}") s  (min $(printf '%s\n' "${walls[@]}" | sort -g | head -1), max $(printf '%s\n' "${walls[@]}" | sort -g | tail -1))"
echo "  CPU time   median $(median "${cpus[@]}") s  (user+sys of zvx)"
echo "  peak RSS   median $(median "${rss[@]}") KiB"
