#!/usr/bin/env bash
# Builds the Debian packages from a release build (no sanitizers) and checks them:
#   build/kuv_<version>_amd64.deb         the station
#   build/kuv-devsim_<version>_amd64.deb  the device simulator
# The check lists each package's files, control data and scripts and runs lintian on both.
#
# tools/package.sh --try-install (as root) then installs both packages on this machine, downloads a simulated board
# with the installed programs, removes the packages again and checks that nothing of theirs is left.
set -euo pipefail
cd "$(dirname "$0")/.."
try_install=0
[ "${1:-}" = --try-install ] && try_install=1

tools/deps.sh build
if ! command -v lintian >/dev/null || ! command -v dpkg-shlibdeps >/dev/null; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends lintian dpkg-dev
fi

launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build-package -G Ninja -DCMAKE_BUILD_TYPE=Release -DKUV_BUILD_TESTS=OFF -DKUV_BUILD_BENCH=OFF \
  "${launcher[@]}" >/dev/null
cmake --build build-package -j"$(nproc)"
(cd build-package && cpack >/dev/null)
mkdir -p build
version=$(sed -n 's/^#define KUV_VERSION_NUMBER "\(.*\)"$/\1/p' build-package/src/core/generated/core/version.h)
for package in kuv kuv-devsim; do
  cp "build-package/${package}_${version}_amd64.deb" build/
done

status=0
for package in kuv kuv-devsim; do
  deb="build/${package}_${version}_amd64.deb"
  echo "== $deb"
  dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
  dpkg-deb --contents "$deb" | awk '{print "   " $1 " " $6}'
  echo "-- lintian"
  lintian --tag-display-limit 0 "$deb" || status=1
done
[ "$status" -eq 0 ] && [ "$try_install" -eq 1 ] || exit "$status"

echo "== installing on this machine"
for package in kuv kuv-devsim; do
  if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed'; then
    echo "$package is installed already: not trying" >&2
    exit 1
  fi
done
apt-get install -y -q "./build/kuv_${version}_amd64.deb" "./build/kuv-devsim_${version}_amd64.deb" >/dev/null
installed_files=$(dpkg -L kuv kuv-devsim | sort)
work=$(mktemp -d)
(
  cd "$work"
  /usr/bin/kuv --version
  /usr/bin/kuv --list
  cp -r "$OLDPWD/examples" .
  /usr/bin/kuv-devsim -t usb -s examples/scenario.json -o sim-out -- \
    /usr/bin/kuv -port /usb/1-4 -path examples/kuv_all.xml --load-ufs-para | tail -n 3
) || status=$?
echo "== removing"
# Purged, not only removed: dpkg would otherwise keep the station package's entry for its removal script.
dpkg --purge kuv kuv-devsim >/dev/null
for path in $installed_files; do
  if [ -f "$path" ]; then
    echo "left behind: $path" >&2
    status=1
  fi
done
[ -d "$work/runLogs" ] && echo "the user's run logs stay: $(ls "$work/runLogs" | head -n 1)"
rm -rf "$work"
[ "$status" -eq 0 ] && echo "== installed, used and removed cleanly"
exit "$status"
