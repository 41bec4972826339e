#!/usr/bin/env bash
# Installs what the card's fonts are made from: freely licensed X11 bitmap fonts (Schumacher Clean from
# xfonts-base, Adobe's 75 and 100 dpi sans from xfonts-75dpi and xfonts-100dpi) and the outline-font
# library that tools/assets/fonts/make_font.py turns them into pixel-exact outlines with. Idempotent and
# quiet when done.
set -euo pipefail

packages=(python3-fonttools xfonts-base xfonts-75dpi xfonts-100dpi)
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
