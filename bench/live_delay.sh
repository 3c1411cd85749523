#!/usr/bin/env bash
# Runs live_delay.mjs in the private network namespace of the host page tests
# (tests/browser/run.sh), with their npm packages and tools.
#
#   bench/live_delay.sh [--clicks N] [--keep]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(dirname "$here")"
bash "$root/tests/browser/install.sh" >/dev/null
export TANDEL_HOST="${TANDEL_HOST:-$root/build/release/src/platform/linux/tandel-host}"
export TANDEL_TEST_PLAYER="${TANDEL_TEST_PLAYER:-$root/build/release/tests/platform/pulse/tandel_test_player}"
export TANDEL_EXAMPLE_DIR="${TANDEL_EXAMPLE_DIR:-$root/examples/host-page}"
export TANDEL_NEEDS_DESKTOP=1
exec bash "$root/tests/browser/run.sh" --script "$here/live_delay.mjs" "$@"
