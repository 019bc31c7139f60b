# Runs inside a booted Debian 12 tree (./dev systemd-tree tests/systemd/unit_hardening.sh): the
# packaged, hardened service is ordered to install a package with a setuid file, a package that
# ships and starts a service, and a package whose maintainer script works in /tmp; to schedule a
# reboot (cancelled right after) and to scan. Each case must succeed under the unit's hardening;
# the exposure figure of systemd-analyze security is printed. The agent's own upgrade under the
# same unit is ./dev self-upgrade.
set -euo pipefail
. /harness/lib.sh

install_agent
say "exposure: $(systemd-analyze security norvane-agent.service 2>/dev/null | tail -1)"
for setting in NoNewPrivileges PrivateTmp CapabilityBoundingSet SystemCallFilter RestrictAddressFamilies; do
  say "  $setting=$(systemctl show -p "$setting" --value norvane-agent.service | cut -c1-80)"
done

repo=/srv/repo
mkdir -p "$repo"
echo "deb [trusted=yes] file:$repo ./" >/etc/apt/sources.list.d/tree.list
# package NAME: builds NAME 1.0 and 1.1 from /tmp/pkg-NAME (DEBIAN/control is written here). The
# agent upgrades (its install of a named package is an upgrade), so 1.0 is installed by hand first
# and the agent's unit is what 1.1's unpacking and maintainer scripts run under.
package() {
  local name="$1" dir="/tmp/pkg-$1" version
  mkdir -p "$dir/DEBIAN"
  for version in 1.0 1.1; do
    printf 'Package: %s\nVersion: %s\nArchitecture: all\nMaintainer: t <t@t.invalid>\nDescription: %s\n' \
      "$name" "$version" "$name" >"$dir/DEBIAN/control"
    dpkg-deb -b "$dir" "$repo/${name}_${version}_all.deb" >/dev/null
  done
}

# A setuid program.
mkdir -p /tmp/pkg-tree-suid/usr/bin
cp /bin/true /tmp/pkg-tree-suid/usr/bin/tree-suid
chmod 4755 /tmp/pkg-tree-suid/usr/bin/tree-suid
package tree-suid
# A service started by its maintainer script, as packaged daemons are.
mkdir -p /tmp/pkg-tree-svc/lib/systemd/system /tmp/pkg-tree-svc/DEBIAN
printf '[Unit]\nDescription=tree demo service\n[Service]\nExecStart=/bin/sleep infinity\n[Install]\nWantedBy=multi-user.target\n' \
  >/tmp/pkg-tree-svc/lib/systemd/system/tree-svc.service
printf '#!/bin/sh\nset -e\nsystemctl daemon-reload\nsystemctl enable --now tree-svc.service\n' >/tmp/pkg-tree-svc/DEBIAN/postinst
chmod 0755 /tmp/pkg-tree-svc/DEBIAN/postinst
package tree-svc
# A maintainer script that works in /tmp.
mkdir -p /tmp/pkg-tree-tmp/DEBIAN /tmp/pkg-tree-tmp/usr/share/tree-tmp
printf '#!/bin/sh\nset -e\nt=$(mktemp -d /tmp/tree-tmp.XXXXXX)\necho ok >"$t/f"\ngrep -q ok "$t/f"\ncp "$t/f" /usr/share/tree-tmp/done\nrm -r "$t"\n' \
  >/tmp/pkg-tree-tmp/DEBIAN/postinst
chmod 0755 /tmp/pkg-tree-tmp/DEBIAN/postinst
package tree-tmp
publish() { # the versions of the repository at or below $1
  rm -rf "$repo/pool" && mkdir -p "$repo/pool"
  cp "$repo"/*_1.0_all.deb "$repo/pool/"
  [ "$1" = 1.0 ] || cp "$repo"/*_1.1_all.deb "$repo/pool/"
  (cd "$repo" && apt-ftparchive packages pool >Packages)
  apt-get update -q -o Dir::Etc::sourcelist=/etc/apt/sources.list.d/tree.list -o Dir::Etc::sourceparts=- >/dev/null
}
publish 1.0
DEBIAN_FRONTEND=noninteractive apt-get install -y -q tree-suid tree-svc tree-tmp >/dev/null
rm -f /usr/share/tree-tmp/done
chmod 0755 /usr/bin/tree-suid # so that the upgrade has to make it setuid again
systemctl stop tree-svc.service
publish 1.1

failed=0
outcome() { # CASE OK|FAIL DETAIL
  say "CASE $1: $2 ${3:-}"
  [ "$2" = ok ] || failed=1
}
install_case() { # NAME CHECK...
  local name="$1" id result
  shift
  id="$(order install_updates "{\"package_type\": \"apt\", \"package_name\": \"$name\"}")"
  if ! wait_logs "$id" 1 300; then
    outcome "install $name" FAIL "no report within 300 s"
    return
  fi
  result="$(log_field "$id" 1 result)"
  if [ "$result" != success ]; then
    outcome "install $name" FAIL "result $result: $(log_field "$id" 1 stdout | tail -4 | tr '\n' ' ') $(log_field "$id" 1 stderr | tail -3 | tr '\n' ' ')"
  elif ! "$@"; then
    outcome "install $name" FAIL "installed, but the check failed: $*"
  else
    outcome "install $name" ok "(report success, $*)"
  fi
}
is_setuid() { [ "$(stat -c %a /usr/bin/tree-suid)" = 4755 ] && [ "$(stat -c %U /usr/bin/tree-suid)" = root ] &&
  [ "$(dpkg-query -W -f='${Version}' tree-suid)" = 1.1 ]; }
service_runs() { systemctl is-active --quiet tree-svc.service; }
script_ran() { [ "$(cat /usr/share/tree-tmp/done)" = ok ]; }
install_case tree-suid is_setuid
install_case tree-svc service_runs
install_case tree-tmp script_ran

id="$(order reboot '{"delay_minutes": 60, "message": "tree check of the hardened unit"}')"
if wait_logs "$id" 1 120 && [ "$(log_field "$id" 1 result)" = success ] && [ -e /run/systemd/shutdown/scheduled ]; then
  shutdown -c 2>/dev/null || true
  if [ -e /run/systemd/shutdown/scheduled ]; then
    outcome reboot FAIL "the scheduled reboot could not be cancelled"
  else
    outcome reboot ok "(scheduled in 60 minutes, then cancelled)"
  fi
else
  outcome reboot FAIL "result $(log_field "$id" 1 result 2>/dev/null): $(log_field "$id" 1 stderr 2>/dev/null)"
fi

id="$(order scan_updates)"
if wait_logs "$id" 1 300 && [ "$(log_field "$id" 1 result)" = success ]; then
  outcome scan ok "($(log_field "$id" 1 stdout | tr '\n' ' ' | cut -c1-120))"
else
  outcome scan FAIL "$(log_field "$id" 1 stdout 2>/dev/null | tail -3 | tr '\n' ' ')"
fi
if command -v docker >/dev/null || command -v podman >/dev/null; then
  outcome "container scan" FAIL "an engine is here but this script does not try it"
else
  say "CASE container scan: skipped (no container engine in the tree)"
fi
systemctl is-active --quiet norvane-agent.service || outcome service FAIL "the agent's service is not active"
journalctl -u norvane-agent --no-pager | grep -iE 'denied|not permitted|operation not' | tail -5 | sed 's/^/    /' || true
((failed == 0)) || fail "a case failed under the hardened unit"
say "unit hardening: every case held"
