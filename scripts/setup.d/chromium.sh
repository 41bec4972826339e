#!/usr/bin/env bash
# Installs Debian's Chromium, the browser the viewer's page is tested in (headless). Idempotent and quiet
# when done.
set -euo pipefail

if [ ! -x /usr/bin/chromium ]; then
  echo "setup: installing chromium"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends chromium >/dev/null
fi
