#!/usr/bin/env bash
# Time and peak memory of the real binary's local commands on a host with 10,000 upgradable
# packages: -scan (parse the listing, save the cache, print the summary), -status, -list-updates
# and its JSON and CSV exports.
#   bash bench/console_footprint.sh BUILD_DIR      (BUILD_DIR holds norvane-agent)
# Needs root: every run happens in a private mount namespace with temporary folders bound over
# /etc/tallyhaven and /var/lib/tallyhaven, so the machine's own files are never touched. PATH holds
# only stand-ins: apt prints a generated listing, apt-get does nothing; no real package tool runs.
# NORVANE_FOOTPRINT_UPDATES changes the number of packages.
set -euo pipefail
build="${1:?usage: console_footprint.sh BUILD_DIR}"
bin="$(cd "$build" && pwd)/norvane-agent"
n="${NORVANE_FOOTPRINT_UPDATES:-10000}"
if [ "$(id -u)" -ne 0 ]; then
  echo "console_footprint: needs root for a private mount namespace; skipped" >&2
  exit 0
fi
[ -x /usr/bin/time ] || { echo "console_footprint: /usr/bin/time is missing (Debian package time)" >&2; exit 1; }

tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/bin" "$tmp/etc" "$tmp/var"
awk -v n="$n" 'BEGIN {
  print "Listing...";
  for (i = 0; i < n; i++)
    printf "libpkg%d/bookworm-security,bookworm-updates 1.2.%d-1+deb12u1 amd64 [upgradable from: 1.2.%d-1]\n", i, i, i
}' >"$tmp/listing"
printf '#!/bin/sh\n[ "$*" = "list --upgradable" ] && exec /bin/cat "%s"\nexit 1\n' "$tmp/listing" >"$tmp/bin/apt"
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/apt-get"
chmod 755 "$tmp/bin/apt" "$tmp/bin/apt-get"
# The mount points themselves (empty folders) must exist.
mkdir -p /etc/tallyhaven /var/lib/tallyhaven

measure() {
  local label="$1"
  shift
  unshare --mount --propagation private /bin/sh -ec '
    mount --bind "$1" /etc/tallyhaven
    mount --bind "$2" /var/lib/tallyhaven
    report="$3"; shift 3
    exec /usr/bin/time -v -o "$report" /usr/bin/env PATH="$0" "$@" >/dev/null 2>/dev/null
  ' "$tmp/bin" "$tmp/etc" "$tmp/var" "$tmp/report" "$bin" "$@" || true
  local rss wall
  rss="$(sed -n 's/.*Maximum resident set size (kbytes): //p' "$tmp/report")"
  wall="$(sed -n 's/.*Elapsed (wall clock) time (h:mm:ss or m:ss): //p' "$tmp/report")"
  printf '%-32s wall %-9s peak RSS %6s KiB\n' "$label" "$wall" "$rss"
}

echo "local commands with $n upgradable packages ($(stat -c %s "$tmp/listing") bytes of listing)"
measure "-version (baseline)" -version
measure "-scan" -scan
echo "cache file: $(stat -c %s "$tmp/var/last_scan.json") bytes"
measure "-status" -status
measure "-list-updates" -list-updates
measure "-list-updates -export json" -list-updates -export json
measure "-list-updates -export=csv" -list-updates -export=csv
measure "-scan -export json" -scan -export json
