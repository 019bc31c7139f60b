#!/usr/bin/env bash
# Builds the Debian package from the build tree given as $1 and checks it: lintian (no error, no
# warning), its control data, its files and modes, the manual page (man -l renders it without a
# warning), its maintainer scripts run against a throw-away root, the unit file and the sudo
# rule. Nothing is installed on this machine. $2 is the project version.
set -euo pipefail
build="$1"
version="$2"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/norvane-package-XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb="$(ls "$work"/out/norvane-agent_"$version"_*.deb)"

info="$(dpkg-deb --info "$deb")"
grep -q '^ Package: norvane-agent$' <<<"$info" || fail "package name"
grep -q "^ Version: $version\$" <<<"$info" || fail "version"
depends="$(dpkg-deb --field "$deb" Depends)"
for lib in libc6 libcurl4 libre2 libfmt libstdc++6 sudo; do
  grep -q "$lib" <<<"$depends" || fail "Depends lacks $lib: $depends"
done
if grep -qE '(^|[ ,])(apt|dnf|docker|docker\.io|podman)([ ,(]|$)' <<<"$depends"; then fail "Depends names a package tool: $depends"; fi

contents="$(dpkg-deb --contents "$deb")"
expect_file() {  # mode path
  grep -qE "^$1 root/root +[0-9]+ .* \./$2\$" <<<"$contents" || fail "missing or wrong mode: $2 ($1)"
}
expect_file '-rwxr-xr-x' 'usr/bin/norvane-agent'
expect_file '-rw-r--r--' 'usr/lib/systemd/system/norvane-agent.service'
expect_file '-rw-r--r--' 'usr/share/doc/norvane-agent/README.md'
expect_file '-rw-r--r--' 'usr/share/doc/norvane-agent/examples/sudoers.norvane-agent'
expect_file '-rw-r--r--' 'usr/share/doc/norvane-agent/copyright'
expect_file '-rw-r--r--' 'usr/share/doc/norvane-agent/changelog.gz'
expect_file '-rw-r--r--' 'usr/share/man/man8/norvane-agent.8.gz'
expect_file '-rw-r--r--' 'etc/default/norvane-agent'
# The service's environment file is a conffile (an operator's proxy survives upgrades) and, as
# shipped, only comments: it changes nothing until an operator uncomments a line.
[ "$(dpkg-deb --info "$deb" conffiles)" = /etc/default/norvane-agent ] || fail "conffiles: $(dpkg-deb --info "$deb" conffiles)"
# The extended description keeps within 80 columns.
if dpkg-deb --field "$deb" Description | awk 'length($0) > 80 { bad = 1 } END { exit !bad }'; then
  fail "a description line is longer than 80 columns"
fi

# lintian: no error and no warning (informational tags are allowed).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 \
    || { cat "$work/lintian.log"; fail "lintian reports errors or warnings"; }
else
  fail "lintian not installed (deps/packaging.txt)"
fi
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$script missing or not executable"
done

# Unpack into a throw-away root and run the maintainer scripts there, as dpkg runs them.
root="$work/root"
maint() {  # script arguments...
  DPKG_ROOT="$root" DPKG_MAINTSCRIPT_PACKAGE=norvane-agent DPKG_MAINTSCRIPT_NAME="$1" sh "$work/control/$1" "${@:2}"
}
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"

if grep -qvE '^(#.*)?$' "$root/etc/default/norvane-agent"; then fail "/etc/default/norvane-agent sets something"; fi
grep -qx 'EnvironmentFile=-/etc/default/norvane-agent' "$root/usr/lib/systemd/system/norvane-agent.service" \
  || fail "the unit does not read /etc/default/norvane-agent as an optional EnvironmentFile"
grep -qE '^Documentation=man:norvane-agent\(8\)( |$)' "$root/usr/lib/systemd/system/norvane-agent.service" \
  || fail "the unit's Documentation does not name man:norvane-agent(8) first"

# The binary carries the distribution's hardening (dpkg-buildflags): PIE, stack protector,
# fortified functions, full RELRO with bind-now. Control-flow protection is not among the flags
# dpkg-buildflags gives on this release, so it is not asked for.
if command -v hardening-check >/dev/null; then
  hardening-check --nocfprotection "$root/usr/bin/norvane-agent" >"$work/hardening.log" 2>&1 \
    || { cat "$work/hardening.log"; fail "hardening-check"; }
else
  fail "hardening-check not installed (deps/packaging.txt: devscripts)"
fi

# The manual page: rendered by man without a warning, naming every option of -help.
page="$root/usr/share/man/man8/norvane-agent.8.gz"
[ "$(gzip -dc "$page" | head -c 4)" = ".TH " ] || fail "manual page is not a gzipped man page"
rendered="$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>"$work/man.err")" || fail "man -l"
if [ -s "$work/man.err" ]; then cat "$work/man.err"; fail "man -l warns about the page"; fi
for section in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES 'EXIT STATUS' EXAMPLES; do
  grep -q "^$section" <<<"$rendered" || fail "manual page lacks $section"
done
for opt in $("$root/usr/bin/norvane-agent" -help 2>&1 | sed -n 's/^  -\([a-z-]*\).*/\1/p'); do
  grep -qE -- "^ +-$opt( |\$)" <<<"$rendered" || fail "manual page lacks -$opt"
done
gzip -dc "$root/usr/share/doc/norvane-agent/changelog.gz" | head -1 | grep -q "^norvane-agent ($version) " \
  || fail "changelog does not begin with this version"

maint postinst configure
for d in etc/tallyhaven var/lib/tallyhaven; do
  [ "$(stat -c %a "$root/$d")" = 755 ] || fail "$d is not 0755"
done
# Installation enables nothing (the host must be registered first); the helper only records
# the unit's state.
[ ! -e "$root/etc/systemd/system/multi-user.target.wants/norvane-agent.service" ] || fail "postinst enabled the unit"
[ -e "$root/var/lib/systemd/deb-systemd-helper-enabled/norvane-agent.service.dsh-also" ] \
  || fail "postinst did not record the unit's state with deb-systemd-helper"
# An upgrade leaves an operator's folder rights alone.
chmod 0750 "$root/etc/tallyhaven"
chmod 0770 "$root/var/lib/tallyhaven"
maint postinst configure 0.1.18
[ "$(stat -c %a "$root/etc/tallyhaven")" = 750 ] || fail "postinst changed the mode of an existing /etc/tallyhaven"
[ "$(stat -c %a "$root/var/lib/tallyhaven")" = 770 ] || fail "postinst changed the mode of an existing /var/lib/tallyhaven"
"$root/usr/bin/norvane-agent" -version | grep -q "^Norvane Agent v$version\$" || fail "packaged binary does not run"
maint prerm remove
maint postrm remove
[ -d "$root/etc/tallyhaven" ] || fail "remove took /etc/tallyhaven"
mkdir -p "$root/var/lib/tallyhaven/outbox" && : >"$root/var/lib/tallyhaven/outbox/00000000000000000001.json"
: >"$root/var/lib/tallyhaven/last_check_in"
: >"$root/var/lib/tallyhaven/agent.lock"
: >"$root/var/lib/tallyhaven/pending_acks.journal"
maint postrm purge
[ ! -e "$root/var/lib/tallyhaven" ] || fail "purge left /var/lib/tallyhaven: $(ls -R "$root/var/lib/tallyhaven")"
[ ! -e "$root/etc/tallyhaven" ] || fail "purge left /etc/tallyhaven"
[ ! -e "$root/var/lib/systemd/deb-systemd-helper-enabled/norvane-agent.service.dsh-also" ] \
  || fail "purge left the helper's state"

# The unit is accepted by systemd; its program is the unpacked one, as /usr/bin is not ours here.
if command -v systemd-analyze >/dev/null; then
  mkdir -p "$work/units"
  sed "s|^ExecStart=/usr/bin/norvane-agent|ExecStart=$root/usr/bin/norvane-agent|" \
    "$root/usr/lib/systemd/system/norvane-agent.service" >"$work/units/norvane-agent.service"
  out="$(systemd-analyze verify --man=no "$work/units/norvane-agent.service" 2>&1)" || { echo "$out"; fail "systemd-analyze verify"; }
  if grep -qi 'norvane' <<<"$out"; then echo "$out"; fail "systemd-analyze warns about the unit"; fi
else
  echo "systemd-analyze not installed; unit not verified" >&2
fi
# The sudo rule is accepted by visudo.
if command -v visudo >/dev/null; then
  visudo -cf "$src/packaging/sudoers.norvane-agent" >/dev/null || fail "visudo rejects the sudo rule"
else
  fail "visudo not installed"
fi
echo "package checks passed: $deb"
