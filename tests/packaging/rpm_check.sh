#!/usr/bin/env bash
# Checks the release artefacts of ./dev package in the folder $1: the rpm (its data, files and
# modes, rpmlint with the shipped rpmlintrc: no error and no warning, the sudo rule), its
# scriptlets run by rpm in a private root, the tarball, and the SHA-256 file beside each
# artefact. Nothing is installed on this machine: rpm works on a throw-away root with a database
# of its own, and systemctl there is a stand-in that records its calls. $2 is the version.
set -euo pipefail
dist="$(realpath "$1")"
version="$2"
src="$(cd "$(dirname "$0")/../.." && pwd)"
work="$(mktemp -d /tmp/norvane-rpm-check-XXXXXX)"
trap 'rm -rf "$work"' EXIT
# What rpm said last goes with a failure (Debian's rpm always adds a line of its own).
fail() {
  [ -s "$work/rpm.err" ] && cat "$work/rpm.err" >&2
  echo "FAIL: $*" >&2
  exit 1
}

rpm="$(ls "$dist"/norvane-agent-"$version"-*.x86_64.rpm)"
tarball="$dist/norvane-agent-$version-linux-x86_64.tar.gz"
deb="$(ls "$dist"/norvane-agent_"$version"_*.deb)"

# A checksum file beside each artefact, checked where it lies.
for f in "$rpm" "$tarball" "$deb"; do
  [ -f "$f.sha256" ] || fail "no $(basename "$f").sha256"
  (cd "$dist" && sha256sum --quiet -c "$(basename "$f").sha256") || fail "checksum of $(basename "$f")"
done

q() { rpm -qp "$@" "$rpm" 2>/dev/null; }
[ "$(q --qf '%{NAME} %{VERSION} %{ARCH}')" = "norvane-agent $version x86_64" ] || fail "name, version or arch"
[ "$(q --qf '%{LICENSE}')" = "LicenseRef-Norvane-proprietary" ] || fail "licence"
requires="$(q --requires)"
for r in sudo systemd 'libc.so.6(GLIBC_2.34)(64bit)'; do
  grep -qxF "$r" <<<"$requires" || fail "Requires lacks $r: $requires"
done
if grep -E '^(apt|dnf|docker|podman|libcurl|libssl|libcrypto|libstdc\+\+|libre2|libfmt|libz)' <<<"$requires"; then
  fail "Requires names a package tool or a library linked statically"
fi
q --changelog | head -1 | grep -q "> - $version-[0-9]*\$" || fail "changelog does not begin with this version"

# Files and modes.
listing="$(q -lv)"
expect() {  # mode owner path
  grep -qE "^$1 +[0-9]+ +root +root .* $2\$" <<<"$listing" || { echo "$listing"; fail "missing or wrong mode: $2 ($1)"; }
}
expect '-rwxr-xr-x' /usr/bin/norvane-agent
expect '-rw-r--r--' /usr/lib/systemd/system/norvane-agent.service
expect '-rw-r--r--' /usr/share/man/man8/norvane-agent.8.gz
expect '-r--r-----' /etc/sudoers.d/norvane-agent
expect '-rw-r--r--' /usr/share/doc/norvane-agent/README.md
expect '-rw-r--r--' /usr/share/licenses/norvane-agent/copyright
expect 'drwxr-xr-x' /etc/tallyhaven
expect 'drwxr-xr-x' /var/lib/tallyhaven
[ "$(wc -l <<<"$listing")" -eq 8 ] || { echo "$listing"; fail "unexpected files"; }

# rpmlint with the target distributions' settings (packaging/rpm/rpmlint.toml); what it still
# reports is forced by the package and filtered, each with its reason, in norvane-agent.rpmlintrc.
rpmlint -c "$src/packaging/rpm/rpmlint.toml" -r "$src/packaging/rpm/norvane-agent.rpmlintrc" "$rpm" >"$work/rpmlint.log" 2>&1 || true
grep -qE '^ *1 packages and 0 specfiles checked; 0 errors, 0 warnings' "$work/rpmlint.log" \
  || { cat "$work/rpmlint.log"; fail "rpmlint reports errors or warnings"; }

# The packaged files are the tree's: the same unit and sudo rule, accepted by visudo.
mkdir -p "$work/x"
(cd "$work/x" && rpm2cpio "$rpm" | cpio -idm --quiet)
cmp -s "$work/x/usr/lib/systemd/system/norvane-agent.service" "$src/packaging/norvane-agent.service" || fail "unit differs"
cmp -s "$work/x/etc/sudoers.d/norvane-agent" "$src/packaging/sudoers.norvane-agent" || fail "sudo rule differs"
visudo -cf "$work/x/etc/sudoers.d/norvane-agent" >/dev/null || fail "visudo rejects the packaged sudo rule"

# The scriptlets, run by rpm in a private root: a static busybox for /bin/sh and mkdir, /dev/null,
# and a systemctl that records its arguments. /run/systemd/system makes them act as under systemd.
root="$work/root"
mkdir -p "$root/bin" "$root/usr/bin" "$root/run/systemd/system" "$root/var/lib/rpm" "$root/dev"
mknod -m 0666 "$root/dev/null" c 1 3
cp /bin/busybox "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
ln -s busybox "$root/bin/mkdir"
cat >"$root/usr/bin/systemctl" <<'SH'
#!/bin/sh
echo "$*" >>/systemctl.log
SH
chmod +x "$root/usr/bin/systemctl"
r() { rpm --root "$root" --dbpath /var/lib/rpm "$@"; }
calls() { cat "$root/systemctl.log" 2>/dev/null; : >"$root/systemctl.log"; }
r --initdb
r -i --nodeps "$rpm" 2>"$work/rpm.err" || fail "rpm -i in the private root"
[ "$(calls)" = "--system daemon-reload" ] || fail "install: expected a daemon-reload only"
for d in etc/tallyhaven var/lib/tallyhaven; do
  [ "$(stat -c %a "$root/$d")" = 755 ] || fail "$d is not 0755 after installation"
done
"$root/usr/bin/norvane-agent" -version | grep -qx "Norvane Agent v$version" || fail "the installed binary does not run"
# An upgrade (a reinstall counts as one) restarts a running agent and keeps the operator's modes.
chmod 0750 "$root/etc/tallyhaven"
echo '{}' >"$root/etc/tallyhaven/config.json"
r -U --nodeps --replacepkgs "$rpm" 2>"$work/rpm.err" || fail "rpm -U in the private root"
[ "$(calls | tr '\n' ';')" = "--system daemon-reload;try-restart norvane-agent.service;" ] \
  || fail "upgrade: expected a daemon-reload and a try-restart"
[ "$(stat -c %a "$root/etc/tallyhaven")" = 750 ] || fail "the upgrade changed the mode of /etc/tallyhaven"
[ "$(r -q norvane-agent)" = "$(q --qf '%{NAME}-%{VERSION}-%{RELEASE}.%{ARCH}')" ] || fail "not one instance after upgrade"
# Erase stops and disables the agent and keeps its identity and state.
r -e --nodeps norvane-agent 2>"$work/rpm.err" || fail "rpm -e in the private root"
[ "$(calls | tr '\n' ';')" = "--no-reload disable --now norvane-agent.service;--system daemon-reload;" ] \
  || fail "erase: expected a stop and disable, then a daemon-reload"
[ -f "$root/etc/tallyhaven/config.json" ] || fail "erase took the configuration"
[ ! -e "$root/usr/bin/norvane-agent" ] || fail "erase left the binary"

# The tarball: one folder with the binary, the unit, the sudo rule (0440) and the manual page.
contents="$(tar -tvzf "$tarball")"
for f in norvane-agent norvane-agent.service sudoers.norvane-agent norvane-agent.8.gz README.md copyright; do
  grep -qE " norvane-agent-$version/$f\$" <<<"$contents" || fail "tarball lacks $f"
done
grep -qE '^-r--r----- 0/0 .*/sudoers\.norvane-agent$' <<<"$contents" || fail "tarball sudo rule is not 0440"
echo "rpm and release checks passed: $rpm"
