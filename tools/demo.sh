#!/usr/bin/env bash
# The main job: installs what is missing, builds KUV, and downloads a simulated board end to end.
#
# kuv-devsim plays a board on emulated USB (bus 1, port 4): its boot ROM takes the force-load images of
# examples/kuv_all.xml, reboots, and comes back on the same port as a fastboot device that the real fastboot tool
# flashes. KUV runs exactly as it would against hardware:
#   build/kuv -port /usb/1-4 -path examples/kuv_all.xml --load-ufs-para
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
cmake --build build -j"$(nproc)" --target kuv kuv-devsim

out="build/demo-$(date +%Y%m%d-%H%M%S)"
echo
echo "== downloading a simulated board on /usb/1-4"
status=0
build/kuv-devsim -t usb -s examples/scenario.json -o "$out" -- \
  build/kuv -port /usb/1-4 -path examples/kuv_all.xml --load-ufs-para || status=$?

echo
echo "== kuv ended with status $status"
echo "== what the simulated board received, in $out/dev0:"
(cd "$out/dev0" && ls -l images fastboot | sed 's/^/   /')
echo "   transcript of every force-load packet: $out/dev0/transcript.jsonl"
echo "   kuv's own log: $(ls -t runLogs/run_log_cli_*_usb1-4.log 2>/dev/null | head -n 1)"
exit "$status"
