#!/usr/bin/env bash
# Plays the line engineer at the window, inside kuv-devsim's emulated USB: opens `kuv --window`, chooses the
# detection configuration in the file dialog, switches automatic detection on (keyboard only, as on a
# station without a mouse), waits until every plugged board has finished both stages, saves a screenshot and
# closes the window as its close button does.
# Usage (from tools/window-demo.sh): window-driver.sh KUV CONFIG BOARDS PLUG_AT_MS WORK_FOLDER SCREENSHOT [--close-early]
# DISPLAY names a running X server. Exit status 0 when all boards finished and kuv ended with status 0.
# With --close-early the window is closed as soon as the first board has reached its fastboot stage, while
# it and the others still download: kuv must end with status 0 all the same, leave no fastboot tool and no stray
# file behind but the boards' result records, and have every panel's closing records in its run log.
set -euo pipefail
# xdotool finds the windows by their Chinese titles only in a UTF-8 locale.
export LC_ALL=C.UTF-8

kuv=$1 config=$2 boards=$3 plug_at_ms=$4 work=$5 screenshot=$6 close_early=${7:-}
tools=$(cd "$(dirname "$0")" && pwd)
started_ns=$(date +%s%N)
elapsed_ms() { echo $((($(date +%s%N) - started_ns) / 1000000)); }
fail() {
  echo "window demo: $*" >&2
  scrot -o "${screenshot%.png}-failed.png" 2>/dev/null || true
  [ -n "${kuv_pid:-}" ] && kill "$kuv_pid" 2>/dev/null
  exit 1
}

mkdir -p "$work"
cd "$work"
"$kuv" --window >kuv.out 2>&1 &
kuv_pid=$!
# Whatever ends this script, no kuv outlives it inside the simulator's testbed.
trap '[ -n "${kuv_pid:-}" ] && kill "$kuv_pid" 2>/dev/null; true' EXIT

window=$(timeout 30 xdotool search --sync --onlyvisible --name '^KUV v[0-9.]+$' | head -n 1) ||
  fail "the window did not appear"
xdotool windowfocus --sync "$window"
# Focus starts on the read-only path field; Tab reaches "加载配置文件".
xdotool key Tab space
dialog=$(timeout 10 xdotool search --sync --onlyvisible --name '^选择配置文件$' | head -n 1) ||
  fail "the file dialog did not open"
# Keys typed before the dialog's name field is ready are lost on a loaded machine: while the dialog is still
# open, its field is selected and the path typed again.
chosen=""
for attempt in 1 2 3; do
  xdotool windowfocus --sync "$dialog"
  sleep 0.2
  xdotool key ctrl+a
  xdotool type --delay 2 "$config"
  xdotool key Return
  for _ in $(seq 30); do
    if ! xdotool search --onlyvisible --name '^选择配置文件$' >/dev/null 2>&1; then
      chosen=yes
      break 2
    fi
    sleep 0.1
  done
  echo "window demo: the file dialog is still open after typing the path (attempt $attempt)" >&2
done
[ -n "$chosen" ] || fail "the file dialog did not take the configuration's path"
xdotool windowfocus --sync "$window"
# Back over the path field and the UFS box to "功能开启", and tick it.
xdotool key shift+Tab shift+Tab shift+Tab space
for _ in $(seq 30); do
  grep -qx True kuv.out && break
  sleep 0.1
done
grep -qx True kuv.out || fail "automatic detection was not switched on"
[ "$(elapsed_ms)" -lt "$plug_at_ms" ] ||
  fail "detection came on $(elapsed_ms) ms after the start, after the boards were plugged ($plug_at_ms ms)"
echo "window demo: detection on after $(elapsed_ms) ms; the boards are plugged at $plug_at_ms ms"

count() { grep -c "$1" runLogs/run_log_all.log 2>/dev/null || true; }
# Mid-download: the window, and the first slot alone (its place on a 1920 x 1080 screen).
deadline=$(($(date +%s) + 60))
while [ "$(count '第 2 帧')" -lt 1 ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "no board started its download within 60 s"
  sleep 0.05
done
# Closes the window as its close button does; kuv must end with status 0 and leave no fastboot tool running.
close_window() {
  "$tools/x11-close.py" "$window"
  local status=0
  wait "$kuv_pid" || status=$?
  kuv_pid=""
  [ "$status" -eq 0 ] || fail "kuv ended with status $status"
  if pgrep -f "fastboot -s tcp:127.0.0.1" >/dev/null; then
    fail "a fastboot tool outlived the window"
  fi
}

scrot -o -a 70,175,268,300 "${screenshot%.png}-slot.png" || fail "cannot save a screenshot"
scrot -o "${screenshot%.png}-downloading.png" || fail "cannot save a screenshot"

if [ "$close_early" = --close-early ]; then
  deadline=$(($(date +%s) + 120))
  while [ "$(count 'fastboot阶段开始')" -lt 1 ]; do
    [ "$(date +%s)" -lt "$deadline" ] || fail "no board reached its fastboot stage within 120 s"
    sleep 0.05
  done
  close_window
  closed=$(count '删除烧写线程')
  [ "$closed" -eq "$boards" ] || fail "$closed of $boards panels have their closing record in the run log"
  stray=$(find . -type f ! -path ./kuv.out ! -path ./runLogs/run_log_all.log ! -path ./runLogs/cache.txt \
    ! -path './runLogs/results/*.json')
  [ -z "$stray" ] || fail "files left behind: $stray"
  echo "window demo: closed with $(count 'xml命令执行完成') of $boards boards finished; kuv ended with status 0," \
    "$closed panels closed, no fastboot tool and no file left"
  exit 0
fi

# Every board ends with the engine's total-time line in the run log, and its panel stops twice: at the
# switch-over to the fastboot device and at the end.
deadline=$(($(date +%s) + 240))
while [ "$(count 'xml命令执行完成')" -lt "$boards" ] || [ "$(count 'close serial port done')" -lt $((2 * boards)) ]; do
  [ "$(date +%s)" -lt "$deadline" ] || fail "not every board finished within 240 s"
  kill -0 "$kuv_pid" 2>/dev/null || fail "kuv ended during the downloads"
  sleep 0.5
done
echo "window demo: all $boards boards finished after $(elapsed_ms) ms"
sleep 0.5
scrot -o "$screenshot" || fail "cannot save the screenshot $screenshot"

close_window
echo "window demo: the window closed, kuv ended with status 0"
