#!/usr/bin/env bash
# Installs the tests' npm packages from package-lock.json with `npm ci`, once per
# change of the lock file. Without npm it does nothing; the tests then skip.
set -euo pipefail
cd "$(dirname "$0")"

command -v npm >/dev/null || { echo "install.sh: npm is not installed; the host page tests will skip"; exit 0; }
stamp=node_modules/.installed-lock.json
if cmp -s package-lock.json "$stamp"; then
  echo "install.sh: npm packages are up to date"
  exit 0
fi
npm ci --no-audit --no-fund
cp package-lock.json "$stamp"
