#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (build folder build-fuzz) and runs each one after the other for the
# given number of seconds (default 600), then prints a table: target, executions per second, coverage
# (edges), features, result. Findings are kept in build-fuzz/findings/; the corpus each run grows is kept in
# build-fuzz/corpus/<target>/ and seeded from fuzz/corpus/<target>/.
# Usage: tools/fuzz.sh [seconds] [target...]     (targets without the fuzz_ prefix; all when none is named)
#        tools/fuzz.sh --build                   (only builds them)
# KUV_FUZZ_PARALLEL=n runs n targets at a time (default 1: each target has the machine to itself).
set -euo pipefail
cd "$(dirname "$0")/.."

build_only=0
if [ "${1:-}" = --build ]; then
  build_only=1
  shift
fi
seconds=${1:-600}
shift || true
all_targets=(packet_reply numbers port_name download_plan window_config ufs_para ffu_list packet_assembler
  board_record)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=("${all_targets[@]}")
fi

dictionary_of() {
  case $1 in
    packet_reply | packet_assembler) echo fuzz/dict/packet.dict ;;
    download_plan | window_config) echo fuzz/dict/xml.dict ;;
    ufs_para) echo fuzz/dict/ufs_para.dict ;;
    board_record) echo fuzz/dict/record.dict ;;
  esac
}

build=build-fuzz
configure=(-G Ninja -DCMAKE_CXX_COMPILER=clang++ -DKUV_WERROR=ON -DKUV_BUILD_FUZZ=ON -DKUV_BUILD_TESTS=OFF
  -DKUV_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1")
if command -v ccache >/dev/null; then
  configure+=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
echo "== fuzz targets (clang, address and undefined-behaviour sanitizers)" >&2
cmake -S . -B "$build" "${configure[@]}" >/dev/null
cmake --build "$build" -j"${KUV_FUZZ_JOBS:-2}" --target kuv_fuzz
[ "$build_only" -eq 1 ] && exit 0

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
mkdir -p "$build/findings"
# Runs one target for the given time; its log is build-fuzz/findings/<target>.log.
fuzz_one() {
  local target=$1
  local corpus="$build/corpus/$target"
  local log="$build/findings/$target.log"
  mkdir -p "$corpus"
  local options=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 -print_final_stats=1
    -artifact_prefix="$build/findings/$target-")
  local dictionary
  dictionary=$(dictionary_of "$target")
  if [ -n "$dictionary" ]; then
    options+=(-dict="$dictionary")
  fi
  local leak_suppressions=
  if [ "$target" = board_record ]; then
    leak_suppressions="suppressions=$PWD/fuzz/qt_json_lsan.supp"
  fi
  LSAN_OPTIONS="$leak_suppressions" "$build/fuzz/fuzz_$target" "${options[@]}" "$corpus" "fuzz/corpus/$target" \
    >"$log" 2>&1
}

# The table row of a target that has run; its status is the second argument.
row_of() {
  local target=$1 status=$2
  local log="$build/findings/$target.log"
  local result=ok
  if [ "$status" -ne 0 ]; then
    result="FAILED (see $log)"
  fi
  local stats cov ft execs
  stats=$(grep -E '^#[0-9]+\s+(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$stats")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$stats")
  execs=$(sed -nE 's/^stat::average_exec_per_sec: *([0-9]+).*/\1/p' "$log" | tail -1)
  printf '%-22s %10s %8s %8s  %s' "fuzz_$target" "${execs:--}" "${cov:--}" "${ft:--}" "$result"
}

parallel=${KUV_FUZZ_PARALLEL:-1}
rows=()
failed=0
for ((first = 0; first < ${#targets[@]}; first += parallel)); do
  batch=("${targets[@]:first:parallel}")
  echo "== ${batch[*]/#/fuzz_} for ${seconds}s" >&2
  pids=()
  for target in "${batch[@]}"; do
    fuzz_one "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    status=0
    wait "${pids[$i]}" || status=$?
    [ "$status" -eq 0 ] || failed=1
    rows+=("$(row_of "${batch[$i]}" "$status")")
  done
done

printf '%-22s %10s %8s %8s  %s\n' target "execs/s" cov ft result
printf '%s\n' "${rows[@]}"
exit $failed
