#!/usr/bin/env bash
# qmllint over every QML file of the window, with the ZORVI module described from the C++.
# Usage: run-qmllint.sh <qmllint> <zvx-qmltypes> <work dir> <client/src>
set -euo pipefail
qmllint=$1 dump=$2 work=$3 src=$4
rm -rf "$work"
mkdir -p "$work"
"$dump" "$work" "$src/constant/Theme.qml"
mapfile -t files < <(find "$src" -name '*.qml' | sort)
exec python3 "$(dirname "$0")/qmllint_check.py" "$qmllint" "$work" "${files[@]}"
