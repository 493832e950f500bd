#!/usr/bin/env bash
# Builds the Debian package zvx_<version>_<arch>.deb into <build>/package.
#   scripts/package.sh [build dir]      (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-${ZVX_BUILD_DIR:-build}}

cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=${ZVX_BUILD_TYPE:-RelWithDebInfo} >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
(cd "$BUILD" && cpack -G DEB)
ls "$BUILD"/package/*.deb
