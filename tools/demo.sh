#!/usr/bin/env bash
# The main job: installs what is missing, builds KUV, and downloads a simulated board end to end.
#
# kuv-devsim plays a board on emulated USB (bus 1, port 4): its boot ROM takes the force-load images of
# examples/kuv_all.xml, reboots, and comes back on the same port as a fastboot device that the real fastboot tool
# flashes. KUV runs exactly as it would against hardware:
#   build/kuv -port /usb/1-4 -path examples/kuv_all.xml --load-ufs-para
#
# tools/demo.sh --repeat N downloads a fresh simulated board N times in a row and tells how many succeeded.
#
# tools/demo.sh --window runs the window instead: `kuv --window` with eight simulated boards on emulated USB
# (bus 1, ports 1 to 8) that are plugged in after automatic detection was switched on with
# examples/kuv_all.xml; every board is downloaded through both stages in its own slot. Without a display it
# runs under Xvfb; a screenshot of the window is saved either way.
set -euo pipefail
cd "$(dirname "$0")/.."

repeat=0
window=0
case "${1:-}" in
  --repeat) repeat=${2:?"--repeat needs a number"} ;;
  --window) window=1 ;;
  "") ;;
  *) echo "usage: tools/demo.sh [--repeat N | --window]" >&2; exit 2 ;;
esac

# Only what this job builds and runs; tools/test.sh installs the test tools.
if [ "$window" -eq 1 ]; then tools/deps.sh build window; else tools/deps.sh build; fi
configure=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo)
command -v ccache >/dev/null && configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# A new build folder leaves the tests and benchmarks out (they need GoogleTest and Google Benchmark); one that
# was configured by hand keeps its choices.
[ -f build/CMakeCache.txt ] || configure+=(-DKUV_BUILD_TESTS=OFF -DKUV_BUILD_BENCH=OFF)
cmake -S . -B build "${configure[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target kuv kuv-devsim

# Downloads one simulated board; the output folder is $1. Returns kuv's status.
download() {
  build/kuv-devsim -t usb -s examples/scenario.json -o "$1" -- \
    build/kuv -port /usb/1-4 -path examples/kuv_all.xml --load-ufs-para
}

if [ "$window" -eq 1 ]; then
  out="$PWD/build/demo-window-$(date +%Y%m%d-%H%M%S)"
  echo "== the window with eight simulated boards on /usb/1-1 to /usb/1-8"
  exec tools/window-demo.sh build "$out"
fi

if [ "$repeat" -gt 0 ]; then
  base="build/demo-repeat-$(date +%Y%m%d-%H%M%S)"
  mkdir -p "$base"
  passed=0
  for i in $(seq 1 "$repeat"); do
    started=$(date +%s%N)
    status=0
    download "$base/run$i" >"$base/run$i.log" 2>&1 || status=$?
    ms=$((($(date +%s%N) - started) / 1000000))
    printf 'run %2d: status %d, %d.%03d s\n' "$i" "$status" $((ms / 1000)) $((ms % 1000))
    if [ "$status" -eq 0 ]; then passed=$((passed + 1)); fi
  done
  echo "== $passed of $repeat downloads ended with status 0 (output of each run: $base/runN.log)"
  [ "$passed" -eq "$repeat" ]
  exit
fi

out="build/demo-$(date +%Y%m%d-%H%M%S)"
echo
echo "== downloading a simulated board on /usb/1-4"
status=0
download "$out" || status=$?

echo
echo "== kuv ended with status $status"
echo "== what the simulated board received, in $out/dev0:"
(cd "$out/dev0" && ls -l images fastboot | sed 's/^/   /')
echo "   transcript of every force-load packet: $out/dev0/transcript.jsonl"
echo "   kuv's own log: $(ls -t runLogs/run_log_cli_*_usb1-4.log 2>/dev/null | head -n 1)"
exit "$status"
