#!/usr/bin/env bash
# Installs the font converter (npm lv_font_conv, pinned by tools/fontconv/package-lock.json) and the
# TrueType fonts the graphics toolkit's tests are made from. Idempotent and quiet when done.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
dir="$root/tools/fontconv"

if ! dpkg-query -W -f='${Status}' fonts-dejavu-core 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing fonts-dejavu-core"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends fonts-dejavu-core >/dev/null
fi

if [ ! -x "$dir/node_modules/.bin/lv_font_conv" ] || [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
  echo "setup: installing the font converter"
  # Warnings stay visible (an engine too old for a package shows here first); only the summary goes.
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=warn >/dev/null)
fi
