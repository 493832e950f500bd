#!/usr/bin/env bash
# Installs every Debian 12 package that building, running and testing zvx needs.
# Idempotent and non-interactive; run as root (or with sudo).
#   setup.sh [test|run]   test (default): everything; run: only what building and running needs
set -euo pipefail

# What building and running the program needs (quickstart.sh run).
PACKAGES=(
  build-essential cmake ninja-build pkg-config ccache git
  qt6-base-dev qt6-declarative-dev qt6-multimedia-dev qt6-5compat-dev
  qml6-module-qtquick-controls qml6-module-qtquick-layouts qml6-module-qtquick-templates
  qml6-module-qtquick-window qml6-module-qtquick-dialogs qml6-module-qt-labs-folderlistmodel qml6-module-qtqml
  qml6-module-qtqml-workerscript qml6-module-qtqml-models qml6-module-qt5compat-graphicaleffects
  qml6-module-qtmultimedia qml6-module-qttest qt6-qpa-plugins libqt6test6
  libhidapi-dev libudev-dev libmsgpack-cxx-dev libboost-dev zlib1g-dev
  libarchive-tools libarchive-dev dfu-util gstreamer1.0-plugins-good
  fonts-dejavu-core gzip
)
# What the tests, the fuzz targets, the benchmarks, the packaging checks and the Ansible
# plays add (setup.sh test).
TEST_PACKAGES=(
  umockdev libumockdev-dev xvfb xauth xdotool imagemagick python3
  libbenchmark-dev clang libclang-rt-14-dev
  qt6-declarative-dev-tools
  desktop-file-utils appstream lintian dpkg-dev
  ansible-core
)

[ "${1:-test}" = run ] || PACKAGES+=("${TEST_PACKAGES[@]}")
missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
