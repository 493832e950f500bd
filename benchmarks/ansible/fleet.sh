#!/bin/sh
# One Ansible play over the 20-device emulator scene "fleet" (12 K4, 4 T3 bars, 4 T1): one
# inventory host per device (all on localhost, connection local), each camera (the K4s and the
# T3s' camera halves) gets one control, each bar (T3, T1) one setting. Prints the play's wall
# time, then that of the same play again (nothing left to change).
#
#   benchmarks/ansible/fleet.sh [BUILD_DIR]     (default: build)
#
# Runs at the time factor in ZVX_TIME_FACTOR (default 1, the real device timings) with
# ZVX_ANSIBLE_FORKS parallel hosts (default 5, Ansible's own default).
set -eu
build=${1:-build}
here=$(cd "$(dirname "$0")" && pwd)
bin=$(cd "$build/bin" && pwd)
work=$(mktemp -d)
trap 'kill "$emu" 2>/dev/null || true; wait "$emu" 2>/dev/null || true; rm -rf "$work"' EXIT INT TERM
export ZVX_TIME_FACTOR=${ZVX_TIME_FACTOR:-1}
export HOME="$work/home" XDG_CACHE_HOME="$work/cache" XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data"
export XDG_STATE_HOME="$work/state" XDG_RUNTIME_DIR="$work/run" ZVX_LOCK_DIR="$work/lock"
export ANSIBLE_COLLECTIONS_PATH="$here/../../packaging/ansible" ANSIBLE_LOCAL_TEMP="$work/ansible-local"
export ANSIBLE_REMOTE_TEMP="$work/ansible-remote" ANSIBLE_NOCOLOR=1 ANSIBLE_RETRY_FILES_ENABLED=0
export ANSIBLE_FORKS=${ZVX_ANSIBLE_FORKS:-5}
mkdir -p "$HOME" "$XDG_CACHE_HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_RUNTIME_DIR" "$ZVX_LOCK_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
unset DISPLAY WAYLAND_DISPLAY ZVX_VBUS ANSIBLE_CONFIG
command -v ansible-playbook >/dev/null || { echo "ansible-playbook is not installed (package ansible-core)" >&2; exit 1; }

"$bin/zvx-devsim" --socket "$work/vbus.sock" --scene fleet >/dev/null 2>"$work/devsim.log" &
emu=$!
while [ ! -S "$work/vbus.sock" ]; do sleep 0.05; done

"$bin/zvx" --vbus "$work/vbus.sock" -q --list-devices --json >"$work/list.json"
python3 - "$work/list.json" >"$work/inventory.ini" <<'PY'
import json, sys
print("[rooms]")
for i, d in enumerate(json.load(open(sys.argv[1])), 1):
    roles = []
    if d["type"] == "camera" or (d["type"] == "bar" and d.get("attached")):
        roles.append("camera=" + d["serial"])
    if d["type"] in ("bar", "audio"):
        roles.append("bar=" + d["serial"])
    print("room-%02d ansible_connection=local ansible_python_interpreter='{{ ansible_playbook_python }}' room=%d %s"
          % (i, i, " ".join(roles)))
PY
devices=$(grep -c '^room-' "$work/inventory.ini")
cameras=$(grep -c ' camera=' "$work/inventory.ini")
bars=$(grep -c ' bar=' "$work/inventory.ini")

# play LABEL EXPECTED_CHANGED: one run of the play; its wall time, and the recap checked.
play() {
    start=$(date +%s.%N)
    if ! ansible-playbook -i "$work/inventory.ini" -e "vbus=$work/vbus.sock zvx=$bin/zvx" "$here/fleet.yml" >"$work/out" 2>&1; then
        cat "$work/out" >&2
        echo "FAILED: $1" >&2
        exit 1
    fi
    end=$(date +%s.%N)
    changed=$(awk '/ changed=/ { sub(/.*changed=/, ""); sub(/ .*/, ""); n += $0 } END { print n + 0 }' "$work/out")
    if [ "$changed" != "$2" ]; then
        cat "$work/out" >&2
        echo "FAILED: $1 reported $changed changed tasks, not $2" >&2
        exit 1
    fi
    python3 -c "import sys; print('%-32s %6.1f s  (%s changed tasks)' % (sys.argv[1], float(sys.argv[3]) - float(sys.argv[2]), sys.argv[4]))" \
        "$1" "$start" "$end" "$changed"
}

echo "devices: $devices ($cameras cameras, $bars bars)  forks: $ANSIBLE_FORKS  time factor: $ZVX_TIME_FACTOR"
play "play (everything changes)" $((cameras + bars))
play "same play again (nothing to do)" 0
