#!/usr/bin/env bash
# The console's download speed against the transport's own limit.
#
# build/kuv sends a force-load image (64 MiB by default) to the device simulator, over a pty and over emulated
# USB, with a configuration of one bootrom section (baud 115200, cycle 1) and no bootloader section, so the run
# ends after the serial phase. build/bench_bare_link does the same transfer with no protocol work on either
# side: the same DL_DATA packets, built beforehand, each answered by a fixed 29-byte ACK. Columns:
#   KUV MB/s         image bytes / time from the simulator's answer to DL_INFO to its CONN_END (transcript)
#   bare MB/s        image bytes / time of the bare loop's DL_DATA exchanges
#   ratio            KUV / bare
#   kuv CPU s/MiB    kuv's user + system CPU time over its whole run (start-up and file reading included)
#   kuv peak RSS     kuv's largest resident set
#   sim / peer CPU   CPU seconds of the simulator's process (its whole run, from summary.json) / of the bare
#                    loop's peer (over usb both include the emulation of the USB device node)
# A row "(window engine)" under each transport gives the same for the window's burn engine (build/
# bench_window_engine: one serial stage of BurnEngine with a host that keeps no log view) against the simulator.
# A second table tells kuv's own cost from the simulator's: kuv against the bare peer (bench_bare_link
# --serve), and the share of kuv in the CPU time of the KUV run.
#
# Usage: bench/bench_console.sh [-r RUNS] [-m MiB] [pty] [usb]
# Every case runs RUNS times (default 3), interleaved. Speeds and CPU times are those of the fastest run of a
# case; a ratio is the median over the runs of the two speeds measured side by side in the same run, since the
# speed of a shared machine drifts.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

runs=3
mib=64
transports=()
while [ $# -gt 0 ]; do
  case "$1" in
    -r) runs=$2; shift 2 ;;
    -m) mib=$2; shift 2 ;;
    pty | usb) transports+=("$1"); shift ;;
    *) echo "usage: bench/bench_console.sh [-r RUNS] [-m MiB] [pty] [usb]" >&2; exit 2 ;;
  esac
done
[ ${#transports[@]} -gt 0 ] || transports=(pty usb)

tools/deps.sh
if [ ! -f build/build.ninja ]; then
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >/dev/null
fi
cmake --build build --target kuv kuv-devsim bench_bare_link bench_rusage bench_window_engine >/dev/null
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' build/CMakeCache.txt)
case "$build_type" in
  Release | RelWithDebInfo) ;;
  *) echo "warning: build/ is a '$build_type' build; the figures need an optimised one (RelWithDebInfo)" >&2 ;;
esac

tmp=$(mktemp -d "${TMPDIR:-/tmp}/kuv-bench-console.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
bytes=$((mib * 1048576))
head -c "$bytes" /dev/urandom >"$tmp/payload.bin"
cat >"$tmp/download.xml" <<'EOF'
<?xml version="1.0" encoding="utf-8"?>
<kuv>
  <bootrom tool="uart" baud="115200" cycle="1">
    <image name="payload" id="0x7" path="payload.bin" cycle="1"/>
  </bootrom>
</kuv>
EOF
echo '{"reboot": "never"}' >"$tmp/scenario.json"

# kuv under bench_rusage, with the port that its runner puts in KUV_SIM_PORT0; its run log goes to $tmp.
kuv_command=(sh -c 'exec "$@" -port "$KUV_SIM_PORT0"' sh "$root/build/bench_rusage")
kuv_arguments=("$root/build/kuv" -path "$tmp/download.xml")

die() {
  echo "bench_console: $*" >&2
  exit 1
}

# The number after "key" in a line of "key value" pairs, or after "key": in JSON.
field() {
  sed -n "s/.*\"\\{0,1\\}$1\"\\{0,1\\}[: ] *\\([-0-9.e+]*\\).*/\\1/p" | head -n 1
}

# "cpu_s rss_kib" from a report of bench_rusage: user + system CPU time, peak resident memory.
program_cost() {
  awk '{ for (i = 1; i < NF; i += 2) v[$i] = $(i + 1) } END { print v["user_s"] + v["sys_s"], v["max_rss_kib"] }' "$1"
}

# One line of results per run: "case transport run seconds kuv_cpu_s kuv_rss_kib other_cpu_s".
results="$tmp/results"
: >"$results"

run_kuv_with_simulator() {
  local transport=$1 run=$2
  local out="$tmp/sim-$transport-$run"
  local status=0
  (cd "$tmp" && "$root/build/kuv-devsim" -t "$transport" -s scenario.json -o "$out" -- \
    "${kuv_command[@]}" "$out.rusage" "${kuv_arguments[@]}") >"$out.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] && grep -q "^download complete, time used" "$out.log" ||
    die "kuv over $transport with the simulator ended with status $status; see below
$(tail -n 20 "$out.log")"
  cmp -s "$tmp/payload.bin" "$out/dev0/images/001-id7.bin" || die "the simulator did not receive the image intact"
  local start end
  start=$(grep '"type":"DL_INFO"' "$out/dev0/transcript.jsonl" | field time)
  end=$(grep '"type":"CONN_END"' "$out/dev0/transcript.jsonl" | field time)
  [ -n "$start" ] && [ -n "$end" ] || die "no DL_INFO or CONN_END in the simulator's transcript"
  local sim_cpu
  sim_cpu=$(awk -v u="$(field process_user_s <"$out/summary.json")" \
    -v s="$(field process_system_s <"$out/summary.json")" 'BEGIN { print u + s }')
  echo "sim $transport $run $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') \
$(program_cost "$out.rusage") $sim_cpu" >>"$results"
  rm -rf "$out"
}

# The window's burn engine with the simulator, as run_kuv_with_simulator does for the console.
run_window_with_simulator() {
  local transport=$1 run=$2
  local out="$tmp/win-$transport-$run"
  local status=0
  (cd "$tmp" && "$root/build/kuv-devsim" -t "$transport" -s scenario.json -o "$out" -- \
    "$root/build/bench_rusage" "$out.rusage" "$root/build/bench_window_engine" "$tmp/download.xml") \
    >"$out.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] && grep -q "^download complete" "$out.log" ||
    die "the window engine over $transport with the simulator ended with status $status; see below
$(tail -n 20 "$out.log")"
  cmp -s "$tmp/payload.bin" "$out/dev0/images/001-id7.bin" || die "the simulator did not receive the image intact"
  local start end
  start=$(grep '"type":"DL_INFO"' "$out/dev0/transcript.jsonl" | field time)
  end=$(grep '"type":"CONN_END"' "$out/dev0/transcript.jsonl" | field time)
  [ -n "$start" ] && [ -n "$end" ] || die "no DL_INFO or CONN_END in the simulator's transcript"
  local sim_cpu
  sim_cpu=$(awk -v u="$(field process_user_s <"$out/summary.json")" \
    -v s="$(field process_system_s <"$out/summary.json")" 'BEGIN { print u + s }')
  echo "win $transport $run $(awk -v s="$start" -v e="$end" 'BEGIN { print e - s }') \
$(program_cost "$out.rusage") $sim_cpu" >>"$results"
  rm -rf "$out"
}

run_kuv_with_bare_peer() {
  local transport=$1 run=$2
  local log="$tmp/peer-$transport-$run"
  local status=0
  (cd "$tmp" && "$root/build/bench_bare_link" --serve "$transport" -- \
    "${kuv_command[@]}" "$log.rusage" "${kuv_arguments[@]}") >"$log.log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || die "kuv over $transport with the bare peer ended with status $status; see below
$(tail -n 20 "$log.log")"
  local summary
  summary=$(grep '^packets ' "$log.log" | tail -n 1)
  [ "$(field transfer_s <<<"$summary")" != "0.000000" ] || die "the bare peer saw no complete transfer: $summary"
  echo "peer $transport $run $(field transfer_s <<<"$summary") $(program_cost "$log.rusage") \
$(field peer_cpu_s <<<"$summary")" >>"$results"
}

run_bare_loop() {
  local transport=$1 run=$2
  local summary
  summary=$("$root/build/bench_bare_link" "$tmp/payload.bin" "$transport") ||
    die "the bare loop over $transport failed"
  echo "bare $transport $run $(field wall_s <<<"$summary") $(field host_cpu_s <<<"$summary") 0 \
$(field peer_cpu_s <<<"$summary")" >>"$results"
}

echo "bench_console: $mib MiB over ${transports[*]}, $runs runs of each case ..." >&2
for run in $(seq 1 "$runs"); do
  for transport in "${transports[@]}"; do
    run_bare_loop "$transport" "$run"
    run_kuv_with_simulator "$transport" "$run"
    run_kuv_with_bare_peer "$transport" "$run"
    run_window_with_simulator "$transport" "$run"
  done
done

# The fastest run of every case; a ratio is the median over the runs of the two cases' speeds in the same run,
# since the machine's speed drifts between runs.
awk -v bytes="$bytes" -v mib="$mib" -v runs="$runs" -v build_type="$build_type" '
  {
    key = $1 " " $2
    seconds[key, $3] = $4
    if (!(key in best) || $4 < best[key]) {
      best[key] = $4; cpu[key] = $5; rss[key] = $6; other[key] = $7
    }
    if (!($2 in seen)) { seen[$2] = 1; order[++count] = $2 }
    if ($1 == "win") { window[$2] = 1 }
  }
  function rate(key) { return best[key] > 0 ? bytes / best[key] / 1e6 : 0 }
  function ratio(key, base,    n, r, i, j, v) {
    n = 0
    for (r = 1; r <= runs; ++r) {
      if (seconds[key, r] > 0) { v[++n] = seconds[base, r] / seconds[key, r] }
    }
    for (i = 2; i <= n; ++i) { for (j = i; j > 1 && v[j - 1] > v[j]; --j) { t = v[j]; v[j] = v[j - 1]; v[j - 1] = t } }
    return n == 0 ? 0 : n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  function share(key) { return cpu[key] + other[key] > 0 ? 100 * cpu[key] / (cpu[key] + other[key]) : 0 }
  END {
    printf "KUV console (and window engine) download of a %d MiB force-load image, %d runs (%s build)\n\n", mib, runs, build_type
    print "| transport | KUV MB/s | bare MB/s | ratio | kuv CPU s/MiB | kuv peak RSS MiB | simulator / peer CPU s |"
    print "|---|---:|---:|---:|---:|---:|---:|"
    for (i = 1; i <= count; ++i) {
      t = order[i]; s = "sim " t; b = "bare " t
      printf "| %s | %.1f | %.1f | %.2f | %.4f | %.1f | %.2f / %.2f |\n", t, rate(s), rate(b), ratio(s, b),
             cpu[s] / mib, rss[s] / 1024, other[s], other[b]
      # ratio() sorts with a variable t of its own awk cannot make local: take the transport from order[] again.
      if (order[i] in window) {
        w = "win " order[i]
        printf "| %s (window engine) | %.1f | %.1f | %.2f | %.4f | %.1f | %.2f / %.2f |\n", order[i], rate(w), rate(b),
               ratio(w, b), cpu[w] / mib, rss[w] / 1024, other[w], other[b]
      }
    }
    print ""
    print "Where the time goes: kuv against the bare peer (no simulator), and the bare loop host"
    print ""
    print "| transport | kuv + bare peer MB/s | ratio to bare | kuv CPU s/MiB | bare host CPU s/MiB | kuv share of CPU with the simulator |"
    print "|---|---:|---:|---:|---:|---:|"
    for (i = 1; i <= count; ++i) {
      t = order[i]; s = "sim " t; p = "peer " t; b = "bare " t
      printf "| %s | %.1f | %.2f | %.4f | %.4f | %.0f%% |\n", t, rate(p), ratio(p, b), cpu[p] / mib, cpu[b] / mib,
             share(s)
    }
    print ""
    print "MB/s and CPU: the fastest of the runs; ratio: median over the runs of the two speeds in the same run."
  }' "$results"
