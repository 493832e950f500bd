#!/usr/bin/env bash
# Window figures on the emulator's default scene under Xvfb (a scripted run, not a test):
#   start_to_first_frame_ms  process start to the first video frame (target <= 500, warm)
#   rss_mib                  resident memory, three devices, picture running (target <= 150)
#   gl_driver_rss_mib        the part of it that is the OpenGL driver's files (Mesa's software
#                            rasteriser and its LLVM under Xvfb)
#   idle_bar_cpu_percent     CPU of one core with a bar selected and nothing changing (target <= 1)
# Usage: benchmarks/window/window-bench.sh [build dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(realpath "${1:-$root/build}")
here="$root/benchmarks/window"
command -v xvfb-run >/dev/null || { echo "window-bench: xvfb-run missing" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/runtime" "$work/config" "$work/data"
chmod 700 "$work/runtime"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export ZVX_UI_DRIVER="$here/bench-driver.qml"

run() {
  xvfb-run -a -s "-screen 0 1600x1000x24" /usr/bin/time -v "$build/bin/zvx" --simulate 2>"$work/out.log" || true
  grep -q 'bench: start_to_first_frame_ms' "$work/out.log" || { cat "$work/out.log" >&2; echo "window-bench: no frame" >&2; exit 1; }
}

run   # cold run: caches, fonts, shaders
run
sed -n 's/.*bench: \(start_to_window_ms\|start_to_first_frame_ms\|first_device\|rss_mib\|peak_rss_mib\|gl_driver_rss_mib\|idle_bar_cpu_percent\|devices\) \(.*\)/\1 \2/p' "$work/out.log"
echo "max_rss_kib $(sed -n 's/.*Maximum resident set size (kbytes): //p' "$work/out.log")"
