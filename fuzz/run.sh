#!/usr/bin/env bash
# Runs every fuzz target for a bounded time from its seeds: fuzz/run.sh BUILD_DIR [SECONDS].
# Fails on the first crash, sanitizer report, leak or time-out; what it found is
# left in BUILD_DIR/fuzz-findings/<target>/.
set -euo pipefail
build=$1
seconds=${2:-60}
here=$(cd "$(dirname "$0")" && pwd)
for target in page_message handshake settings_file version_file; do
  work="$build/fuzz-findings/$target"
  rm -rf "$work" && mkdir -p "$work/corpus"
  echo "fuzz: $target for ${seconds}s"
  (cd "$work" && "$build/fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 corpus "$here/corpus/$target" >log 2>&1) || {
    tail -n 60 "$work/log"
    echo "fuzz: $target failed; its inputs are in $work"
    exit 1
  }
  grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$work/log" | sed "s/^/  /"
done
