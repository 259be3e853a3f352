#!/usr/bin/env bash
# The window end to end: `kuv --window` with eight simulated boards on emulated USB (bus 1, ports 1 to 8) that
# are plugged in after automatic detection was switched on with examples/kuv_all.xml; every board must be
# downloaded through both stages in its own slot, and the window closed with no process left behind.
# Without a display it runs under Xvfb. Screenshots: OUT/window.png (all finished), window-downloading.png and
# window-slot.png (the first slot mid-download). Every board must leave one result record under the window's
# runLogs/results with its own die id: status 0, or, closed early, status 0 or stopped.
# Usage: tools/window-demo.sh BUILD_FOLDER OUT_FOLDER [--close-early]   (kuv and kuv-devsim built in BUILD_FOLDER)
# --close-early closes the window while the boards still download (see window-driver.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
close_early=${3:-}
# A previous run's results in the same folder make way for this one's.
rm -rf "$out/sim" "$out/station" "$out"/window*.png
boards=8
# The real X server (Xvfb or the caller's display), whatever platform the caller set for Qt.
export QT_QPA_PLATFORM=xcb
plug_at_ms=8000

python3 - "$plug_at_ms" >"$out/scenario.json" <<'PY'
import json, sys
scenario = json.load(open("examples/scenario.json"))
scenario["plug_delay_ms"] = int(sys.argv[1])
json.dump(scenario, sys.stdout, indent=1)
PY
server_pid=""
if [ -z "${DISPLAY:-}" ]; then
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1920x1080x24 -nolisten tcp >"$out/xvfb.log" 2>&1 &
  server_pid=$!
  number=""
  read -r -t 10 number <&"$display_fd" || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=":$number"
fi
status=0
"$build/kuv-devsim" -t usb -n "$boards" --usb-port 1-1,1-2,1-3,1-4,1-5,1-6,1-7,1-8 -s "$out/scenario.json" \
  -o "$out/sim" -- tools/window-driver.sh "$build/kuv" "$PWD/examples/kuv_all.xml" "$boards" "$plug_at_ms" \
  "$out/station" "$out/window.png" $close_early || status=$?
[ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null
[ "$status" -eq 0 ] || exit "$status"

# One record per board, on the board's own port, with the die id its simulated device answers (the
# scenario's, plus the device's index in the sixth word) and the outcome it had.
python3 - "$out/station/runLogs/results" "$boards" "$close_early" <<'PY'
import glob, json, os, sys
folder, boards, close_early = sys.argv[1], int(sys.argv[2]), sys.argv[3] == "--close-early"
base = [int(word, 16) for word in json.load(open("examples/scenario.json"))["die_id"]]
records = {}
for path in sorted(glob.glob(os.path.join(folder, "*.json"))):
    record = json.load(open(path))
    records.setdefault(record["port"], []).append(record)
problems, stopped = [], 0
for n in range(boards):
    port = "/usb/1-%d" % (n + 1)
    mine = records.pop(port, [])
    if len(mine) != 1:
        problems.append("%s has %d records" % (port, len(mine)))
        continue
    record = mine[0]
    die_id = base[:5] + [base[5] + n]
    if [int(word, 16) for word in record["die_id"]] != die_id:
        problems.append("%s has the die id %s" % (port, " ".join(record["die_id"])))
    status = record["outcome"]["status"]
    if status == 5 and close_early and record["outcome"]["meaning"] == "stopped":
        stopped += 1
    elif status != 0:
        problems.append("%s ended with status %d (%s)" % (port, status, record["outcome"]["context"]))
    if record["slot"] is None:
        problems.append("%s names no slot" % port)
problems += ["a record of an unknown port " + port for port in records]
if problems:
    sys.exit("window demo: the records are wrong:\n  " + "\n  ".join(problems))
print("== one record per board with its own die id: %d done, %d stopped (%s)" % (boards - stopped, stopped, folder))
PY
[ -z "$close_early" ] || exit 0

# Each board took the whole download once: its force-load images and its two partitions, byte for byte.
for n in $(seq 0 $((boards - 1))); do
  dev="$out/sim/dev$n"
  cmp -s examples/images/loader.img "$dev"/images/*-id7.bin &&
    cmp -s examples/images/boot.img "$dev/fastboot/boot.img" &&
    cmp -s examples/images/dtbo.img "$dev/fastboot/dtbo.img" &&
    [ "$(grep -c '"command":"flash:' "$dev/fastboot/commands.jsonl")" -eq 2 ] || {
      echo "board $n did not get its images once and intact (see $dev)" >&2
      exit 1
    }
done
echo "== every board got its images; screenshot: $out/window.png"
