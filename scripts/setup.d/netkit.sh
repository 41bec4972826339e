#!/usr/bin/env bash
# Installs what the networking kit is built on (HTTP parser, WebSocket framing) and what its tests and
# benchmark talk to (curl, openssl, Python requests and websockets, libmicrohttpd for the comparison).
# Idempotent and quiet when done.
set -euo pipefail

packages=(libhttp-parser-dev libwslay-dev libmbedtls-dev libmicrohttpd-dev curl openssl python3-requests python3-websockets)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq >/dev/null
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
