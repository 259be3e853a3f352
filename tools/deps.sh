#!/usr/bin/env bash
# Installs every Debian package KUV needs to build, test and run its simulator.
# Idempotent: does nothing when all are present; runs apt-get update once otherwise.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev libqt5serialport5-dev
  libusb-1.0-0-dev libspdlog-dev libpugixml-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  umockdev libumockdev-dev
  fastboot
  xvfb xauth fonts-wqy-microhei xdotool scrot
  clang-format
  clang libclang-rt-14-dev
)
# The Windows cross-compile check is optional: set KUV_SKIP_MINGW=1 to leave it out.
if [ "${KUV_SKIP_MINGW:-0}" != 1 ]; then
  packages+=(g++-mingw-w64-x86-64-posix)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
echo "deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
