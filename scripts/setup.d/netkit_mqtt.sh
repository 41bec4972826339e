#!/usr/bin/env bash
# Installs the peers the kit's MQTT and SNTP tests talk to: the mosquitto broker and its command-line clients,
# paho for Debian's Python, and openssl for the test CA. Idempotent and quiet when done.
set -euo pipefail

packages=(mosquitto mosquitto-clients python3-paho-mqtt openssl)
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
