#!/usr/bin/env bash
# Runs host page tests under `node --test`, in a private network namespace when
# one can be made, so that port 47800 and the example's ports 8787 and 8788 are
# the tests' own.
#
#   run.sh <test file>...      (TANDEL_HOST, TANDEL_TEST_PLAYER, TANDEL_EXAMPLE_DIR set)
#   run.sh --script <file> ... runs one Node.js script instead (a benchmark)
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing).
set -euo pipefail
cd "$(dirname "$0")"

skip() { echo "SKIPPED: $*"; exit 77; }

tools=(node)
[[ ${TANDEL_NEEDS_DESKTOP:-} ]] && tools+=(chromium Xvfb trayer xdotool pulseaudio pactl parec)
[[ ${TANDEL_NEEDS_OCR:-} ]] && tools+=(import tesseract)
[[ ${TANDEL_SOUND_SERVER:-} == pipewire ]] && tools+=(pipewire wireplumber pipewire-pulse pw-metadata)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done
[[ -d node_modules/ws && -d node_modules/playwright-core ]] ||
  skip "the npm packages are not installed (npm ci in tests/browser)"
[[ -x ${TANDEL_HOST:-} ]] || { echo "FAILED: no program at ${TANDEL_HOST:-}"; exit 1; }
if [[ ${TANDEL_NEEDS_DESKTOP:-} ]] && ! readelf -d "$TANDEL_HOST" | grep -q libQt6Widgets; then
  skip "tandel-host is the headless agent: it has no consent dialog to answer"
fi

if [[ -z ${TANDEL_PAGE_IN_NAMESPACE:-} ]] && unshare -rn true 2>/dev/null; then
  TANDEL_PAGE_IN_NAMESPACE=1 exec unshare -rn bash "$0" "$@"
fi
if [[ -n ${TANDEL_PAGE_IN_NAMESPACE:-} ]]; then
  ip link set lo up
  # WebRTC gathers no candidates on loopback: a pair of virtual links with an
  # address gives the pages of the live tests one to connect over.
  if ip link add tandel0 type veth peer name tandel1 2>/dev/null; then
    ip addr add 10.47.80.1/24 dev tandel0
    ip link set tandel0 up
    ip link set tandel1 up
    ip route add default dev tandel0
  fi
else
  for port in 47800 8787 8788; do
    ss -ltn 2>/dev/null | grep -q ":$port " && skip "port $port is in use and no private network namespace is available"
  done
fi

if [[ ${1:-} == --script ]]; then
  shift
  exec node "$@"
fi
exec node --test --test-concurrency=1 "$@"
