#!/usr/bin/env bash
# Builds the Debian package of this build twice, a second apart, with the same
# SOURCE_DATE_EPOCH, and checks that the two are the same bytes, that they hold the
# documentation a Debian package must carry, and that lintian finds no error and no
# warning in them.
#
#   check.sh <CPackConfig.cmake> <work-dir>
#
# Exit status 0 passed, 1 failed, 77 skipped (a tool is missing).
set -euo pipefail

config=$1
work=$2

skip() { echo "SKIPPED: $*"; exit 77; }
fail() { echo "FAILED: $*"; exit 1; }

[[ -f $config ]] || skip "no $config: this build makes no package"
for tool in cpack dpkg-deb lintian; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps installs it)"
done

rm -rf "$work"
mkdir -p "$work"
export SOURCE_DATE_EPOCH=1798588800  # 2026-12-30 00:00 UTC
for run in first second; do
  cpack -G DEB --config "$config" -B "$work/$run" >"$work/$run.log" 2>&1 || { cat "$work/$run.log"; fail "cpack failed"; }
  [[ $run == first ]] && sleep 1  # so that any time stamp of the staging would differ
done
first=$(ls "$work"/first/*.deb)
second=$(ls "$work"/second/*.deb)
echo "package: $(basename "$first"), $(stat -c %s "$first") bytes"
cmp "$first" "$second" || fail "two packages of the same build differ"

dpkg-deb -c "$first" >"$work/contents.txt"
for path in ./usr/bin/tandel-host ./usr/share/man/man1/tandel-host.1.gz ./usr/share/doc/tandel-host/copyright \
  ./usr/share/doc/tandel-host/changelog.gz ./usr/share/icons/hicolor/symbolic/apps/com.tandel.host-symbolic.svg \
  ./usr/share/icons/hicolor/symbolic/apps/com.tandel.host-sharing-symbolic.svg; do
  grep -q " $path\$" "$work/contents.txt" || fail "the package has no $path"
done
# Qt's platform plugins are loaded at run time: the package names X11's and Wayland's.
depends=$(dpkg-deb -f "$first" Depends)
[[ $depends == *qt6-qpa-plugins* && $depends == *qt6-wayland* ]] || fail "the package does not depend on both platform plugins: $depends"
# Every time stamp in the package is SOURCE_DATE_EPOCH.
stamps=$(TZ=UTC dpkg-deb -c "$first" | awk '{ print $4, $5 }' | sort -u)
[[ $stamps == "$(TZ=UTC date -d @"$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M')" ]] ||
  fail "time stamps other than SOURCE_DATE_EPOCH in the package: $stamps"

status=0
lintian --fail-on error,warning "$first" >"$work/lintian.txt" 2>&1 || status=$?
grep -v 'running with root privileges' "$work/lintian.txt" || true
((status == 0)) || fail "lintian reports errors or warnings"
echo "PASSED: the package is reproducible and lintian is clean"
