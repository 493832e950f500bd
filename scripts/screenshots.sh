#!/usr/bin/env bash
# Pictures of the window in named states, for looking at (not a test). ZVX_SCREEN sets the
# virtual screen (default 1600x1000); with QT_SCALE_FACTOR=2 use e.g. ZVX_SCREEN=2600x1400.
#   ./scripts/screenshots.sh [output folder [zvx options]]   (default: build/screenshots)
# Builds zvx and the emulator, starts the emulator with the default scene whose devices plug
# in after a few seconds (so the first picture shows the window without a device), runs
# `zvx --simulate` on it under Xvfb, and lets scripts/screenshots/driver.qml drive the real
# program from state to state, saving one PNG per state. Two shorter runs follow: 200 % on a
# 1920x1080 screen (pictures scale200-*) and 100 % on 1366x768 (scale100-*).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/build/screenshots}")
[ $# -gt 0 ] && shift   # the rest goes to zvx
build="$root/build"
cd "$root"

command -v xvfb-run >/dev/null || { echo "screenshots: xvfb-run missing (run scripts/setup.sh)" >&2; exit 1; }
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2 --target zvx zvx-devsim

work=$(mktemp -d)
devsim=
# The program's own log is kept beside the pictures.
trap 'kill "$devsim" 2>/dev/null || true; cp "$work/runtime/zvx.log" "$out/program.log" 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$out" "$work/runtime" "$work/config" "$work/data"
chmod 700 "$work/runtime"

# The default scene, with its devices plugged in 8 s after the start.
python3 - "$root/tools/devsim/scenes/default.json" "$work/scene.json" <<'PY'
import json, sys
scene = json.load(open(sys.argv[1]))
scene["name"] = "screenshots"
for d in scene["devices"]:
    d["plugged"] = False
scene["timeline"] = [{"t": 8000, "op": "plug", "id": d["id"]} for d in scene["devices"]]
json.dump(scene, open(sys.argv[2], "w"), indent=1)
PY

# A camera image for the firmware update state: any bytes make a .bin the emulator takes.
head -c $((1536 * 1024)) /dev/urandom >"$work/lumo-k4.bin"

# One run of the program on a fresh emulator: screen size, then ZVX_SCREENSHOT_SET and
# ZVX_SCREENSHOT_PREFIX (which states, and the pictures' name prefix), scale factor.
sock="$work/runtime/vbus.sock"
status=0
run_states() {
  local screen=$1 set=$2 prefix=$3 scale=$4
  shift 4
  rm -f "$sock"
  "$build/bin/zvx-devsim" --socket "$sock" --scene "$work/scene.json" 2>>"$out/devsim.log" &
  devsim=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  local code=0
  ZVX_SCREENSHOT_SET="$set" ZVX_SCREENSHOT_PREFIX="$prefix" QT_SCALE_FACTOR="$scale" \
    xvfb-run -a -s "-screen 0 ${screen}x24 -dpi 96" "$build/bin/zvx" --simulate "$@" 2>>"$out/zvx.log" || code=$?
  kill "$devsim" 2>/dev/null || true
  wait "$devsim" 2>/dev/null || true
  if [ $code -ne 0 ]; then
    echo "screenshots: some ${prefix:-main} states were not reached or saved (exit $code); see $out/zvx.log" >&2
    status=$code
  fi
}

# A private runtime, settings and data folder: no clash with a running instance, no trace left.
rm -f "$out"/*.png "$out/zvx.log" "$out/devsim.log"
export XDG_RUNTIME_DIR="$work/runtime" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export ZVX_VBUS="$sock" ZVX_UI_DRIVER="$root/scripts/screenshots/driver.qml" ZVX_SCREENSHOT_DIR="$out"
export ZVX_SCREENSHOT_FIRMWARE="$work/lumo k4 image.bin"
mv "$work/lumo-k4.bin" "$ZVX_SCREENSHOT_FIRMWARE"
run_states "${ZVX_SCREEN:-1600x1000}" all "" "${QT_SCALE_FACTOR:-1}" "$@"
# The window on a full-HD screen at 200 % and on a small laptop screen at 100 %.
run_states 1920x1080 layout scale200-1920x1080- 2 "$@"
run_states 1366x768 layout scale100-1366x768- 1 "$@"
ls -1 "$out"/*.png 2>/dev/null || true
exit $status
