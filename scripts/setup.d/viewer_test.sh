#!/usr/bin/env bash
# Installs the browser driver of the viewer's page test (npm playwright-core, pinned by
# tests/viewer/package-lock.json; it drives the system's Chromium and downloads no browser). Idempotent and
# quiet when done.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
dir="$root/tests/viewer"

if [ ! -f "$dir/node_modules/playwright-core/package.json" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
  echo "setup: installing the viewer test's browser driver"
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
fi
