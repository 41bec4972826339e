#!/usr/bin/env bash
# Unpacks Debian's lwIP source package (the same version as Debian's binary package, 2.1.3) into .deps/lwip,
# where the build compiles it with our own options and OS port. Enables the source archive of the machine's
# own Debian entries when none is enabled yet. Idempotent and quiet when done.
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
deps="$root/.deps"
dest="$deps/lwip"
want_version="2.1.3"

upstream_version() {
  # The release numbers as lwIP's own header states them.
  local init="$1/src/include/lwip/init.h"
  [ -f "$init" ] || return 1
  # (the header has DOS line ends)
  tr -d '\r' <"$init" | awk '/#define LWIP_VERSION_(MAJOR|MINOR|REVISION)[ \t]/ { printf "%s%s", sep, $3; sep="." }'
}

if [ -f "$dest/.unpacked" ] && [ "$(upstream_version "$dest" || true)" = "$want_version" ]; then
  exit 0
fi

sudo_cmd=""
[ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
export DEBIAN_FRONTEND=noninteractive
apt_get() { $sudo_cmd apt-get -o DPkg::Lock::Timeout=900 "$@"; }

# dpkg-source (from dpkg-dev) unpacks the package and applies Debian's patches.
if ! dpkg-query -W -f='${Status}' dpkg-dev 2>/dev/null | grep -q "install ok installed"; then
  echo "setup: installing dpkg-dev"
  apt_get update -qq >/dev/null
  apt_get install -y -qq --no-install-recommends dpkg-dev >/dev/null
fi

# Whether some apt source already offers source packages (one-line "deb-src" or a deb822 "Types:" with it).
has_deb_src() {
  local files=()
  [ -f /etc/apt/sources.list ] && files+=(/etc/apt/sources.list)
  for f in /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] && files+=("$f")
  done
  [ ${#files[@]} -gt 0 ] || return 1
  grep -qE '^[[:space:]]*(deb-src[[:space:]]|Types:.*deb-src)' "${files[@]}"
}

# The machine's own binary entries turned into source entries: the archive stays whatever the machine uses.
derive_deb822() {
  # Keeps URIs, Suites, Components and Signed-By of every enabled "Types: deb" stanza.
  awk '
    function flush() {
      if (is_deb && uris != "" && suites != "") {
        printf "%sTypes: deb-src\nURIs: %s\nSuites: %s\n", sep, uris, suites
        if (comps != "") printf "Components: %s\n", comps
        if (signed != "") printf "Signed-By: %s\n", signed
        sep = "\n"
      }
      is_deb = 0; uris = ""; suites = ""; comps = ""; signed = ""; enabled = 1
    }
    BEGIN { enabled = 1 }
    /^[ \t]*$/ { flush(); next }
    /^#/ { next }
    /^Types:/ { for (i = 2; i <= NF; i++) if ($i == "deb") is_deb = 1; next }
    /^URIs:/ { sub(/^URIs:[ \t]*/, ""); uris = $0; next }
    /^Suites:/ { sub(/^Suites:[ \t]*/, ""); suites = $0; next }
    /^Components:/ { sub(/^Components:[ \t]*/, ""); comps = $0; next }
    /^Signed-By:[ \t]*[^ \t]/ { sub(/^Signed-By:[ \t]*/, ""); signed = $0; next }
    /^Enabled:[ \t]*no/ { is_deb = 0; next }
    END { flush() }
  ' "$@"
}
derive_one_line() {
  sed -nE 's/^[[:space:]]*deb[[:space:]]+(.*)$/deb-src \1/p' "$@"
}

if ! has_deb_src; then
  entry="" target=""
  shopt -s nullglob
  deb822=(/etc/apt/sources.list.d/*.sources)
  one_line=()
  [ -f /etc/apt/sources.list ] && one_line+=(/etc/apt/sources.list)
  one_line+=(/etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  if [ ${#deb822[@]} -gt 0 ]; then
    entry=$(derive_deb822 "${deb822[@]}")
    target=/etc/apt/sources.list.d/zuvo-deb-src.sources
  fi
  if [ -z "$entry" ] && [ ${#one_line[@]} -gt 0 ]; then
    entry=$(derive_one_line "${one_line[@]}")
    target=/etc/apt/sources.list.d/zuvo-deb-src.list
  fi
  if [ -z "$entry" ]; then
    echo "setup: no Debian apt entry found to derive a source entry from (lwIP's source is needed)" >&2
    exit 1
  fi
  echo "setup: enabling Debian source packages ($target)"
  printf '%s\n' "$entry" | $sudo_cmd tee "$target" >/dev/null
  apt_get update -qq >/dev/null
fi

echo "setup: unpacking Debian's lwIP source into .deps/lwip"
mkdir -p "$deps"
work=$(mktemp -d "$deps/.lwip-XXXXXX")
trap 'rm -rf "$work"' EXIT
# apt-get source downloads as the calling user; as root it only warns that it cannot drop privileges.
if ! (cd "$work" && apt-get -qq source lwip >"$work.log" 2>&1); then
  # The lists may predate the source entry (written by hand or by another run): refresh once and retry.
  apt_get update -qq >/dev/null
  if ! (cd "$work" && apt-get -qq source lwip >"$work.log" 2>&1); then
    cat "$work.log" >&2
    rm -f "$work.log"
    echo "setup: apt-get source lwip failed" >&2
    exit 1
  fi
fi
rm -f "$work.log"
unpacked=$(find "$work" -mindepth 1 -maxdepth 1 -type d -name 'lwip-*' | head -n 1)
got=$(upstream_version "$unpacked" || true)
if [ "$got" != "$want_version" ]; then
  echo "setup: Debian's lwIP source is version ${got:-unknown}, the build is made for $want_version" >&2
  exit 1
fi
touch "$unpacked/.unpacked"
rm -rf "$dest"
mv "$unpacked" "$dest"
