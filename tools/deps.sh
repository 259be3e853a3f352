#!/usr/bin/env bash
# Installs the Debian packages KUV needs, by set, so that each command installs only what it uses:
#   tools/deps.sh build     build and run kuv and kuv-devsim (tools/demo.sh, tools/package.sh)
#   tools/deps.sh window    what the window demo adds: an X server, its keyboard driver, screenshots, a CJK font
#   tools/deps.sh all       everything: the above, GoogleTest, Google Benchmark, clang with its sanitizer runtime
#                           for fuzzing, clang-format and the MinGW cross compiler (tools/test.sh; the default)
# Several sets may be named at once. Idempotent: does nothing when all are present; runs apt-get update once
# otherwise.
set -euo pipefail

build_set=(
  build-essential cmake ninja-build ccache pkg-config
  qtbase5-dev libqt5serialport5-dev
  libusb-1.0-0-dev libspdlog-dev libpugixml-dev
  umockdev libumockdev-dev
  fastboot
)
window_set=(xvfb xauth fonts-wqy-microhei xdotool scrot python3)
# libc6-dbg: glibc's own function names in ThreadSanitizer's reports, which tools/tsan.supp names (a stripped
# libc shows only addresses, and its internally locked time zone state would then be reported as a race).
rest_set=(
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-format
  clang libclang-rt-14-dev
  libc6-dbg
)
# The Windows cross-compile check is optional: set KUV_SKIP_MINGW=1 to leave it out.
if [ "${KUV_SKIP_MINGW:-0}" != 1 ]; then
  rest_set+=(g++-mingw-w64-x86-64-posix)
fi

packages=()
for set in "${@:-all}"; do
  case "$set" in
    build) packages+=("${build_set[@]}") ;;
    window) packages+=("${window_set[@]}") ;;
    all) packages+=("${build_set[@]}" "${window_set[@]}" "${rest_set[@]}") ;;
    *) echo "usage: tools/deps.sh [build | window | all]..." >&2; exit 2 ;;
  esac
done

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
