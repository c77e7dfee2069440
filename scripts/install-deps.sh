#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test and run. Safe to run again.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git ca-certificates curl clang-format python3
  libclang-rt-14-dev
  libboost1.81-dev libboost-url1.81-dev
  nlohmann-json3-dev libtomlplusplus-dev libcli11-dev libspdlog-dev libfmt-dev
  libhwy-dev
  libavformat-dev libavcodec-dev libswresample-dev libavutil-dev libopus-dev libsndfile1-dev
  libzstd-dev libarchive-dev libssl-dev libcurl4-openssl-dev libicu-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  espeak-ng libespeak-ng-dev sox ffmpeg
  flite festival festvox-us-slt-hts
  libpulse-dev pulseaudio pulseaudio-utils
  libx11-dev libxcb1-dev libxtst-dev xvfb xclip wl-clipboard sound-theme-freedesktop
  libxi-dev libatspi2.0-dev at-spi2-core xauth dbus dbus-x11 openbox
  qt6-base-dev qt6-websockets-dev
  xdg-utils
  trayer
  libwayland-dev libxkbcommon-dev sway foot qt6-wayland libgtk-3-dev
  libsecret-1-dev gnome-keyring
  kwin-wayland xdg-desktop-portal xdg-desktop-portal-kde qtwayland5
  lintian desktop-file-utils appstream help2man iproute2
  wtype grim
  mousepad featherpad xterm lxterminal
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
# Refresh the package lists when they are missing or a package cannot be found.
if [ -z "$(ls -A /var/lib/apt/lists 2>/dev/null | grep -v -e lock -e partial)" ] || \
   ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
  $SUDO apt-get update -qq
fi
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
