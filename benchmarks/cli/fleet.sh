#!/bin/sh
# A fleet pass as a script across many rooms runs it: the 20-device emulator scene "fleet"
# (12 K4, 4 T3 bars, 4 T1), the listing, then for each device one read and one write, twice:
# "#1" with an empty cache folder, "#2" with what the first pass left there (the T1s' settings
# schemas). Prints each command's median wall and CPU time (user + system) and each pass's wall time.
#
#   benchmarks/cli/fleet.sh [BUILD_DIR]     (default: build)
#
# Runs at the time factor in ZVX_TIME_FACTOR (default 1, the real device timings).
set -eu
build=${1:-build}
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'kill "$emu" 2>/dev/null || true; wait "$emu" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
export ZVX_TIME_FACTOR=${ZVX_TIME_FACTOR:-1}
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_RUNTIME_DIR="$work/run" ZVX_LOCK_DIR="$work/lock"
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR" "$ZVX_LOCK_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY ZVX_VBUS

"$bin/zvx-devsim" --socket "$work/vbus.sock" --scene fleet >/dev/null 2>"$work/devsim.log" &
emu=$!
while [ ! -S "$work/vbus.sock" ]; do sleep 0.05; done

times="$work/times"
: >"$times"
# run LABEL ARGS...: one zvx run, its wall and CPU seconds appended to $times as "LABEL WALL CPU".
run() {
    label=$1
    shift
    if ! /usr/bin/time -f "%e %U %S" -o "$work/t" "$bin/zvx" --vbus "$work/vbus.sock" -q "$@" >"$work/out" 2>"$work/err"; then
        echo "FAILED: zvx $*" >&2
        cat "$work/err" >&2
    fi
    awk -v l="$label" '{ printf "%s %s %.2f\n", l, $1, $2 + $3 }' "$work/t" >>"$times"
}

"$bin/zvx" --vbus "$work/vbus.sock" -q --list-devices --json >"$work/list.json"
python3 - "$work/list.json" >"$work/devices" <<'PY'
import json, sys
for d in json.load(open(sys.argv[1])):
    print(d["id"], d["name"].split()[-1], d["serial"])
PY
# fleet_pass N: the listing, then one read and one write per device; labels end in "#N". The
# second pass runs with what the first left in the cache folder (the bars' settings schemas).
fleet_pass() {
    n=$1
    start=$(date +%s.%N)
    run "list#$n" --list-devices --json
    i=0
    while read -r id model serial; do
        i=$((i + 1))
        case $model in
        T1)
            run "get-settings#$n" --get-settings --device-id "$id"
            cat >"$work/s.json" <<JSON
{"network": {"hostname": "room-$i-$n"}}
JSON
            run "set-settings#$n" --set-settings "$work/s.json" --device-id "$id"
            ;;
        *)
            run "get-controls#$n" --get-controls --device-serial "$serial"
            run "set-control#$n" --set-control "uvc.brightness=$((100 + i + n))" --device-serial "$serial"
            ;;
        esac
    done <"$work/devices"
    end=$(date +%s.%N)
    awk -v n="$n" -v a="$start" -v b="$end" 'BEGIN { printf "pass#%s %.3f\n", n, b - a }' >>"$work/passes"
}
: >"$work/passes"
fleet_pass 1
fleet_pass 2

echo "devices: $(wc -l <"$work/devices")  time factor: $ZVX_TIME_FACTOR"
python3 - "$times" "$work/passes" <<'PY'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    label, wall, cpu = line.split()
    rows.setdefault(label, []).append((float(wall), float(cpu)))
print(f"{'command':20} {'runs':>4} {'median wall s':>14} {'median CPU s':>13}")
for label, v in rows.items():
    print(f"{label:20} {len(v):4} {statistics.median(w for w, _ in v):14.2f} {statistics.median(c for _, c in v):13.2f}")
for line in open(sys.argv[2]):
    label, wall = line.split()
    print(f"fleet {label} wall: {float(wall):.1f} s")
PY
