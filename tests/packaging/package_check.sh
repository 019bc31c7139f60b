#!/usr/bin/env bash
# Builds the Debian package from the build tree given as $1 and checks it: its control data,
# its files and modes, its maintainer scripts run against a throw-away root, the unit file and
# the sudo rule. Nothing is installed on this machine. $2 is the project version.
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
for lib in libc6 libcurl4 libre2 libfmt libstdc++6; do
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
for script in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info" || fail "$script missing or not executable"
done

# Unpack into a throw-away root and run the maintainer script there.
root="$work/root"
mkdir -p "$root"
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$work/control"
DPKG_ROOT="$root" sh "$work/control/postinst" configure
for d in etc/tallyhaven var/lib/tallyhaven; do
  [ "$(stat -c %a "$root/$d")" = 755 ] || fail "$d is not 0755"
done
"$root/usr/bin/norvane-agent" -version | grep -q "^Norvane Agent v$version\$" || fail "packaged binary does not run"
DPKG_ROOT="$root" sh "$work/control/postrm" purge
[ ! -e "$root/etc/tallyhaven" ] || fail "purge left /etc/tallyhaven"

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
