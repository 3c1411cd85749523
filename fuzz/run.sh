#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its seeds: fuzz/run.sh BUILD_DIR [SECONDS [JOBS]],
# JOBS targets at a time (one processor each; 1 unless told).
# Fails on the first crash, sanitizer report, leak or time-out; what it found is
# left in BUILD_DIR/fuzz-findings/<target>/.
set -euo pipefail
build=$1
seconds=${2:-60}
jobs=${3:-1}
here=$(cd "$(dirname "$0")" && pwd)
targets=(page_message handshake settings_file version_file)

start() {
  local target=$1 work="$build/fuzz-findings/$1"
  rm -rf "$work" && mkdir -p "$work/corpus"
  echo "fuzz: $target for ${seconds}s"
  (cd "$work" && exec "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus "$here/corpus/$target" >log 2>&1) &
  running+=("$target:$!")
}
finish() {
  local target=${1%%:*} pid=${1##*:} work="$build/fuzz-findings/${1%%:*}"
  wait "$pid" || {
    tail -n 60 "$work/log"
    echo "fuzz: $target failed; its inputs are in $work"
    exit 1
  }
  echo "fuzz: $target done"
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/log" | sed "s/^/  /"
}
for ((i = 0; i < ${#targets[@]}; i += jobs)); do
  running=()
  for target in "${targets[@]:i:jobs}"; do start "$target"; done
  for run in "${running[@]}"; do finish "$run"; done
done
